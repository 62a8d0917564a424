/*
 * Changes and reads the IPv4 settings of a device's first LAN, and sets or removes the ARP entries
 * and host routes of listed legacy devices. Each settings operation gives RunOperation a legacy
 * and a secure branch: to make a change, the legacy one sends value by value, then saves and
 * restarts, while the secure one reads the whole settings, alters them and writes them back. The
 * shared lists take a change only after those device calls have succeeded. The lists run in pairs,
 * so one index finds both the summary and the device entry.
 */
#include "plugins/tessvo/network.hpp"

#include <cstdio>
#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/legacy-protocol/routes.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/network_steps.hpp"

namespace plugins::tessvo {

std::uint32_t Dotted(const char* text) { return platform::ParseDottedAddress(text); }

// Returns a bool so that calls can be chained with ||: the first failure ends the chain, and only
// that one is logged.
bool Step(int rc, const char* name) {
  if (rc == legacy::kOk) return true;
  Log("%s fail = %d\n", name, rc);
  return false;
}

bool SetLegacyFirstLan(int handle, std::int32_t mode, const char* ip, const char* netmask,
                       const char* gateway, const char* dns1, const char* dns2) {
  // A failing setter keeps the later ones, the address and the mode from being sent, but values
  // already accepted are not taken back here.
  if (!Step(legacy::dsc_SetNetmask(handle, kDefaultLan, Dotted(netmask)), "dsc_SetNetmask") ||
      !Step(legacy::dsc_SetGateway(handle, kDefaultLan, Dotted(gateway)), "dsc_SetGateway") ||
      !Step(legacy::dsc_SetDNS(handle, kDefaultLan, Dotted(dns1), Dotted(dns2)), "dsc_SetDNS")) {
    return false;
  }
  // The address goes before the mode; its own result is not the operation's.
  legacy::dsc_SetIP(handle, kDefaultLan, Dotted(ip));
  return Step(legacy::dsc_SetIPConfig(handle, kDefaultLan, static_cast<std::uint32_t>(mode)),
              "dsc_SetIPConfig");
}

void ListSavedFirstLan(const DeviceKey& key, const char* ip, const char* netmask, const char* gateway,
                       const char* dns1, const char* dns2, const char* ipv6) {
  auto& nodes = Lists().zorv_device_list;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    // An entry matches on the whole address text and the first 12 characters of the MAC. `key`
    // must not point into the list: the copy into node.ip below would change it, and a second
    // entry of the same device would no longer match.
    if (std::strcmp(nodes[n].ip, key.ip) != 0 || std::strncmp(nodes[n].mac, key.mac, 12) != 0) continue;
    legacy::dsc_device& device = Lists().dsc_device_list[n];
    device.lan1_reported = device.lan1_in_use = Dotted(ip);
    // Null keeps the IPv6 texts already listed; an empty string is not null and is copied like any
    // other.
    if (ipv6) {
      CopyText(device.lan1_ipv6, ipv6);
      CopyText(device.lan1_ipv6_copy, ipv6);
    }
    device_list_node& node = nodes[n];
    CopyText(node.ip, ip);
    CopyText(node.netmask, netmask);
    CopyText(node.gateway, gateway);
    CopyText(node.dns1, dns1);
    CopyText(node.dns2, dns2);
  }
}

bool ReadLegacyFirstLan(const DeviceKey& key, int handle, char (&ip)[16], char (&netmask)[16],
                        char (&gateway)[16], char (&dns1)[16], char (&dns2)[16], std::int32_t* mode) {
  int i = LegacyIndex(key);
  if (i < 0) return false;
  const device_list_node& node = Lists().zorv_device_list[static_cast<std::size_t>(i)];
  // The texts come from the list, not from the device, and are filled before the mode is asked
  // for. When that call fails they are already overwritten while *mode is not, so callers must go
  // by the result.
  CopyText(ip, node.ip);
  CopyText(netmask, node.netmask);
  CopyText(gateway, node.gateway);
  CopyText(dns1, node.dns1);
  CopyText(dns2, node.dns2);
  std::uint32_t value = 0;
  int rc = legacy::dsc_GetIPConfig(handle, kDefaultLan, &value);
  if (rc != legacy::kOk) {
    Log("dsc_GetIPConfig fail = %d\n", rc);
    return false;
  }
  *mode = static_cast<std::int32_t>(value);
  return true;
}

