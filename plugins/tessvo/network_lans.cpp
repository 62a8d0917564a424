#include "plugins/tessvo/network_lans.hpp"

#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {
namespace {

constexpr std::int32_t kDefaultLan = 255;

std::uint32_t Dotted(const char* text) { return platform::ParseDottedAddress(text); }

bool Step(int rc, const char* name) {
  if (rc == legacy::kOk) return true;
  Log("%s fail = %d\n", name, rc);
  return false;
}

bool Put(char* field, std::size_t size, const char* text) {
  if (!text || std::strlen(text) >= size) return false;
  std::memset(field, 0, size);
  std::memcpy(field, text, std::strlen(text));
  return true;
}

void LogIpv6(const secure::sdsc_ipv6_entry& v6) {
  Log("IPv6 Config Flag: %d\n", v6.option);
  Log("IPv6 Address: %s\n", v6.address);
  Log("IPv6 Prefix: %d\n", v6.prefix);
  Log("IPv6 Gateway: %s\n", v6.gateway);
}

}  // namespace

bool MakeNetworkLansRecord(std::int32_t lan, std::int32_t mode, const char* ip, const char* netmask,
                           const char* gateway, const char* dns1, const char* dns2, std::int32_t ipv6_flag,
                           const char* ipv6, std::int32_t prefix, const char* ipv6_gateway,
                           network_lans_record* record) {
  *record = network_lans_record{};
  const int n = lan == 1 ? 0 : 1;
  record->lan = n;
  record->mode[n] = mode;
  record->ipv6_flag[n] = ipv6_flag;
  record->prefix[n] = prefix;
  return Put(record->ip[n], 16, ip) && Put(record->netmask[n], 16, netmask) &&
         Put(record->gateway[n], 16, gateway) && Put(record->dns1, 16, dns1) && Put(record->dns2, 16, dns2) &&
         Put(record->ipv6[n], 40, ipv6) && Put(record->ipv6_gateway[n], 40, ipv6_gateway);
}

