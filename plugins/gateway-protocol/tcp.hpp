#pragma once
// TCP exchanges on a session's logged-in connection to port 4900. The
// framing and the reading of replies are the legacy client's; the gateway
// has its own set of commands whose status 0 means success.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/gateway-protocol/device.hpp"
#include "plugins/legacy-protocol/device.hpp"
#include "plugins/legacy-protocol/routes.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::gateway {

// The session timing in the form the shared legacy handlers take.
legacy::dsc_timing LegacyTiming(const dsc_timing& timing);

// Commands whose reply status 0 also means success.
bool GatewayZeroOk(std::uint8_t command);

// Connects to port 4900 within timeout x retries: 1, -11 or -12.
int dsc_TcpConnect(std::uint32_t address, platform::Socket* out, const dsc_timing& timing);
// Sends the request and reads one reply of at most reply.size() bytes
// (pieces are put together until its length field is met). A transport code.
int dsc_TcpExchange(platform::Socket socket, std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                    const dsc_timing& timing, std::size_t* received = nullptr);
// TCP command 0: the four nonce bytes, in the order received.
int dsc_GetNonce(platform::Socket socket, std::uint8_t nonce[4], const dsc_timing& timing);

// The temporary ARP entry and host route around an exchange with a device
// that was not found by a directed search.
class DevicePath : public legacy::TemporaryPath {
 public:
  explicit DevicePath(const dsc_device& d)
      : TemporaryPath(d.address, d.mac, d.local_address, (d.flags & kFlagDirected) != 0) {}
};

}  // namespace plugins::gateway
