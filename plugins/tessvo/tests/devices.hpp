#pragma once
// Stand-in legacy devices of the plug-in's model table, for the tests and
// the benchmark.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/tessvo/lists.hpp"
#include "plugins/testing/legacy_device_sim.hpp"

namespace plugins::tessvo {

// The first model-table row of a security class.
inline const model_info& Row(std::uint32_t security_class) {
  for (const auto& m : Models()) {
    if (m.security_class == security_class) return m;
  }
  return Models()[0];
}

// A legacy device of a model-table row, with the reads of a refresh laid
// out: kernel information, build date, netmask, gateway, DNS, name, SNMP.
inline plugins::testing::LegacyDevice TableDevice(const char* address, const model_info& model, std::uint8_t id,
                                                  std::uint32_t version, std::uint16_t flags,
                                                  std::uint32_t build, std::uint32_t serial) {
  plugins::testing::LegacyDevice d;
  d.address = address;
  d.apid = model.apid;
  d.hwid = model.hwid;
  d.mac1 = {0x00, 0x11, 0x22, 0xaa, 0xbb, id};
  auto le32 = [](std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (8 * i));
  };
  std::vector<std::uint8_t> kernel(16, 0);
  le32(kernel, 0, version);
  le32(kernel, 8, serial);
  kernel[12] = static_cast<std::uint8_t>(flags);
  kernel[13] = static_cast<std::uint8_t>(flags >> 8);
  d.udp_body[22] = kernel;
  std::vector<std::uint8_t> date(4, 0);
  le32(date, 0, build);
  d.udp_body[4] = date;
  d.udp_body[34] = {255, 255, 255, 0};
  d.udp_body[35] = {10, 77, 0, 254};
  d.udp_body[39] = {10, 77, 0, 53, 0, 0, 0, 0};
  std::vector<std::uint8_t> name(40, 0);
  std::string n = std::string("dev-") + std::to_string(id);
  std::copy(n.begin(), n.end(), name.begin());
  d.udp_body[16] = name;
  std::vector<std::uint8_t> snmp(164, 0);
  std::string location = "hall-" + std::to_string(id);
  std::copy(location.begin(), location.end(), snmp.begin() + 44);
  d.udp_body[40] = snmp;
  return d;
}

}  // namespace plugins::tessvo
