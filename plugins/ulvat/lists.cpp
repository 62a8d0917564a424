/*
 * Keeps the two process-wide device lists, legacy and secure, and the search callbacks that fill
 * them. A callback filters a found device by model, then merges it into the entry with the same
 * identity or appends a copy. Lookup and removal take a MAC as 12 hex digits without separators.
 * The accessors and finders hand out references and pointers into the vectors, so a pointer to an
 * entry must not be kept across an add, a removal or a reset.
 */
#include "plugins/ulvat/lists.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "plugins/ulvat/models.hpp"

namespace plugins::ulvat {

namespace {
std::vector<LegacyDeviceEntry> legacy;
std::vector<SecureDeviceEntry> secure_list;

void CopyTexts(char (&to)[40], const char (&from)[40]) {
  // An empty text keeps the older address; otherwise all 40 bytes are copied, terminator included.
  if (from[0] != '\0') std::memcpy(to, from, sizeof to);
}
}  // namespace

std::vector<LegacyDeviceEntry>& legacy_devices() { return legacy; }
std::vector<SecureDeviceEntry>& secure_devices() { return secure_list; }

int add_legacy_device(const gateway::dsc_device* device) {
  if (device == nullptr) return -1;
  LegacyDeviceEntry e;
  e.device = *device;
  legacy.push_back(e);
  // The new size doubles as the 1-based position of the added entry. Neither the list limit nor
  // duplicates are checked here; the callbacks do that before they call.
  return static_cast<int>(legacy.size());
}

int add_secure_device(const secure::sdsc_device* device) {
  if (device == nullptr) return -1;
  secure_list.push_back(SecureDeviceEntry{*device});
  return static_cast<int>(secure_list.size());
}

int on_legacy_device_found(const gateway::dsc_device* d) {
  if (d == nullptr) return 1;
  // Returns 0 when the list is full, 2 for a model that is not listed, and 1 otherwise. The limit
  // is tested first, so a full list answers 0 even for a device it already holds.
  if (legacy.size() >= kListLimit) return 0;
  if (FindModel(d->apid, d->hwid) == nullptr) return 2;
  for (auto& e : legacy) {
    if (e.device.apid == d->apid && e.device.hwid == d->hwid && std::memcmp(e.device.mac, d->mac, 6) == 0) {
      // Zero means the reply did not carry that address, so a later partial reply cannot erase one
      // learned earlier.
      if (d->lan1_address != 0) e.device.lan1_address = d->lan1_address;
      if (d->address != 0) e.device.address = d->address;
      if (d->local_address != 0) e.device.local_address = d->local_address;
      return 1;
    }
  }
  add_legacy_device(d);
  return 1;
}

int on_secure_device_found(secure::sdsc_device* d) {
  if (d == nullptr) return 1;
  if (secure_list.size() >= kListLimit) return 0;
  if (std::strstr(d->model, "Dravel") == nullptr && std::strstr(d->model, "RK") == nullptr) return 2;
  for (auto& e : secure_list) {
    secure::sdsc_device& r = e.record;
    // Identity is apid, hwid and the LAN 1 MAC together; a device that differs in one of them gets
    // its own entry.
    if (r.apid != d->apid || r.hwid != d->hwid || std::memcmp(r.lan1_mac, d->lan1_mac, 6) != 0) continue;
    if (d->lan1_reported != 0) r.lan1_reported = d->lan1_reported;
    if (d->lan1 != 0) r.lan1 = d->lan1;
    if (d->lan2_reported != 0) r.lan2_reported = d->lan2_reported;
    if (d->lan2 != 0) r.lan2 = d->lan2;
    if (d->lan_selector != 0) r.lan_selector = d->lan_selector;
    if (d->local != 0) r.local = d->local;
    CopyTexts(r.lan1_ipv6, d->lan1_ipv6);
    CopyTexts(r.lan2_ipv6, d->lan2_ipv6);
    CopyTexts(r.lan1_ipv6_copy, d->lan1_ipv6_copy);
    CopyTexts(r.lan2_ipv6_copy, d->lan2_ipv6_copy);
    CopyTexts(r.local_ipv6, d->local_ipv6);
    return 1;
  }
  add_secure_device(d);
  return 1;
}

void FormatMac(const std::uint8_t mac[6], char out[13]) {
  // Twelve upper-case digits plus the terminator fill the 13 bytes exactly.
  std::snprintf(out, 13, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

bool ParseMacText(const char* text, std::uint8_t mac[6]) {
  if (text == nullptr) return false;
  for (int i = 0; i < 6; ++i) {
    unsigned value = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[i * 2 + j];
      // The terminator is not a hex digit, so a short text stops here before anything past its end
      // is read. Bytes already parsed stay in mac, which callers should use only after true.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      // For "1F" the value goes from 1 to 1 * 16 + 15 = 31. Either letter case is accepted.
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    }
    mac[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

void RemoveByMac(const char* text) {
  if (text == nullptr) return;
  char wanted[13] = {};
  // Text beyond 12 characters is cut off. The comparison is with FormatMac's output, so letters
  // have to be upper case to match.
  std::snprintf(wanted, sizeof wanted, "%s", text);
  auto matches = [&](const std::uint8_t mac[6]) {
    char m[13];
    FormatMac(mac, m);
    return std::strcmp(m, wanted) == 0;
  };
  std::erase_if(legacy, [&](const LegacyDeviceEntry& e) { return matches(e.device.mac); });
  // Either LAN MAC removes a secure entry, whereas find_secure_device_by_mac looks at LAN 1 alone.
  std::erase_if(secure_list,
                [&](const SecureDeviceEntry& e) { return matches(e.record.lan1_mac) || matches(e.record.lan2_mac); });
}

void ResetLists() {
  legacy.clear();
  secure_list.clear();
}

// Gives the first match, or null when the text does not parse or no entry has that MAC.
LegacyDeviceEntry* find_device_by_mac(const char* text) {
  std::uint8_t mac[6];
  if (!ParseMacText(text, mac)) return nullptr;
  for (auto& e : legacy) {
    if (std::memcmp(e.device.mac, mac, 6) == 0) return &e;
  }
  return nullptr;
}

SecureDeviceEntry* find_secure_device_by_mac(const char* text) {
  std::uint8_t mac[6];
  if (!ParseMacText(text, mac)) return nullptr;
  for (auto& e : secure_list) {
    if (std::memcmp(e.record.lan1_mac, mac, 6) == 0) return &e;
  }
  return nullptr;
}

}  // namespace plugins::ulvat
