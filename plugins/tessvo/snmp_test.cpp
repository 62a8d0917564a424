/*
 * Checks the length limits of the SNMP text fields without a device, at the longest text accepted
 * and the first one refused. One test works on the raw agent record and its neighbouring bytes,
 * the other on the terminated fields of SnmpAgentG2.
 */
#include "plugins/tessvo/snmp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plugins::tessvo {
namespace {

TEST(TessvoSnmpAgentRecord, TextsFillTheirFieldsAndNoMore) {
  // A filler other than zero makes both the zero padding and a stray write visible.
  std::vector<std::uint8_t> r(agent::kSize, 0xee);
  agent::SetVersion(r.data(), 0x0203);
  EXPECT_EQ(r[agent::kVersion], 0x03);
  EXPECT_EQ(r[agent::kVersion + 1], 0x02);
  EXPECT_EQ(agent::Version(r.data()), 0x0203);

  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {{"short", "public", true},
                        {"empty", "", true},
                        {"64 bytes", std::string(64, 'x'), true},
                        {"65 bytes", std::string(65, 'y'), false}};
  for (const Case& c : cases) {
    // The snapshot is taken for each case, because the record keeps the text of the case before.
    std::vector<std::uint8_t> before = r;
    EXPECT_EQ(agent::SetText(r.data(), agent::kContact, c.text.c_str()), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r, before) << c.what;
      continue;
    }
    EXPECT_EQ(agent::Text(r.data(), agent::kContact), c.text) << c.what;
    // The neighbours are untouched; a full field is read to its end.
    EXPECT_EQ(r[agent::kContact - 1], 0xee) << c.what;
    // Contact starts at 131 and takes 64 bytes, so this is byte 195, the first of the location
    // field.
    EXPECT_EQ(r[agent::kContact + agent::kText], 0xee) << c.what;
  }
  // The field still holds the filler, so an empty result shows that null cleared it.
  EXPECT_TRUE(agent::SetText(r.data(), agent::kUser[0], nullptr));
  EXPECT_EQ(agent::Text(r.data(), agent::kUser[0]), "");
}

TEST(TessvoSnmpAgentG2, HostTextsMustFitTheirFields) {
  const std::string c255(255, 'c'), c256(256, 'c'), n32(32, 'n'), n33(33, 'n'), p16(16, 'p'), p17(17, 'p');
  struct Case {
    const char* what;
    const char *contact, *community, *account, *password;
    bool ok;
  };
  const Case cases[] = {
      {"all at their limits", c255.c_str(), n32.c_str(), n32.c_str(), p16.c_str(), true},
      {"contact of 256", c256.c_str(), "", "", "", false},
      {"community of 33", "", n33.c_str(), "", "", false},
      {"account of 33", "", "", n33.c_str(), "", false},
      {"password of 17", "", "", "", p17.c_str(), false},
      {"missing texts are empty", nullptr, nullptr, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SnmpAgentG2 a;
    // Each text is passed for both fields of its size, so contact also fills location and one
    // password serves twice.
    EXPECT_EQ(
        FillSnmpAgentG2(a, c.contact, c.contact, c.community, c.community, c.account, c.password, c.password),
        c.ok)
        << c.what;
    if (c.ok) {
      EXPECT_EQ(std::string(a.contact), c.contact ? c.contact : "") << c.what;
      EXPECT_EQ(std::string(a.auth_password), c.password ? c.password : "") << c.what;
    }
  }
}

}  // namespace
}  // namespace plugins::tessvo
