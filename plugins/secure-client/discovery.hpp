#pragma once
// Finding secure devices by a list of addresses: an HTTPS api-info probe and
// a UDP probe to port 29168 per address. Each new device goes to the
// caller's callback once; records belong to the search and are valid only
// during the call.
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/secure-client/device.hpp"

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
