/*
 * Converts between plain host arguments and the values the device operations use, with no device
 * access or shared state. Incoming arrays are checked against fixed limits before any element is
 * read, and rejected input leaves the output zeroed. The mask and text helpers come in opposite
 * directions, so a value read from a device can be handed back in the shape the host supplies.
 */
#include "plugins/tessvo/settings_args.hpp"

#include <cstdio>
#include <cstring>

#include "plugins/platform/sockets.hpp"

namespace plugins::tessvo {
namespace {

bool CountFits(std::int32_t count, std::int32_t limit) { return count >= 0 && count <= limit; }

}  // namespace

// The three counts are independent: three modes with one address give three flags, one address and
// zeros elsewhere. A null array is accepted when its count is 0.
bool FilterFromHost(const std::int32_t* modes, std::int32_t mode_count, const char* const* addresses,
                    std::int32_t address_count, const char* const* netmasks, std::int32_t netmask_count,
                    FilterRules* rules) {
  *rules = FilterRules{};
  if (!CountFits(mode_count, kFilterRules) || !CountFits(address_count, kFilterRules) ||
      !CountFits(netmask_count, kFilterRules))
    return false;
  if ((mode_count > 0 && !modes) || (address_count > 0 && !addresses) || (netmask_count > 0 && !netmasks))
    return false;
  for (std::int32_t j = 0; j < mode_count; ++j) rules->flags[j] = modes[j];
  for (std::int32_t j = 0; j < address_count; ++j) {
    // Earlier texts are already stored by now, so the whole table is wiped again before failing.
    if (!addresses[j]) {
      *rules = FilterRules{};
      return false;
    }
    rules->addresses[j] = plugins::platform::ParseDottedAddress(addresses[j]);
  }
  for (std::int32_t j = 0; j < netmask_count; ++j) {
    if (!netmasks[j]) {
      *rules = FilterRules{};
      return false;
    }
    rules->netmasks[j] = plugins::platform::ParseDottedAddress(netmasks[j]);
  }
  return true;
}

void FilterText(std::uint32_t address, char out[kFilterTextSize]) {
  unsigned char b[4];
  std::memcpy(b, &address, 4);
  std::snprintf(out, kFilterTextSize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

bool SystemLogMasks(const std::int32_t* const arrays[4], const std::int32_t counts[4],
                    std::uint32_t masks[kSystemLogWords]) {
  for (int k = 0; k < kSystemLogWords; ++k) masks[k] = 0;
  // All four arrays are checked before any bit is set, so a failure cannot leave a partial mask.
  for (int b = 0; b < 4; ++b) {
    if (!CountFits(counts[b], kSystemLogWords) || (counts[b] > 0 && !arrays[b])) return false;
  }
  for (int b = 0; b < 4; ++b) {
    for (std::int32_t port = 0; port < counts[b]; ++port) {
      // Only exactly 1 counts; 2 or -1 leaves the bit clear. With {1, 0} in array 0 and {0, 1} in
      // array 3, the masks become 0x1 and 0x8.
      if (arrays[b][port] == 1) masks[port] |= 1u << b;
    }
  }
  return true;
}

void SystemLogPairs(const std::uint32_t words[kSystemLogWords], std::int32_t pairs[4][kSystemLogWords]) {
  for (int b = 0; b < 4; ++b) {
    for (int port = 0; port < kSystemLogWords; ++port) pairs[b][port] = (words[port] >> b) & 1u;
  }
}

std::uint32_t ConsoleValue(std::int32_t web, std::int32_t secure_web, std::int32_t telnet) {
  std::uint32_t value = telnet != 0 ? (web != 0 ? 3u : 2u) : (web != 0 ? 1u : 0u);
  // The base is at most 3, so adding 0x10 cannot carry: all three switches on give 0x13.
  if (secure_web != 0) value += 0x10;
  return value;
}

}  // namespace plugins::tessvo