int set_network(const DeviceKey& key, const char* user, const char* password, const network_lans_record& r) {
  OperationCalls calls;
  calls.legacy = [&](int handle) {
    // Legacy devices take the first entry only. A record that names the
    // second LAN holds nothing there: its empty texts would go out as
    // addresses and the lists would lose the device's address.
    if (r.lan != 0) {
      Log("set_network: the first LAN only\n");
      return -1;
    }
    if (!Step(legacy::dsc_SetNetmask(handle, kDefaultLan, Dotted(r.netmask[0])), "dsc_SetNetmask") ||
        !Step(legacy::dsc_SetGateway(handle, kDefaultLan, Dotted(r.gateway[0])), "dsc_SetGateway") ||
        !Step(legacy::dsc_SetDNS(handle, kDefaultLan, Dotted(r.dns1), Dotted(r.dns2)), "dsc_SetDNS")) {
      return -1;
    }
    legacy::dsc_SetIP(handle, kDefaultLan, Dotted(r.ip[0]));
    if (!Step(legacy::dsc_SetIPConfig(handle, kDefaultLan, static_cast<std::uint32_t>(r.mode[0])),
              "dsc_SetIPConfig")) {
      return -1;
    }
    // Every entry of the device: a search may have listed it more than once.
    auto& nodes = Lists().zorv_device_list;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (std::strcmp(nodes[n].ip, key.ip) != 0 || std::strncmp(nodes[n].mac, key.mac, 12) != 0) continue;
      legacy::dsc_device& device = Lists().dsc_device_list[n];
      device.lan1_reported = device.lan1_in_use = Dotted(r.ip[0]);
      device_list_node& node = nodes[n];
      CopyText(node.ip, r.ip[0]);
      CopyText(node.netmask, r.netmask[0]);
      CopyText(node.gateway, r.gateway[0]);
      CopyText(node.dns1, r.dns1);
      CopyText(node.dns2, r.dns2);
    }
    if (!Step(legacy::dsc_SetPrefixLength_V6(handle, kDefaultLan, static_cast<std::uint16_t>(r.prefix[0])),
              "dsc_SetPrefixLength_V6") ||
        !Step(legacy::dsc_SetGateway_V6(handle, kDefaultLan, r.ipv6_gateway[0]), "dsc_SetGateway_V6") ||
        !Step(legacy::dsc_SetIP_V6(handle, kDefaultLan, r.ipv6[0]), "dsc_SetIP_V6")) {
      return -1;
    }
    legacy::dsc_SetTimeout(handle, 5000, 2);
    if (!Step(legacy::dsc_SaveAndRestart(handle), "dsc_SaveAndRestart")) return -1;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (std::strcmp(nodes[n].ip, r.ip[0]) != 0 || std::strncmp(nodes[n].mac, key.mac, 12) != 0) continue;
      legacy::dsc_device& device = Lists().dsc_device_list[n];
      CopyText(device.lan1_ipv6, r.ipv6[0]);
      CopyText(device.lan1_ipv6_copy, r.ipv6[0]);
    }
    return 0;
  };
  calls.secure = [&](int session) {
    const int n = r.lan == 1 ? 1 : 0;
    secure::sdsc_network_setting setting{};
    int rc = secure::sdsc_GetNetworkSetting(session, &setting);
    if (rc != 1) {
      Log("sdsc_GetNetworkSetting fail = %d\n", rc);
      return -1;
    }
    Log("id = %d\n", n);
    setting.ipv4[n].option = r.mode[n];
    CopyText(setting.ipv4[n].address, r.ip[n]);
    CopyText(setting.ipv4[n].netmask, r.netmask[n]);
    CopyText(setting.ipv4[n].gateway, r.gateway[n]);
    CopyText(setting.dns[0], r.dns1);
    CopyText(setting.dns[1], r.dns2);
    const bool ipv6 = r.ipv6[n][0] != '\0';
    if (ipv6) {
      if (n == 0) {
        setting.ip_version = 1;
      } else {
        setting.lan_mode = 1;
        setting.ip_version_lan2 = 1;
      }
      Log("set_network.ipVersion: %d\n", setting.ip_version);
      LogIpv6(setting.ipv6[n]);
      setting.ipv6[n].option = r.ipv6_flag[n];
      CopyText(setting.ipv6[n].address, r.ipv6[n]);
      setting.ipv6[n].prefix = r.prefix[n];
      CopyText(setting.ipv6[n].gateway, r.ipv6_gateway[n]);
      LogIpv6(setting.ipv6[n]);
    }
    secure::sdsc_network_setting answer{};
    rc = secure::sdsc_SetNetworkSetting(session, &setting, &answer);
    if (rc != 1) {
      Log("sdsc_SetNetworkSetting fail = %d\n", rc);
      return -1;
    }
    // The record keeps the address of the LAN that has it; a LAN left
    // without a new IPv6 address keeps what the record knew.
    if (int k = SecureIndex(key); k >= 0 && ipv6) {
      secure::sdsc_device& device = Lists().sds_info_list[static_cast<std::size_t>(k)];
      CopyText(n == 0 ? device.lan1_ipv6 : device.lan2_ipv6, r.ipv6[n]);
      CopyText(n == 0 ? device.lan1_ipv6_copy : device.lan2_ipv6_copy, r.ipv6[n]);
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

int get_network_KELD(const DeviceKey& key, const char* user, const char* password, network_lans_record* r) {
  if (!r) return -1;
  OperationCalls calls;
  calls.legacy_login = LegacyLogin::kNone;
  calls.legacy = [&](int handle) {
    int i = LegacyIndex(key);
    if (i < 0) return -1;
    const device_list_node& node = Lists().zorv_device_list[static_cast<std::size_t>(i)];
    CopyText(r->ip[0], node.ip);
    CopyText(r->netmask[0], node.netmask);
    CopyText(r->gateway[0], node.gateway);
    CopyText(r->dns1, node.dns1);
    CopyText(r->dns2, node.dns2);
    std::uint32_t mode = 0;
    int rc = legacy::dsc_GetIPConfig(handle, kDefaultLan, &mode);
    if (rc != legacy::kOk) {
      Log("dsc_GetIPConfig fail = %d\n", rc);
      return -1;
    }
    r->mode[0] = static_cast<std::int32_t>(mode);
    return 0;
  };
  calls.secure = [&](int session) {
    secure::sdsc_network_setting setting{};
    int rc = secure::sdsc_GetNetworkSetting(session, &setting);
    if (rc != 1) {
      Log("sdsc_GetNetworkSetting fail = %d\n", rc);
      return -1;
    }
    for (int n = 0; n < 2; ++n) {
      CopyText(r->ip[n], setting.ipv4[n].address);
      CopyText(r->netmask[n], setting.ipv4[n].netmask);
      CopyText(r->gateway[n], setting.ipv4[n].gateway);
      r->mode[n] = setting.ipv4[n].option;
      r->ipv6_flag[n] = setting.ipv6[n].option;
      CopyText(r->ipv6[n], setting.ipv6[n].address);
      r->prefix[n] = setting.ipv6[n].prefix;
      CopyText(r->ipv6_gateway[n], setting.ipv6[n].gateway);
    }
    CopyText(r->dns1, setting.dns[0]);
    CopyText(r->dns2, setting.dns[1]);
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

}  // namespace plugins::tessvo
