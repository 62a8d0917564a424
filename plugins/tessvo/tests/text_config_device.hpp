#pragma once
// A password-login (level 2) stand-in whose reads make a text configuration
// file that imports again, for the tests and the benchmark.
#include <cstdint>
#include <cstdio>

#include "plugins/tessvo/tests/devices.hpp"

namespace plugins::tessvo {

inline plugins::testing::LegacyDevice TextConfigDevice(const char* address, std::uint8_t id,
                                                       const char* password) {
  auto d = TableDevice(address, Row(2), id, 0x02000000, 0, 0, 7);
  d.password = password;
  d.user = "admin";
  // The reads the file needs beyond a refresh's, where the stand-in's echo
  // of the request (the port number) is no value the file takes: the clock
  // (2024-03-01 08:05:09 in 16-bit words, years from 1900, months from 0),
  // the address, every port at 9600 baud, 8N1, with items 50 and 52 off, in
  // mode 0 with option 2's first value 0x13. Per-port records follow the
  // echoed port.
  d.udp_body[26] = {124, 0, 2, 0, 5, 0, 1, 0, 8, 0, 5, 0, 9, 0, 0, 0};
  d.udp_body[33] = {};
  unsigned b[4] = {};
  std::sscanf(address, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
  for (unsigned x : b) d.udp_body[33].push_back(static_cast<std::uint8_t>(x));
  d.udp_body[49] = {0, 0, 0, 0, 0x80, 0x25, 0, 0, 0x03, 0};
  d.udp_body[50] = {0, 0, 0, 0};
  d.udp_body[52] = {0, 0, 0, 0};
  d.udp_body[65] = {0, 0, 0, 0};
  d.udp_body[77] = {0, 0, 0, 0, 0x13, 0, 0, 0, 0, 0, 0};
  return d;
}

}  // namespace plugins::tessvo
