/*
 * Pins the address list of a search range, the reading of one address text and the parsing of a
 * device's security data. The range tests turn the network-order addresses back into dotted text
 * with Texts, so an expected walk can be read as written. The security test runs a table of binary
 * parts and text lines through ParseSecurityInfo and compares the three values it derives.
 */
#include "plugins/ulvat/search.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/ulvat/legacy_reads.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {
namespace {

std::vector<std::string> Texts(const std::vector<std::uint32_t>& addresses) {
  std::vector<std::string> out;
  for (auto a : addresses) {
    in_addr x{};
    x.s_addr = a;
    // inet_ntoa reuses one buffer, so the text is copied into the list before the next call
    // overwrites it.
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
  // This range has 2 * 256 * 255 = 130560 addresses whose last octet is not 0, so the list limit
  // ends the walk first.
  EXPECT_EQ(RangeAddresses("10.0.0.1", "10.2.0.0").size(), 65536u);
  EXPECT_EQ(RangeAddresses("1.0.0.1", "250.0.0.1").size(), kAddressListLimit);
}

TEST(UlvatRange, ListTexts) {
  EXPECT_EQ(ListAddress("10.0.0.1"), inet_addr("10.0.0.1"));
  // inet_addr would take three parts as an address; ListAddress must refuse them with the all-ones
  // value.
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
  // The name must follow a tab: with a space the view falls back to 1.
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

}  // namespace
}  // namespace plugins::ulvat
