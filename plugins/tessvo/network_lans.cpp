/*
 * Changes one LAN of a device, IPv4 and IPv6 together, and reads both. MakeTwoLanRecord fills only
 * the entry of the chosen LAN and keeps its index in the record; set_network then passes the
 * record to a legacy or a secure branch through RunOperation. The legacy branch accepts only entry
 * 0, while the secure one merges the chosen entry into the settings it has just read. Both update
 * the shared lists only after the device has taken the change.
 */
#include "plugins/tessvo/network_lans.hpp"

#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/network_steps.hpp"

namespace plugins::tessvo {
namespace {

// A text that fits its field whole, else false (nothing copied).
template <std::size_t N>
bool Put(char (&field)[N], const char* text, std::size_t limit = N) {
  // The limit counts the terminator, so 16 admits 15 characters. It may be set lower than the
  // field's size but must not exceed it.
  if (!text || std::strlen(text) >= limit) return false;
  std::strcpy(field, text);
  return true;
}

// A device value copied into a host field only when it fits whole: a cut
// address would be another address, so a longer one reads as empty.
template <std::size_t N>
void Fit(char (&field)[N], const char* text) {
  if (!Put(field, text)) field[0] = '\0';
}

void LogIpv6(const secure::sdsc_ipv6_entry& entry) {
  Log("IPv6 Config Flag: %d\n", entry.option);
  Log("IPv6 Address: %s\n", entry.address);
  Log("IPv6 Prefix: %d\n", entry.prefix);
  Log("IPv6 Gateway: %s\n", entry.gateway);
}

int SetLegacy(const DeviceKey& key, int handle, const two_lan_network_record& record) {
  // The record's second entry has no legacy setter: the calls below address
  // the device's default port with entry 0, which a second-LAN request
  // leaves empty and which would clear the device's address.
  if (record.lan != 0) {
    Log("set_network: no second LAN on this device\n");
    return -1;
  }
  // The chain stops at the first failure, before anything is saved. IPv6 follows IPv4, with prefix
  // and gateway ahead of the address, and is sent even when its texts are empty, unlike in
  // SetSecure.
  if (!SetLegacyFirstLan(handle, record.mode[0], record.ip[0], record.netmask[0], record.gateway[0],
                         record.dns1, record.dns2) ||
      !Step(legacy::dsc_SetPrefixLength_V6(handle, kDefaultLan,
                                           static_cast<std::uint16_t>(record.ipv6_prefix[0])),
            "dsc_SetPrefixLength_V6") ||
      !Step(legacy::dsc_SetGateway_V6(handle, kDefaultLan, record.ipv6_gateway[0]), "dsc_SetGateway_V6") ||
      !Step(legacy::dsc_SetIP_V6(handle, kDefaultLan, record.ipv6[0]), "dsc_SetIP_V6")) {
    return -1;
  }
  legacy::dsc_SetTimeout(handle, 5000, 2);
  if (!Step(legacy::dsc_SaveAndRestart(handle), "dsc_SaveAndRestart")) return -1;
  // The lists change once the device has saved what it was sent.
  ListSavedFirstLan(key, record.ip[0], record.netmask[0], record.gateway[0], record.dns1, record.dns2,
                    record.ipv6[0]);
  return 0;
}

int SetSecure(const DeviceKey& key, int session, const two_lan_network_record& record) {
  // What the call does not name stays as the device has it.
  secure::sdsc_network_setting setting;
  if (!ReadNetworkSetting(session, &setting)) return -1;
  // Here `lan` is an index, not the LAN's number: 1 selects the second entry, and any other value
  // falls back to entry 0, which keeps n inside the two-element arrays.
  const int n = record.lan == 1 ? 1 : 0;
  Log("id = %d\n", n);
  // A reference into `setting`, so the assignments below end up in the structure that is written
  // back.
  secure::sdsc_ipv4_entry& lan = setting.ipv4[n];
  lan.option = record.mode[n];
  CopyText(lan.address, record.ip[n]);
  CopyText(lan.netmask, record.netmask[n]);
  CopyText(lan.gateway, record.gateway[n]);
  // The settings hold one DNS pair for both LANs, so a change to either LAN replaces it.
  CopyText(setting.dns[0], record.dns1);
  CopyText(setting.dns[1], record.dns2);
  // An empty IPv6 address means no IPv6 change: the flag, prefix and gateway in the record are
  // then ignored too, and the device keeps its own.
  const bool ipv6 = record.ipv6[n][0] != '\0';
  if (ipv6) {
    if (n == 0) {
      setting.ip_version = 1;
    } else {
      setting.lan_mode = 1;
      setting.ip_version_lan2 = 1;
    }
    Log("set_network.ipVersion: %d\n", setting.ip_version);
    secure::sdsc_ipv6_entry& entry = setting.ipv6[n];
    // Logged once with the values read from the device and again after the change.
    LogIpv6(entry);
    entry.option = record.ipv6_flag[n];
    CopyText(entry.address, record.ipv6[n]);
    entry.prefix = record.ipv6_prefix[n];
    CopyText(entry.gateway, record.ipv6_gateway[n]);
    LogIpv6(entry);
  }
  if (!WriteNetworkSetting(session, setting)) return -1;
  int k = SecureIndex(key);
  // The device has accepted the settings by now, so a missing list entry is not an error.
  if (k < 0) return 0;
  auto i = static_cast<std::size_t>(k);
  secure::sdsc_device& device = Lists().sds_info_list[i];
  sds_device_list_node& node = Lists().sds_device_list[i];
  const std::uint32_t address = Dotted(record.ip[n]);
  // Each LAN's own fields: the second LAN's values are not the first's.
  if (n == 0) {
    device.lan1_reported = device.lan1 = address;
  } else {
    device.lan2_reported = device.lan2 = address;
  }
  if (ipv6) {
    CopyText(n == 0 ? device.lan1_ipv6 : device.lan2_ipv6, record.ipv6[n]);
    CopyText(n == 0 ? device.lan1_ipv6_copy : device.lan2_ipv6_copy, record.ipv6[n]);
  }
  // The summary shows the LAN the device was found on.
  if ((device.lan_selector == 2) == (n == 1)) {
    CopyText(node.ip, record.ip[n]);
    CopyText(node.netmask, record.netmask[n]);
    CopyText(node.gateway, record.gateway[n]);
  }
  // Outside the condition above because DNS belongs to both LANs.
  CopyText(node.dns1, record.dns1);
  CopyText(node.dns2, record.dns2);
  return 0;
}

}  // namespace

bool MakeTwoLanRecord(const LanSettings& s, two_lan_network_record* record) {
  *record = two_lan_network_record{};
  // Turns the host's LAN number into an index: 1 gives 0, 2 gives 1, and any other value, such as
  // 0, also gives 1. The other entry stays zeroed.
  const int n = s.lan == 1 ? 0 : 1;
  record->lan = n;
  record->mode[n] = s.mode;
  record->ipv6_flag[n] = s.ipv6_flag;
  record->ipv6_prefix[n] = s.ipv6_prefix;
  constexpr std::size_t kIpv6Limit = 40;
  // Stops at the first text that is null or too long, leaving the record partly filled, so it must
  // not be used after false. Empty texts are accepted.
  return Put(record->ip[n], s.ip) && Put(record->netmask[n], s.netmask) &&
         Put(record->gateway[n], s.gateway) && Put(record->dns1, s.dns1) && Put(record->dns2, s.dns2) &&
         Put(record->ipv6[n], s.ipv6, kIpv6Limit) && Put(record->ipv6_gateway[n], s.ipv6_gateway, kIpv6Limit);
}

int set_network(const DeviceKey& key, const char* user, const char* password,
                const two_lan_network_record& record) {
  OperationCalls calls;
  calls.legacy = [&](int handle) { return SetLegacy(key, handle, record); };
  calls.secure = [&](int session) { return SetSecure(key, session, record); };
  return RunOperation(key, user, password, calls);
}

int get_network_KELD(const DeviceKey& key, const char* user, const char* password,
                     two_lan_network_record* record) {
  OperationCalls calls;
  calls.legacy_login = LegacyLogin::kNone;
  // Fills entry 0 and the DNS texts only. The second LAN, `lan` and the IPv6 fields keep whatever
  // the caller had in the record, so it should be cleared beforehand.
  calls.legacy = [&](int handle) {
    return ReadLegacyFirstLan(key, handle, record->ip[0], record->netmask[0], record->gateway[0],
                              record->dns1, record->dns2, &record->mode[0])
               ? 0
               : -1;
  };
  calls.secure = [&](int session) {
    secure::sdsc_network_setting setting;
    if (!ReadNetworkSetting(session, &setting)) return -1;
    for (int n = 0; n < 2; ++n) {
      // Fit rather than a failing Put: one overlong text empties its own field and the rest of the
      // read still succeeds.
      Fit(record->ip[n], setting.ipv4[n].address);
      Fit(record->netmask[n], setting.ipv4[n].netmask);
      Fit(record->gateway[n], setting.ipv4[n].gateway);
      record->mode[n] = setting.ipv4[n].option;
      record->ipv6_flag[n] = setting.ipv6[n].option;
      Fit(record->ipv6[n], setting.ipv6[n].address);
      record->ipv6_prefix[n] = setting.ipv6[n].prefix;
      Fit(record->ipv6_gateway[n], setting.ipv6[n].gateway);
    }
    Fit(record->dns1, setting.dns[0]);
    Fit(record->dns2, setting.dns[1]);
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

}  // namespace plugins::tessvo
