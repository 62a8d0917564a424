// The C exports of both LANs' settings; they have no JNI twins.
#include <cstdint>

#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/network_lans.hpp"
#include "plugins/tessvo/tessvo_exports.h"

using namespace plugins::tessvo;

// Moves the settings of one LAN to a device, and those of both LANs back to the host, through a
// single record type. The setter builds the record from texts and returns -1 if that fails, before
// set_network runs; lan names the interface. Both functions return the operation's own code.
int32_t dll_set_network(const char* ip, const char* mac, const char*, const char* user, const char* password,
                        int32_t lan, int32_t mode, const char* new_ip, const char* netmask,
                        const char* gateway, const char* dns1, const char* dns2, int32_t ipv6_flag,
                        const char* ipv6, int32_t prefix, const char* ipv6_gateway) {
  network_lans_record record;
  if (!MakeNetworkLansRecord(lan, mode, new_ip, netmask, gateway, dns1, dns2, ipv6_flag, ipv6, prefix,
                             ipv6_gateway, &record))
    return -1;
  int rc = set_network(MakeKey(ip, mac), user, password, record);
  if (rc != 0) Log("network_config_set Error\n");
  return rc;
}

int32_t dll_get_network_KELD(tessvo_network_lans_cb callback, const char* ip, const char* mac,
                             const char* user, const char* password) {
  network_lans_record r{};
  int rc = get_network_KELD(MakeKey(ip, mac), user, password, &r);
  // A failed read gives no callback and no log line. Index 0 is passed in full before index 1;
  // dns1 and dns2 belong to no index and appear once, inside the first group.
  if (rc == 0 && callback)
    callback(r.mode[0], r.ip[0], r.netmask[0], r.gateway[0], r.dns1, r.dns2, r.ipv6_flag[0], r.ipv6[0],
             r.prefix[0], r.ipv6_gateway[0], r.mode[1], r.ip[1], r.netmask[1], r.gateway[1], r.ipv6_flag[1],
             r.ipv6[1], r.prefix[1], r.ipv6_gateway[1]);
  return rc;
}
