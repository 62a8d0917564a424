#pragma once
// The search the gateway plug-in runs besides mDNS: one address by its
// api-info document, and the UDP probe on port 29168 to one address or
// broadcast. Both hand new devices to the caller's callback; records belong
// to the search and are valid only during the call.
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/secure-client/device.hpp"
#include "plugins/secure-client/discovery.hpp"

namespace plugins::secure {

// Address families as the callers pass them.
inline constexpr int kFamilyIPv4 = 2;
inline constexpr int kFamilyIPv6 = 23;
inline constexpr int kFamilyRefused = -14;  // result for the IPv6 family
inline constexpr std::uint32_t kRepeatedRecordApid = 0x80006000;

struct sdsc_search_timing {
  int wait_ms = 1000;
  int rounds = 1;
};
// The timing sdsc_SetSearchTimeout set.
sdsc_search_timing sdsc_CurrentSearchTiming();

bool sdsc_IsIPv6Text(const char* text);

// The probe request naming the devices recorded so far (at most 512).
std::vector<std::uint8_t> sdsc_ProbeRequest(std::span<const sdsc_device> recorded, std::uint32_t request_id = 0);
// Sends `data` to the address through every socket of the set: 1, or -12
// when every socket failed (also when there is none).
int sdsc_SendToAddress(const sdsc_udp_sockets& set, std::uint32_t address, std::uint16_t port,
                       std::span<const std::uint8_t> data);
int sdsc_SendProbe(const sdsc_udp_sockets& set, std::uint32_t target, std::uint32_t request_id,
                   std::span<const sdsc_device> recorded, std::uint16_t port);

// The api-info document of one address, under the request lock: 1 with the
// device handed to the callback, -13 when the callback refused it, -11 for
// an empty text or an unusable API path, else the probe's result.
int sdsc_SearchApiInfo(const char* text, sdsc_callback callback, const sdsc_search_timing& timing);

// Rounds of the UDP probe to the address of `text` (empty or not dotted
// IPv4: broadcast): the number of devices recorded, 1 for one address that
// answered, -11 for one address that did not, -12 for a socket failure,
// -13 when the callback stopped it, -14 for the IPv6 family.
int sdsc_SearchUdpProbe(const char* text, sdsc_callback callback, const sdsc_search_timing& timing, int family,
                        std::uint16_t port);

// Both searches under the search lock (the api-info one only when `family`
// is not 0), with the current timing: 1 when either found a device or the
// probe ended well, -1 otherwise, -6 without a callback. It takes the lock
// itself, so a caller must not hold it.
int sdsc_EnumSearch_ip(int family, const char* text, sdsc_callback callback);

}  // namespace plugins::secure