bool ReadNetworkSetting(int session, secure::sdsc_network_setting* setting) {
  *setting = secure::sdsc_network_setting{};
  // Only 1 counts as success here; zero and negative results both end in the failure line.
  int rc = secure::sdsc_GetNetworkSetting(session, setting);
  if (rc == 1) return true;
  Log("sdsc_GetNetworkSetting fail = %d\n", rc);
  return false;
}

bool WriteNetworkSetting(int session, const secure::sdsc_network_setting& setting) {
  // The call needs somewhere to put its answer; nothing reads it afterwards, and the caller's
  // setting stays const.
  secure::sdsc_network_setting answer{};
  int rc = secure::sdsc_SetNetworkSetting(session, &setting, &answer);
  if (rc == 1) return true;
  Log("sdsc_SetNetworkSetting fail = %d\n", rc);
  return false;
}

bool MakeNetworkRecord(std::int32_t mode, const char* ip, const char* netmask, const char* gateway,
                       const char* dns1, const char* dns2, network_record* record) {
  *record = network_record{};
  // The two arrays are paired by index, so their order must stay the same.
  const char* texts[] = {ip, netmask, gateway, dns1, dns2};
  char* fields[] = {record->ip, record->netmask, record->gateway, record->dns1, record->dns2};
  for (int i = 0; i < 5; ++i) {
    if (!texts[i] || std::strlen(texts[i]) >= 16) return false;
    std::strcpy(fields[i], texts[i]);
  }
  record->mode = mode;
  return true;
}

std::string NetworkText(const network_record& record) {
  char text[2048];
  // The labels take 41 characters, five texts at most 75 and the number at most 11, so the longest
  // result is 127 characters and is not cut.
  std::snprintf(text, sizeof text,
                "IP:%.15s:Netmask:%.15s:Gateway:%.15s:Dns1:%.15s:Dns2:%.15s:flag:%d::", record.ip,
                record.netmask, record.gateway, record.dns1, record.dns2, record.mode);
  return text;
}

