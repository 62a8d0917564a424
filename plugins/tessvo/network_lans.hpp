#pragma once
// Both LANs of a device, IPv4 and IPv6: a chosen LAN changed (legacy devices:
// always the first, then saved and restarted) and both read. A change is
// written into the plug-in's lists like the first LAN's change. Results are
// 0 or -1.
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Entry 0 is the first LAN, entry 1 the second.
struct network_lans_record {
  std::int32_t lan;
  char ip[2][16];
  char netmask[2][16];
  char gateway[2][16];
  char dns1[16];
  char dns2[16];
  std::int32_t mode[2];
  char ipv6[2][41];
  char ipv6_gateway[2][41];
  std::int32_t prefix[2];
  std::int32_t ipv6_flag[2];
};

// The record of the host's values for one LAN: entry 0 when `lan` is 1,
// entry 1 for any other value. False (and the record of no use) when an
// IPv4 text has 16 or more characters or an IPv6 text 40 or more, checked
// in argument order, or a text is missing.
bool MakeNetworkLansRecord(std::int32_t lan, std::int32_t mode, const char* ip, const char* netmask,
                           const char* gateway, const char* dns1, const char* dns2, std::int32_t ipv6_flag,
                           const char* ipv6, std::int32_t prefix, const char* ipv6_gateway,
                           network_lans_record* record);

int set_network(const DeviceKey& key, const char* user, const char* password,
                const network_lans_record& record);
int get_network_KELD(const DeviceKey& key, const char* user, const char* password,
                     network_lans_record* record);

}  // namespace plugins::tessvo
