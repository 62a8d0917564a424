#pragma once
// Start-up of the legacy client and the search for devices.
#include <cstdint>
#include <vector>

#include "plugins/legacy-protocol/device.hpp"

namespace plugins::legacy {

// 1, or 0 when the socket library cannot be started.
int dsc_Init();
// A negative argument keeps its field.
void dsc_SetSearchTimeout(std::int32_t reply_wait_ms, std::int32_t pass_limit);
// family 2 (or 0) searches over IPv4; "255.255.255.255" (or any text that is
// no address) searches by broadcast, any other address asks that one.
int dsc_EnumSearch(std::uint16_t family, const char* address, dsc_search_callback callback);
// Asks every address of the array (network byte order); zeroes 0 and -1
// entries first and each address at which a device was found.
int dsc_EnumSearch_list(std::int32_t* addresses, dsc_search_callback callback, std::int32_t count);

// The local addresses of the last search, which single exchanges need.
std::vector<std::uint32_t> LastLocalAddresses();

}  // namespace plugins::legacy
