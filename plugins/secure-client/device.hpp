#pragma once
// The record of a secure device as a search finds it; sessions keep a copy.
// Addresses are IPv4 in network byte order; texts are terminated.
#include <cstdint>

namespace plugins::secure {

inline constexpr std::uint16_t kDirectlyReachable = 0x0001;

struct sdsc_device {
  std::uint32_t apid = 0;
  std::uint16_t hwid = 0;
  std::uint16_t flags = 0;
  std::uint32_t lan1_reported = 0;
  std::uint32_t lan1 = 0;
  std::uint32_t lan2_reported = 0;
  std::uint32_t lan2 = 0;
  char lan1_ipv6[40] = {};
  char lan2_ipv6[40] = {};
  char lan1_ipv6_copy[40] = {};
  char lan2_ipv6_copy[40] = {};
  char local_ipv6[40] = {};
  std::uint8_t lan1_mac[6] = {};
  std::uint8_t lan2_mac[6] = {};
  std::uint8_t lan_selector = 0;
  std::uint32_t local = 0;
  char model[40] = {};
  char config_protocol[40] = {};
  char product_type[40] = {};
  char api_path[256] = {};
};

}  // namespace plugins::secure
