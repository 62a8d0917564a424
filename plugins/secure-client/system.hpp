#pragma once
// Clock, time zone and time server; name and description; the list of
// addresses allowed to manage the device; restart.
#include <cstdint>

namespace plugins::secure {

struct sdsc_time_zone {
  char name[33];
  char id[33];
  char offset[33];
};

struct sdsc_time_setting {
  char datetime[41];
  sdsc_time_zone zones[64];
  std::int32_t zone_index;
  char zone_id[33];
  std::uint8_t dst_enable;
  char server[257];
  std::int32_t interval;
  std::uint8_t server_active;
  char server_status[41];
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_time_setting_param {
  char datetime[41];
  std::int32_t zone_index;
  char zone_id[34];
  char server[257];
  std::int32_t interval;
  std::uint8_t active;
};

struct sdsc_general_setting {
  char name[129];
  char description[129];
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_ipv4_rule {
  std::int32_t id;
  std::int32_t enabled;
  char address[41];
  char netmask[41];
};

struct sdsc_ipv6_rule {
  std::int32_t id;
  std::int32_t enabled;
  char address[82];
  std::int32_t prefix_length;
};

struct sdsc_accessible_ip {
  std::int32_t max_rule_count;
  std::int32_t enabled;
  sdsc_ipv4_rule ipv4[16];
  sdsc_ipv6_rule ipv6[16];
  std::int32_t error_code;
  char error_message[257];
};

// The write form of the list: the enable value and 32 IPv4 rows, each
// written when its id (the 1-based row number) is not 0.
struct sdsc_accessible_ip_rows {
  std::int32_t enabled;
  sdsc_ipv4_rule ipv4[32];
};

struct sdsc_restart_result {
  char response[257];
  std::int32_t error_code;
  char error_message[257];
  char redirect_address[41];
  std::int32_t estimated_restart_time;
};

int sdsc_GetTimeSetting(int session, sdsc_time_setting* setting);
int sdsc_SetTimeSetting(int session, const sdsc_time_setting_param* param, sdsc_time_setting* setting);
int sdsc_GetGeneralSetting(int session, sdsc_general_setting* setting);
int sdsc_SetGeneralSetting(int session, const sdsc_general_setting* input, sdsc_general_setting* setting);
int sdsc_GetAccessibleIP(int session, sdsc_accessible_ip* list);
// The versioned form replaces its lists: DELETE, then POST.
int sdsc_SetAccessibleIP(int session, const sdsc_accessible_ip* input, sdsc_accessible_ip* list);
// The same with 32 IPv4 rows and no IPv6 rows; the reply as above (16 rows).
int sdsc_SetAccessibleIP(int session, const sdsc_accessible_ip_rows* input, sdsc_accessible_ip* list);
int sdsc_RestartDevice(int session, sdsc_restart_result* result);

}  // namespace plugins::secure
