#include "plugins/ulvat/search.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/ulvat/legacy_reads.hpp"
#include "plugins/ulvat/probe.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {
namespace {

std::vector<std::string> Texts(const std::vector<std::uint32_t>& addresses) {
  std::vector<std::string> out;
  for (auto a : addresses) {
    in_addr x{};
    x.s_addr = a;
    out.push_back(inet_ntoa(x));
  }
  return out;
}

TEST(UlvatRange, Walks) {
  EXPECT_EQ(Texts(RangeAddresses("192.168.1.250", "192.168.2.3")),
            (std::vector<std::string>{"192.168.1.250", "192.168.1.251", "192.168.1.252", "192.168.1.253",
                                      "192.168.1.254", "192.168.1.255", "192.168.2.1", "192.168.2.2",
                                      "192.168.2.3"}));
  EXPECT_EQ(Texts(RangeAddresses("10.0.0.7", "10.0.0.7")), std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(Texts(RangeAddresses("10.0.255.255", "10.1.0.1")), (std::vector<std::string>{"10.0.255.255", "10.1.0.1"}));
  // An end the walk never meets, or none at all, gives nothing or stops.
  EXPECT_TRUE(RangeAddresses("10.0.0.9", "10.0.0.8").empty());
  EXPECT_TRUE(RangeAddresses("", "10.0.0.8").empty());
  EXPECT_TRUE(RangeAddresses("10.0.0.1", "bogus").empty());
  EXPECT_TRUE(RangeAddresses(nullptr, nullptr).empty());
  EXPECT_EQ(RangeAddresses("10.0.0.1", "10.2.0.0").size(), 65536u);
  EXPECT_EQ(RangeAddresses("1.0.0.1", "250.0.0.1").size(), kAddressListLimit);
}

TEST(UlvatRange, ListTexts) {
  EXPECT_EQ(ListAddress("10.0.0.1"), inet_addr("10.0.0.1"));
  EXPECT_EQ(ListAddress("10.0.0"), 0xffffffffu);
  EXPECT_EQ(ListAddress(nullptr), 0xffffffffu);
}

TEST(UlvatSecurityInfo, Lines) {
  const std::uint8_t https[] = {0, 0, 1, 0};
  const std::uint8_t short_part[] = {0xff, 0xff};
  struct Case {
    std::span<const std::uint8_t> binary;
    const char* text;
    std::uint32_t view, encryption, https;
  } cases[] = {
      {https, "SecurityView\tRK4000V1.0\nEncryptionVer\tV1\n", 2, 2, 1},
      {short_part, "SecurityView\tVVRK4180\r\nEncryptionVer\tV2", 3, 0, 0},
      {{}, "SecurityView\tOther", 1, 0, 0},
      {{}, "", 1, 0, 0},
      {{}, "SecurityView RK4000\nnoise\t\t\n", 1, 0, 0},
  };
  for (const auto& c : cases) {
    SecurityInfo info = ParseSecurityInfo(c.binary, c.text);
    EXPECT_EQ(info.view, c.view) << c.text;
    EXPECT_EQ(info.encryption_version, c.encryption) << c.text;
    EXPECT_EQ(info.https_capable, c.https) << c.text;
  }
  std::string unknown;
  ParseSecurityInfo({}, "SecurityView\tVXY200V3", &unknown);
  EXPECT_EQ(unknown, "XY200");
}

TEST(UlvatProbe, RequestNamesRecordedDevices) {
  EXPECT_EQ(ProbeRequest({}), (std::vector<std::uint8_t>{1, 0, 0, 8, 0, 0, 0, 0}));
  secure::sdsc_device d;
  d.apid = 0x80006000;
  d.hwid = 0x1234;
  std::uint8_t mac[6] = {0, 0x90, 0xe8, 1, 2, 3};
  std::memcpy(d.lan1_mac, mac, 6);
  std::vector<secure::sdsc_device> two{d, d};
  auto request = ProbeRequest(two);
  ASSERT_EQ(request.size(), 32u);
  EXPECT_EQ(request[3], 32);
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 8, request.begin() + 20),
            (std::vector<std::uint8_t>{0x00, 0x60, 0x00, 0x80, 0x34, 0x12, 0, 0x90, 0xe8, 1, 2, 3}));
  std::vector<secure::sdsc_device> many(600, d);
  EXPECT_EQ(ProbeRequest(many).size(), 8u + 12 * 512);
}

}  // namespace
}  // namespace plugins::ulvat
