/*
 * Writes and reads the 16 accessible-address rules, once for legacy devices and once for secure
 * ones. Legacy rules travel as binary rows that are replaced outright, while secure rules are
 * dotted texts inside a larger record that is read first and sent back with the IPv4 part changed.
 * FilterRules carries the host's values into both setters; the secure getter returns texts
 * directly.
 */
#include "plugins/tessvo/settings_filter.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/system.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_kinds.hpp"

namespace plugins::tessvo {
namespace {

// The four bytes of an address in memory (network) order.
void Dotted(std::uint32_t address, char* field, std::size_t size) {
  // Copying bytes rather than shifting keeps network order on any host, so no conversion call is
  // needed.
  unsigned char b[4];
  std::memcpy(b, &address, 4);
  std::snprintf(field, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

}  // namespace

// Sends all 16 rows without reading the device first, so rules the host left at zero overwrite
// whatever was stored there.
int setIPFilter(const DeviceKey& key, const char* user, const char* password, std::int32_t enable,
                std::int32_t second, const FilterRules& rules) {
  Log("Set IP Filter\n");
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    legacy::dsc_ip_row rows[kFilterRules];
    for (int j = 0; j < kFilterRules; ++j) {
      rows[j].flag = static_cast<std::uint32_t>(rules.flags[j]);
      rows[j].address = rules.addresses[j];
      rows[j].mask = rules.netmasks[j];
    }
    // Only exactly 1 selects the value 2; anything else, including other non-zero values, sends 1.
    // The getter reads bit 1 back, so 2 becomes 1 and 1 becomes 0.
    std::uint16_t extra = second == 1 ? 2 : 1;
    int rc = legacy::dsc_SetIPFilterWithPlus(handle, static_cast<std::uint32_t>(enable), extra, rows);
    if (rc != legacy::kOk) {
      Log("dsc_SetIPFilterWithPlus fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

// Needs no login. The outputs are written only after a successful read, so a failed one leaves the
// caller's values as they were.
int getIPFilter(const DeviceKey& key, std::int32_t* enable, std::int32_t* second, FilterRules* rules) {
  if (!enable || !second || !rules) return -1;
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    legacy::dsc_ip_row rows[kFilterRules];
    std::uint32_t list_enable = 0;
    std::uint32_t extra = 0;
    int rc = legacy::dsc_GetIPFilterWithPlus(handle, 0, &list_enable, &extra, rows);
    if (rc != legacy::kOk) {
      Log("dsc_GetIPFilterWithPlus = %d\n", rc);
      return -1;
    }
    *enable = static_cast<std::int32_t>(list_enable);
    *second = (extra >> 1) & 1;
    for (int j = 0; j < kFilterRules; ++j) {
      rules->flags[j] = static_cast<std::int32_t>(rows[j].flag);
      rules->addresses[j] = rows[j].address;
      rules->netmasks[j] = rows[j].mask;
    }
    return 0;
  });
}

// Reads the list, overlays the host's enable flag and 16 IPv4 rules, and sends the result. A
// failed read stops before the write, because the rest of the record would have nothing to come
// from.
int setIPFilter_G2(const DeviceKey& key, const char* user, const char* password, std::int32_t enable,
                   const FilterRules& rules) {
  return RunSecureOperation(key, user, password, [&](int session) {
    auto list = std::make_unique<secure::sdsc_accessible_ip>();
    std::memset(list.get(), 0, sizeof *list);
    int rc = secure::sdsc_GetAccessibleIP(session, list.get());
    if (rc != secure::kOk) {
      Log("sdsc_GetAccessibleIP fail = %d\n", rc);
      return -1;
    }
    // The request is the list just read (both rule lists), changed where
    // the host names a value.
    auto request = std::make_unique<secure::sdsc_accessible_ip>(*list);
    request->enabled = enable;
    for (int j = 0; j < kFilterRules; ++j) {
      secure::sdsc_ipv4_rule& rule = request->ipv4[j];
      rule.enabled = rules.flags[j];
      // Clears the device's old texts, so an incomplete rule goes out with empty ones and no tail
      // of a longer old text remains.
      std::memset(rule.address, 0, sizeof rule.address);
      std::memset(rule.netmask, 0, sizeof rule.netmask);
      if (rules.addresses[j] != 0 && rules.netmasks[j] != 0) {
        rule.id = j + 1;
        Dotted(rules.addresses[j], rule.address, sizeof rule.address);
        Dotted(rules.netmasks[j], rule.netmask, sizeof rule.netmask);
      } else {
        rule.id = 0;
      }
    }
    // The reply overwrites the list read earlier, which is possible because the request is a
    // separate copy.
    rc = secure::sdsc_SetAccessibleIP(session, request.get(), list.get());
    if (rc != secure::kOk) {
      Log("sdsc_SetAccessibleIP fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

// Hands back the device's texts rather than parsed addresses, so a rule without an address is not
// turned into a number.
int getIPFilter_G2(const DeviceKey& key, const char* user, const char* password, std::int32_t* enable,
                   std::int32_t flags[kFilterRules], char addresses[kFilterRules][kFilterTextSize],
                   char netmasks[kFilterRules][kFilterTextSize]) {
  if (!enable || !flags || !addresses || !netmasks) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    auto list = std::make_unique<secure::sdsc_accessible_ip>();
    std::memset(list.get(), 0, sizeof *list);
    int rc = secure::sdsc_GetAccessibleIP(session, list.get());
    if (rc != secure::kOk) {
      Log("sdsc_GetAccessibleIP fail = %d\n", rc);
      return -1;
    }
    *enable = list->enabled;
    for (int j = 0; j < kFilterRules; ++j) {
      flags[j] = list->ipv4[j].enabled;
      CopyText(addresses[j], kFilterTextSize, list->ipv4[j].address);
      CopyText(netmasks[j], kFilterTextSize, list->ipv4[j].netmask);
    }
    return 0;
  });
}

}  // namespace plugins::tessvo
