#pragma once
// A device's accessible-IP list: 16 address rules, read and written as a
// whole, for legacy and for secure devices. Results are 0 or -1.
#include <cstddef>
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

constexpr int kFilterRules = 16;
// Room of a rule's address or netmask text handed to the host.
constexpr std::size_t kFilterTextSize = 17;

// Rule j: its flag, IPv4 address and netmask (network byte order).
struct FilterRules {
  std::int32_t flags[kFilterRules] = {};
  std::uint32_t addresses[kFilterRules] = {};
  std::uint32_t netmasks[kFilterRules] = {};
};

// `second` 1 asks the device for its second filter flag.
int setIPFilter(const DeviceKey& key, const char* user, const char* password, std::int32_t enable,
                std::int32_t second, const FilterRules& rules);
int getIPFilter(const DeviceKey& key, std::int32_t* enable, std::int32_t* second, FilterRules* rules);

// Keeps the device's other rule list as it reported it.
int setIPFilter_G2(const DeviceKey& key, const char* user, const char* password, std::int32_t enable,
                   const FilterRules& rules);
// Texts of kFilterTextSize bytes: the first 16 characters of the device's.
int getIPFilter_G2(const DeviceKey& key, const char* user, const char* password, std::int32_t* enable,
                   std::int32_t flags[kFilterRules], char addresses[kFilterRules][kFilterTextSize],
                   char netmasks[kFilterRules][kFilterTextSize]);

}  // namespace plugins::tessvo