int modify_network(const DeviceKey& key, const char* user, const char* password, const network_record& record,
                   int timeout_ms) {
  RecordOperationTimeout(timeout_ms);
  OperationCalls calls;
  // Both branches capture by reference, so they may run only while this function's arguments are
  // alive.
  calls.legacy = [&](int handle) {
    if (!SetLegacyFirstLan(handle, record.mode, record.ip, record.netmask, record.gateway, record.dns1,
                           record.dns2)) {
      return -1;
    }
    legacy::dsc_SetTimeout(handle, 5000, 2);
    // A failure here returns before the lists are touched, so they keep the old address and the
    // key still finds the device.
    if (!Step(legacy::dsc_SaveAndRestart(handle), "dsc_SaveAndRestart")) return -1;
    ListSavedFirstLan(key, record.ip, record.netmask, record.gateway, record.dns1, record.dns2, nullptr);
    return 0;
  };
  calls.secure = [&](int session) {
    // What the call does not name (LAN 2, IPv6, the modes) stays as read.
    secure::sdsc_network_setting setting;
    if (!ReadNetworkSetting(session, &setting)) return -1;
    setting.ipv4[0].option = record.mode;
    CopyText(setting.ipv4[0].address, record.ip);
    CopyText(setting.ipv4[0].netmask, record.netmask);
    CopyText(setting.ipv4[0].gateway, record.gateway);
    CopyText(setting.dns[0], record.dns1);
    CopyText(setting.dns[1], record.dns2);
    if (!WriteNetworkSetting(session, setting)) return -1;
    int k = SecureIndex(key);
    // The device has already accepted the change, so a key without a list entry skips the update
    // and the result is still 0.
    if (k >= 0) {
      auto n = static_cast<std::size_t>(k);
      secure::sdsc_device& device = Lists().sds_info_list[n];
      device.lan1_reported = device.lan1 = Dotted(record.ip);
      sds_device_list_node& node = Lists().sds_device_list[n];
      CopyText(node.ip, record.ip);
      CopyText(node.netmask, record.netmask);
      CopyText(node.gateway, record.gateway);
      CopyText(node.dns1, record.dns1);
      CopyText(node.dns2, record.dns2);
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

int get_network_config(const DeviceKey& key, const char* user, const char* password, network_record* record) {
  OperationCalls calls;
  calls.legacy_login = LegacyLogin::kNone;
  // A failed read can leave the record partly filled, because the texts are copied before the mode
  // is fetched.
  calls.legacy = [&](int handle) {
    return ReadLegacyFirstLan(key, handle, record->ip, record->netmask, record->gateway, record->dns1,
                              record->dns2, &record->mode)
               ? 0
               : -1;
  };
  calls.secure = [&](int session) {
    secure::sdsc_network_setting setting;
    if (!ReadNetworkSetting(session, &setting)) return -1;
    CopyText(record->ip, setting.ipv4[0].address);
    CopyText(record->netmask, setting.ipv4[0].netmask);
    CopyText(record->gateway, setting.ipv4[0].gateway);
    CopyText(record->dns1, setting.dns[0]);
    CopyText(record->dns2, setting.dns[1]);
    record->mode = setting.ipv4[0].option;
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

namespace {

// Every listed summary of the key, refreshed, with the address and MAC the
// device is reached by; `route` sees devices that need an entry only.
template <typename F>
int ForEachListed(const DeviceKey& key, F&& route) {
  for (std::size_t n = 0; n < Lists().zorv_device_list.size(); ++n) {
    const device_list_node& node = Lists().zorv_device_list[n];
    if (std::strcmp(node.ip, key.ip) != 0 || std::strncmp(node.mac, key.mac, 12) != 0) continue;
    // The refresh comes before the device entry is read, so the route uses current values. A
    // failure stops the loop, and entries handled before it keep what `route` did for them. A key
    // that matches nothing gives 0.
    if (update_zorv_device(n) == -1) {
      Log("Something wrong with update_zorv_device\n");
      return -1;
    }
    const legacy::dsc_device& device = Lists().dsc_device_list[n];
    if (device.flags & legacy::kFlagUnicast) continue;  // reachable through the routing table
    // LAN 2 is taken only when its bit is the sole one set; any other value of lan_bits selects
    // the address and MAC of LAN 1.
    bool lan2 = device.lan_bits == legacy::kLanBit2;
    route(lan2 ? device.lan2_in_use : device.lan1_in_use, lan2 ? device.mac2 : device.mac1,
          device.local_interface);
  }
  return 0;
}

}  // namespace

int set_arp_route_table(const DeviceKey& key) {
  return ForEachListed(key, [](std::uint32_t address, const std::uint8_t* mac, std::uint32_t local) {
    // Deleting first clears an earlier entry for the address before the new one is added. None of
    // the three results is looked at, so a return of 0 speaks only for the refreshes.
    legacy::dsc_DeleteArpEntry(address, local, mac);
    legacy::dsc_AddArpEntry(address, mac, local);
    // The full mask limits the route to this single address.
    legacy::dsc_AddHostRoute(address, 0xffffffffu, local, local);
  });
}

int delete_arp_table(const DeviceKey& key) {
  return ForEachListed(key, [](std::uint32_t address, const std::uint8_t* mac, std::uint32_t local) {
    legacy::dsc_DeleteArpEntry(address, local, mac);
    // The route made with the entry goes with it.
    legacy::dsc_DeleteHostRoute(address);
  });
}

}  // namespace plugins::tessvo
