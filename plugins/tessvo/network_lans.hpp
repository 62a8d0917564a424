#pragma once
// The IP settings of both LANs, IPv4 and IPv6: one LAN's changed (then
// saved), both read. Results are 0 or -1.
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Entry 0 is the first LAN, entry 1 the second. IPv4 texts hold at most 15
// characters, IPv6 texts at most 40.
struct two_lan_network_record {
  std::int32_t lan;
  char ip[2][16];
  char netmask[2][16];
  char gateway[2][16];
  char dns1[16];
  char dns2[16];
  std::int32_t mode[2];
  char ipv6[2][41];
  char ipv6_gateway[2][41];
  std::int32_t ipv6_prefix[2];
  std::int32_t ipv6_flag[2];
};

// The values of one LAN as the host gives them.
struct LanSettings {
  std::int32_t lan = 0;  // 1 names the first LAN, anything else the second
  std::int32_t mode = 0;
  const char* ip = nullptr;
  const char* netmask = nullptr;
  const char* gateway = nullptr;
  const char* dns1 = nullptr;
  const char* dns2 = nullptr;
  std::int32_t ipv6_flag = 0;
  const char* ipv6 = nullptr;
  std::int32_t ipv6_prefix = 0;
  const char* ipv6_gateway = nullptr;
};

// The zeroed record with the named entry and the DNS texts filled; false
// when a text is missing, an IPv4 text has 16 or more characters or an IPv6
// text 40 or more (checked in the host's argument order).
bool MakeTwoLanRecord(const LanSettings& settings, two_lan_network_record* record);

// Legacy devices take entry 0 and have no second LAN to set; secure devices
// take the entry of the record's LAN index onto the settings they hold.
int set_network(const DeviceKey& key, const char* user, const char* password,
                const two_lan_network_record& record);
int get_network_KELD(const DeviceKey& key, const char* user, const char* password,
                     two_lan_network_record* record);

}  // namespace plugins::tessvo
