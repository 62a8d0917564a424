// The plain C exports of both LANs' IP settings.
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/network_lans.hpp"
#include "plugins/tessvo/tessvo_exports.h"

using namespace plugins::tessvo;

int32_t dll_set_network(const char* ip, const char* mac, const char*, const char* user, const char* password,
                        int32_t lan, int32_t mode, const char* new_ip, const char* netmask,
                        const char* gateway, const char* dns1, const char* dns2, int32_t ipv6_flag,
                        const char* ipv6, int32_t ipv6_prefix, const char* ipv6_gateway) {
  LanSettings settings;
  settings.lan = lan;
  settings.mode = mode;
  settings.ip = new_ip;
  settings.netmask = netmask;
  settings.gateway = gateway;
  settings.dns1 = dns1;
  settings.dns2 = dns2;
  settings.ipv6_flag = ipv6_flag;
  settings.ipv6 = ipv6;
  settings.ipv6_prefix = ipv6_prefix;
  settings.ipv6_gateway = ipv6_gateway;
  two_lan_network_record record{};
  if (!MakeTwoLanRecord(settings, &record)) return -1;
  int rc = set_network(MakeKey(ip, mac), user, password, record);
  if (rc != 0) Log("network_config_set Error\n");
  return rc;
}

int32_t dll_get_network_KELD(tessvo_two_lan_cb callback, const char* ip, const char* mac, const char* user,
                             const char* password) {
  two_lan_network_record r{};
  int rc = get_network_KELD(MakeKey(ip, mac), user, password, &r);
  if (rc != 0) return rc;
  if (callback) {
    callback(r.mode[0], r.ip[0], r.netmask[0], r.gateway[0], r.dns1, r.dns2, r.ipv6_flag[0], r.ipv6[0],
             r.ipv6_prefix[0], r.ipv6_gateway[0], r.mode[1], r.ip[1], r.netmask[1], r.gateway[1],
             r.ipv6_flag[1], r.ipv6[1], r.ipv6_prefix[1], r.ipv6_gateway[1]);
  }
  return 0;
}
