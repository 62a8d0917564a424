#pragma once
// Finding secure devices by a list of addresses: an HTTPS api-info probe and
// a UDP probe to port 29168 per address. Each new device goes to the
// caller's callback once; records belong to the search and are valid only
// during the call.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/device.hpp"
#include "plugins/secure-client/session.hpp"

namespace plugins::secure {

inline constexpr std::uint16_t kProbePort = 29168;
inline constexpr int kMaxFound = 512;
// Probes that run at once; a probe is one HTTPS request with its time limits.
inline constexpr int kProbeBatch = 64;

// Non-zero to go on, 0 to stop the search; the UDP probe search also calls
// it with null at the end of every round.
using sdsc_callback = int (*)(sdsc_device* device);

// A negative argument keeps that value.
void sdsc_SetSearchTimeout(int wait_ms, int rounds);
int sdsc_SearchWait();
int sdsc_SearchRounds();

// The host's IPv4 addresses (at most 384). 1, or 0 when none could be read
// or the list was cut.
int sdsc_LoadLocalAddresses();
int sdsc_LocalAddressCount();
std::vector<std::uint32_t> sdsc_LocalAddresses();

// One entry of the local address list: kind 2 (IPv4), the address, and two
// values that stay 0.
struct sdsc_local_address {
  std::uint32_t kind = 0;
  std::uint32_t address = 0;
  std::uint32_t unused1 = 0;
  std::uint32_t unused2 = 0;
};
// An index outside the list gives (2, 255.255.255.255, 0, 0).
void sdsc_GetLocalAddress(sdsc_local_address* entry, int index);

// The UDP probe's sockets: none while the local address list is empty, so
// that the first send of a search then fails.
struct sdsc_udp_sockets {
  std::vector<platform::Socket> sockets;
};
// 1, or -12 when a socket or its broadcast option cannot be had. A socket
// that cannot be bound after 11 attempts 50 ms apart is left out.
int sdsc_OpenUdpSockets(sdsc_udp_sockets* set);
void sdsc_CloseUdpSockets(sdsc_udp_sockets* set);
// Sends to every address that is not 0 through every socket: -12 when every
// socket failed for the last address sent to (also when there is none).
int sdsc_SendUdpProbe(const sdsc_udp_sockets& set, std::span<const std::uint8_t> request,
                      const std::uint32_t* addresses, int count);
// Waits up to W (or `wait_ms` when not negative) for a matching probe
// reply: 1 with the datagram (at most 4116 bytes kept), its sender and,
// when asked, the local address of the interface it arrived on (0 when
// unknown); -11 when the wait passes; -12 when a socket fails other than by
// an oversized or reset datagram. Datagrams that do not match are dropped
// and the wait goes on.
int sdsc_WaitUdpReply(const sdsc_udp_sockets& set, std::vector<std::uint8_t>* datagram, std::uint32_t* sender,
                      int wait_ms = -1, std::uint32_t* local = nullptr);
// sdsc_GetApiInfo with every deviceInfo field; under the request lock only
// when `lock` is not 0 (the list search's parallel probes run without it).
int sdsc_ProbeApiInfo(const char* address, sdsc_api_info* info, int lock = 0);

// The lock every search of this client holds for its whole run, so that
// searches sharing the probe port never overlap. A caller's own search on
// the UDP socket set takes it as well; it must not start one of this
// client's searches while holding it.
std::mutex& sdsc_SearchLock();

// Entries that are 0 or all ones are set to 0 and not probed. 1 when either
// probe search found a device, -6 without a callback, -13 when the callback
// stopped it, else -1.
int sdsc_EnumSearch_list(std::uint32_t* addresses, sdsc_callback callback, int count);

// The reply of a device to the UDP probe, read into a record: 1 for a
// matching reply, 0 for any other datagram.
int sdsc_ParseProbeReply(std::span<const std::uint8_t> datagram, std::uint32_t sender, sdsc_device* device,
                         bool* has_mac2);
// Parses "00:90:E8:00:00:01"; false when it is no such text.
bool sdsc_ParseMac(const char* text, std::uint8_t mac[6]);

}  // namespace plugins::secure
