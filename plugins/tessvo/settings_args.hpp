#pragma once
// The host's arguments of the device settings exports turned into what
// the operations take, shared by the C and the Java face.
#include <cstddef>
#include <cstdint>

#include "plugins/tessvo/settings_filter.hpp"
#include "plugins/tessvo/settings_logs.hpp"

namespace plugins::tessvo {

// Rule modes and the address and netmask texts (dotted IPv4, converted to
// network byte order) of up to 16 rules; the rest stay zero. False with
// `rules` zeroed when a count is negative or above 16, or a text the count
// covers is missing.
bool FilterFromHost(const std::int32_t* modes, std::int32_t mode_count, const char* const* addresses,
                    std::int32_t address_count, const char* const* netmasks, std::int32_t netmask_count,
                    FilterRules* rules);
// "%d.%d.%d.%d" from the address's bytes in memory order.
void FilterText(std::uint32_t address, char out[kFilterTextSize]);

// The two port masks from four arrays of per-port switches: an entry 1 in
// array b sets bit 1 << b of that port's mask. False when a count is
// negative or above the two ports.
bool SystemLogMasks(const std::int32_t* const arrays[4], const std::int32_t counts[4],
                    std::uint32_t masks[kSystemLogWords]);
// Four pairs: bit b of each port's word, for b = 0 to 3.
void SystemLogPairs(const std::uint32_t words[kSystemLogWords], std::int32_t pairs[4][kSystemLogWords]);

// The console value of the host's switches: 0x1 web, 0x2 telnet, 0x10
// secure web; any non-zero switch counts as set.
std::uint32_t ConsoleValue(std::int32_t web, std::int32_t secure_web, std::int32_t telnet);

}  // namespace plugins::tessvo
