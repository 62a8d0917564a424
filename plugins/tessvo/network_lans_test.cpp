/*
 * Checks the record builder with a table of cases: which entry a LAN number selects, and which
 * text lengths are accepted.
 */
#include "plugins/tessvo/network_lans.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plugins::tessvo {
namespace {

TEST(TessvoNetworkLans, RecordTakesTheNamedLanAndRefusesTextsThatDoNotFit) {
  const std::string ip15 = "100.100.100.100";
  // The longest IPv6 text accepted. It is no real address, which is enough because only the length
  // is checked.
  const std::string ipv6_39(39, '1');
  struct Case {
    const char* what;
    int lan;
    const char* ip;
    const char* ipv6;
    bool ok;
    int entry;
  };
  const Case cases[] = {
      {"LAN 1 is the first entry", 1, "10.0.0.1", "fd00::1", true, 0},
      {"LAN 2 is the second", 2, "10.0.0.1", "fd00::1", true, 1},
      {"any other value too", 0, "10.0.0.1", "", true, 1},
      {"15 characters fit", 1, ip15.c_str(), ipv6_39.c_str(), true, 0},
      {"16 do not", 1, "100.100.100.1000", "", false, 0},
      {"an IPv6 text of 40", 1, "10.0.0.1", "fd00:0000:0000:0000:0000:0000:0000:00001", false, 0},
      {"a missing text", 1, nullptr, "", false, 0},
  };
  for (const Case& c : cases) {
    // Left uninitialised, so the checks of the untouched entry at the end hold only if the builder
    // clears the record itself.
    network_lans_record r;
    ASSERT_EQ(MakeNetworkLansRecord(c.lan, 2, c.ip, "255.255.0.0", "10.0.0.254", "10.0.0.53", "", 1, c.ipv6,
                                    64, "fd00::fe", &r),
              c.ok)
        << c.what;
    // A refused record may be half filled, so its contents are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.lan, c.entry) << c.what;
    EXPECT_EQ(std::string(r.ip[c.entry]), c.ip) << c.what;
    EXPECT_EQ(std::string(r.ipv6[c.entry]), c.ipv6) << c.what;
    EXPECT_EQ(r.mode[c.entry], 2) << c.what;
    EXPECT_EQ(r.prefix[c.entry], 64) << c.what;
    EXPECT_EQ(std::string(r.dns1), "10.0.0.53") << c.what;
    // The other entry stays empty.
    EXPECT_EQ(std::string(r.ip[1 - c.entry]), "") << c.what;
    // With two entries, 1 - entry is the other one: 0 gives 1 and 1 gives 0.
    EXPECT_EQ(r.mode[1 - c.entry], 0) << c.what;
  }
}

}  // namespace
}  // namespace plugins::tessvo
