#pragma once
// IP configuration of a secure device: LAN mode, IPv4 of up to two LANs,
// IPv6 and two DNS servers, in the names of either API form.
#include <cstdint>

namespace plugins::secure {

struct sdsc_ipv4_entry {
  std::int32_t option;
  char address[41];
  char netmask[41];
  char gateway[41];
};

struct sdsc_ipv6_entry {
  std::int32_t option;
  char address[41];
  char gateway[41];
  std::int32_t prefix;
};

struct sdsc_network_setting {
  std::int32_t lan_mode;
  std::int32_t ip_version;
  std::int32_t ip_version_lan2;
  sdsc_ipv4_entry ipv4[2];
  sdsc_ipv6_entry ipv6[2];
  char dns[2][256];
  std::int32_t error_code;
  char error_message[257];
};

int sdsc_GetNetworkSetting(int session, sdsc_network_setting* setting);
// PATCH in the empty-path form, PUT (the whole setting) in the versioned one.
int sdsc_SetNetworkSetting(int session, const sdsc_network_setting* input, sdsc_network_setting* setting);

// The request body of the set for a device of the given form (tests).
bool sdsc_NetworkBody(const sdsc_network_setting& input, bool versioned, char* body, std::size_t size);

}  // namespace plugins::secure
