#pragma once
// The first LAN's IPv4 settings of a device: changed (then saved and
// restarted) and read. A change is written into the plug-in's lists, so the
// next record and the next lookup use the new address. Results are 0 or -1.
#include <cstdint>
#include <string>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Texts of at most 15 characters; the addressing mode.
struct network_record {
  char ip[16];
  char netmask[16];
  char gateway[16];
  char dns1[16];
  char dns2[16];
  std::int32_t mode;
};
static_assert(sizeof(network_record) == 84);

// The record of the five address texts; false when one has 16 or more
// characters (or is missing).
bool MakeNetworkRecord(std::int32_t mode, const char* ip, const char* netmask, const char* gateway,
                       const char* dns1, const char* dns2, network_record* record);
// "IP:%s:Netmask:%s:Gateway:%s:Dns1:%s:Dns2:%s:flag:%d::".
std::string NetworkText(const network_record& record);

int modify_network(const DeviceKey& key, const char* user, const char* password, const network_record& record,
                   int timeout_ms);
int get_network_config(const DeviceKey& key, const char* user, const char* password, network_record* record);

// The static neighbour entry and host route that make a listed legacy
// device reachable outside any operation, for every summary of the key; 0,
// or -1 when a refresh fails. Removal takes both away again.
int set_arp_route_table(const DeviceKey& key);
int delete_arp_table(const DeviceKey& key);

}  // namespace plugins::tessvo
