#pragma once
// The search for gateways: rounds of UDP command 1 to the broadcast address,
// one address or a list, each naming the devices already found.
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/gateway-protocol/device.hpp"

namespace plugins::gateway {

inline constexpr std::size_t kFoundLimit = 512;
inline constexpr std::size_t kListedLimit = 256;
inline constexpr std::size_t kSearchReplySize = 40;
inline constexpr std::uint32_t kTwoLanApid = 0x80003660;

// 0 and 255.255.255.255 search by broadcast, any other address asks that one.
int dsc_EnumSearch(std::uint32_t address, dsc_search_callback callback);
// Asks every address of the list; 0 and 255.255.255.255 entries are zeroed
// in the caller's list first.
int dsc_EnumSearch_list(std::uint32_t* addresses, dsc_search_callback callback, std::int32_t count);

// Pieces of the search, exposed for tests.
std::vector<std::uint8_t> SearchRequest(std::span<const dsc_device> found);
std::uint32_t dsc_ChooseAddress(const std::uint8_t* reply, std::uint32_t sender);
// The record of a reply (zero-filled to 40 bytes); false for a reply too
// short to identify a device.
bool RecordFromReply(std::span<const std::uint8_t> reply, std::uint32_t sender, std::uint32_t local,
                     bool directed, dsc_device* out);

}  // namespace plugins::gateway
