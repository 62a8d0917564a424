/*
 * Tests the model look-up on a small table of its own, then checks the built-in table by counts
 * and flag rules instead of by individual products. A change to the product rows normally means
 * new totals here.
 */
#include "plugins/ulvat/models.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace plugins::ulvat {
namespace {

ModelInfo Row(std::uint32_t apid, std::uint16_t hwid, std::uint32_t flags, const char* name) {
  ModelInfo m;
  m.apid = apid;
  m.hwid = hwid;
  m.flags = flags;
  std::snprintf(m.name, sizeof m.name, "%s", name);
  return m;
}

TEST(UlvatModels, FirstMatchingRowAndApidZeroRows) {
  // The second row repeats the first one's key and the last follows an apid 0 row with its hwid,
  // so neither can ever be returned.
  const ModelInfo table[] = {Row(0x10, 1, 0x21, "first"), Row(0x10, 1, 0x81, "shadowed"), Row(0, 2, 0x41, "any"),
                             Row(0x11, 2, 0x1, "after")};
  struct Case {
    std::uint32_t apid;
    std::uint16_t hwid;
    // Apid 0x11 with hwid 2 gives "any" although a later row matches exactly. Apid 0x99 with hwid
    // 1 gives null, because the rows for hwid 1 demand apid 0x10.
    const char* name;
  } cases[] = {{0x10, 1, "first"}, {0x99, 2, "any"}, {0x11, 2, "any"}, {0x10, 3, nullptr}, {0x99, 1, nullptr}};
  for (const auto& c : cases) {
    const ModelInfo* m = FindModel(table, c.apid, c.hwid);
    if (c.name == nullptr) {
      EXPECT_EQ(m, nullptr) << c.apid << "/" << c.hwid;
    } else {
      ASSERT_NE(m, nullptr) << c.apid << "/" << c.hwid;
      EXPECT_STREQ(m->name, c.name);
    }
  }
}

// The shape the rest of the plug-in relies on, whatever the product rows.
TEST(UlvatModels, TableShape) {
  auto table = ModelTable();
  ASSERT_EQ(table.size(), 53u);
  std::set<std::uint32_t> apids;
  int raw = 0, build90 = 0, two_lan = 0, build91 = 0;
  for (const ModelInfo& m : table) {
    apids.insert(m.apid);
    EXPECT_TRUE(m.flags & kFlagImport) << m.name;
    EXPECT_LE(std::strlen(m.name), 39u);
    // Exactly one of the three firmware flags must be set in each row, which is why the totals
    // below, 19, 30 and 4, add up to 53.
    EXPECT_EQ(((m.flags & kFlagRawFirmware) != 0) + ((m.flags & kFlagBuild90) != 0) + ((m.flags & kFlagBuild91) != 0),
              1)
        << m.name;
    raw += (m.flags & kFlagRawFirmware) != 0;
    build90 += (m.flags & kFlagBuild90) != 0;
    build91 += (m.flags & kFlagBuild91) != 0;
    two_lan += (m.flags & kFlagTwoLan) != 0;
  }
  // There are fewer apids than rows, so an apid alone does not identify a model.
  EXPECT_EQ(apids.size(), 27u);
  EXPECT_EQ(raw, 19);
  EXPECT_EQ(build90, 30);
  EXPECT_EQ(build91, 4);
  EXPECT_EQ(two_lan, 14);
  EXPECT_EQ(SecureWizardModels().size(), 3u);
}

TEST(UlvatModels, UnknownModelText) {
  EXPECT_EQ(model_name(0x12345678, 0xfff0), "Unknown model");
  EXPECT_EQ(find_model_flags(0x12345678, 0xfff0), -1);
  const ModelInfo& first = ModelTable()[0];
  EXPECT_EQ(model_name(first.apid, first.hwid), first.name);
}

}  // namespace
}  // namespace plugins::ulvat
