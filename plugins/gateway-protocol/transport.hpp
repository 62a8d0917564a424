#pragma once
// UDP requests of the gateway client: the sockets of one search or one
// exchange, bound to the ports the devices answer, the wait for a reply and
// the retried request. Results are transport codes (codes.hpp).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/gateway-protocol/device.hpp"
#include "plugins/legacy-protocol/bytes.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::gateway {

inline constexpr std::uint16_t kDeviceUdpPort = 4800;
inline constexpr std::uint16_t kDeviceTcpPort = 4900;
inline constexpr std::uint16_t kFirstLocalPort = 13316;
inline constexpr std::uint16_t kLocalPortStep = 4096;
inline constexpr std::size_t kDatagramLimit = 8888;
inline constexpr std::size_t kUdpHeaderSize = 20;

struct dsc_socket_entry {
  platform::Socket socket = platform::kInvalidSocket;
  std::uint32_t local = 0;  // bound address, 0 = any
};

class dsc_socket_set {
 public:
  dsc_socket_set() = default;
  ~dsc_socket_set() { Close(); }
  dsc_socket_set(const dsc_socket_set&) = delete;
  dsc_socket_set& operator=(const dsc_socket_set&) = delete;

  // One socket per given local address (or one bound to any address when
  // `locals` is empty), each on the first free port of 13316 + 4096k; an
  // address without a free port gets no socket. 1, or -12 when a socket
  // cannot be made or allowed to broadcast.
  int Open(std::span<const std::uint32_t> locals);
  void Close();
  // Sends to every address through every socket, in list order: 1, or -12
  // when every socket failed for the last address (an empty set included).
  int SendToList(std::span<const std::uint32_t> addresses, std::uint16_t port,
                 std::span<const std::uint8_t> data) const;
  const std::vector<dsc_socket_entry>& entries() const { return entries_; }

 private:
  std::vector<dsc_socket_entry> entries_;
};

struct dsc_reply {
  std::size_t length = 0;  // bytes copied, at most the capacity
  std::uint32_t sender = 0;
  std::uint32_t local = 0;
};

// Waits up to the timing's timeout for a datagram with byte 0 = command +
// 0x80, status 0 and the request id, and copies at most `out.size()` bytes of
// it. 1, -11 (time-out), -12 (socket failure) or -21 (status 4). With
// `only_from` other than 0 only datagrams sent from that address count.
int dsc_WaitReply(const dsc_socket_set& set, std::uint8_t command, std::uint32_t request_id,
                  std::span<std::uint8_t> out, const dsc_timing& timing, dsc_reply* reply,
                  std::uint32_t only_from = 0);

// Sends the request and waits, retried after each time-out (at least one
// try), always with the request's own id; only `address` answers it (any
// sender when it is 255.255.255.255).
int dsc_UdpRequest(const dsc_socket_set& set, std::uint32_t address, std::span<const std::uint8_t> request,
                   std::span<std::uint8_t> reply, const dsc_timing& timing, dsc_reply* info = nullptr);

// Bytes 0-19 of a session's UDP request: command, status 0, length, the
// session's request id (then counted on), and the device's identity.
void dsc_FillRequestHeader(std::uint8_t* request, std::uint8_t command, std::size_t length,
                           const dsc_device& device, dsc_timing& timing);
void dsc_FillRequestIdentity(std::uint8_t* request, const dsc_device& device);

using legacy::GetBe16;
using legacy::PutBe16;

}  // namespace plugins::gateway
