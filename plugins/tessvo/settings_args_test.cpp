/*
 * Checks the host argument conversions and the time zone offset table without any device.
 * Rejection cases reuse an output that an earlier successful call filled, so they also prove that
 * a failure clears it. The tables of cases carry either a label or the inputs into the failure
 * message.
 */
#include "plugins/tessvo/settings_args.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "plugins/tessvo/settings_time.hpp"

namespace plugins::tessvo {
namespace {

TEST(TessvoSettingsArgs, ConsoleValueOfTheHostsSwitches) {
  struct Case {
    std::int32_t web, secure_web, telnet;
    std::uint32_t value;
  };
  // The rows with 5, -1 and 7 pin down that any non-zero switch counts as set, not just 1.
  const Case cases[] = {{0, 0, 0, 0x00}, {1, 0, 0, 0x01}, {0, 0, 1, 0x02},  {1, 0, 1, 0x03},
                        {1, 1, 0, 0x11}, {0, 0, 5, 0x02}, {-1, 7, 0, 0x11}, {0, 1, 1, 0x12}};
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleValue(c.web, c.secure_web, c.telnet), c.value)
        << c.web << " " << c.secure_web << " " << c.telnet;
  }
}

TEST(TessvoSettingsArgs, SystemLogMasksAndPairs) {
  const std::int32_t first[] = {1, 0};
  const std::int32_t fourth[] = {0, 1};
  const std::int32_t zero[] = {0, 0};
  // Neither value is 1, so this array must contribute no bit even though both entries are
  // non-zero.
  const std::int32_t odd[] = {2, -1};
  std::uint32_t masks[kSystemLogWords];
  {
    const std::int32_t* const arrays[4] = {first, odd, zero, fourth};
    const std::int32_t counts[4] = {2, 2, 2, 2};
    ASSERT_TRUE(SystemLogMasks(arrays, counts, masks));
    // Bit 0 comes from the first array's port 0 and bit 3 from the fourth array's port 1; the
    // arrays between them add nothing.
    EXPECT_EQ(masks[0], 0x1u);
    EXPECT_EQ(masks[1], 0x8u);
  }
  {
    // Shorter arrays set only the ports they cover.
    const std::int32_t* const arrays[4] = {fourth, fourth, nullptr, first};
    // The second array holds a 1 for port 1, but its count of 1 stops before it, so bit 1 stays
    // clear in both masks. The null third array is allowed because its count is 0.
    const std::int32_t counts[4] = {2, 1, 0, 1};
    ASSERT_TRUE(SystemLogMasks(arrays, counts, masks));
    EXPECT_EQ(masks[0], 0x8u);
    EXPECT_EQ(masks[1], 0x1u);
  }
  struct Bad {
    const char* what;
    std::int32_t counts[4];
    bool missing;
  };
  // Each row breaks one condition only, so a failure points to the check that was lost.
  const Bad bad[] = {{"three entries", {3, 2, 2, 2}, false},
                     {"a negative count", {2, -1, 2, 2}, false},
                     {"a missing array", {2, 2, 2, 2}, true}};
  for (const Bad& b : bad) {
    const std::int32_t* const arrays[4] = {first, first, b.missing ? nullptr : first, first};
    EXPECT_FALSE(SystemLogMasks(arrays, b.counts, masks)) << b.what;
    // The masks held 0x8 and 0x1 from the last successful call, so zeros here show that the
    // rejected call cleared them.
    EXPECT_EQ(masks[0] | masks[1], 0u) << b.what;
  }

  // 0x9 is bits 0 and 3 of port 0, and 0x2 is bit 1 of port 1, which gives the pairs listed in
  // wanted.
  const std::uint32_t words[kSystemLogWords] = {0x9, 0x2};
  std::int32_t pairs[4][kSystemLogWords];
  SystemLogPairs(words, pairs);
  const std::int32_t wanted[4][kSystemLogWords] = {{1, 0}, {0, 1}, {0, 0}, {1, 0}};
  for (int b = 0; b < 4; ++b) {
    EXPECT_EQ(pairs[b][0], wanted[b][0]) << b;
    EXPECT_EQ(pairs[b][1], wanted[b][1]) << b;
  }
}

TEST(TessvoSettingsArgs, FilterTablesFromTheHostsTexts) {
  const std::int32_t modes[] = {1, 0};
  const char* addresses[] = {"192.168.1.0", "not an address"};
  const char* netmasks[] = {"255.255.255.0", "0.0.0.0"};
  FilterRules rules;
  ASSERT_TRUE(FilterFromHost(modes, 2, addresses, 2, netmasks, 2, &rules));
  EXPECT_EQ(rules.flags[0], 1);
  EXPECT_EQ(rules.addresses[0], inet_addr("192.168.1.0"));
  EXPECT_EQ(rules.netmasks[0], inet_addr("255.255.255.0"));
  // The standard conversion: all ones for a text it does not take.
  EXPECT_EQ(rules.addresses[1], 0xFFFFFFFFu);
  // Rule 2 lies beyond the counts of 2 and must keep its zero.
  EXPECT_EQ(rules.addresses[2], 0u);
  char text[kFilterTextSize];
  FilterText(rules.addresses[0], text);
  EXPECT_STREQ(text, "192.168.1.0");
  FilterText(0xFFFFFFFFu, text);
  EXPECT_STREQ(text, "255.255.255.255");

  // One entry more than the 16 rules allowed; the modes and texts are otherwise valid, so only the
  // count can cause the rejection.
  std::int32_t many_modes[17] = {};
  const char* many[17];
  for (auto& m : many) m = "10.0.0.1";
  const char* gap[] = {"10.0.0.1", nullptr};
  struct Bad {
    const char* what;
    const std::int32_t* modes;
    const char* const* addresses;
    const char* const* netmasks;
    std::int32_t count;
  };
  const Bad bad[] = {{"17 rules", many_modes, many, many, 17},
                     {"a negative count", modes, addresses, netmasks, -1},
                     {"a missing address", modes, gap, netmasks, 2},
                     {"a missing netmask", modes, addresses, gap, 2},
                     {"no address array", modes, nullptr, netmasks, 2}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(FilterFromHost(b.modes, b.count, b.addresses, b.count, b.netmasks, b.count, &rules))
        << b.what;
    // In the rows with a gap, entry 0 is a valid text parsed before the null at entry 1, so this
    // also checks that partial work is undone.
    EXPECT_EQ(rules.addresses[0], 0u) << b.what;
    EXPECT_EQ(rules.flags[0], 0) << b.what;
  }
}

TEST(TessvoSettingsArgs, TimeZoneOffsetTable) {
  struct Case {
    std::int32_t index, offset;
  };
  // Offsets are in seconds: 19800 is five and a half hours. Index 62, the last valid one, breaks
  // the rising order with -16200, and indices 20 and 21 share offset 0.
  const Case cases[] = {{0, -39600}, {15, -12600}, {20, 0},     {21, 0},
                        {41, 19800}, {52, 34200},  {61, 43200}, {62, -16200}};
  for (const Case& c : cases) {
    // Starts at 1, which no case expects, so a call that wrote nothing would fail even where the
    // offset is 0.
    std::int32_t offset = 1;
    ASSERT_TRUE(TimeZoneOffset(c.index, &offset)) << c.index;
    EXPECT_EQ(offset, c.offset) << c.index;
  }
  // Covers both sides of the valid range, and the 7 must survive because a rejected index leaves
  // the output untouched.
  for (std::int32_t index : {-1, 63, 64, 1 << 30}) {
    std::int32_t offset = 7;
    EXPECT_FALSE(TimeZoneOffset(index, &offset)) << index;
    EXPECT_EQ(offset, 7) << index;
  }
}

}  // namespace
}  // namespace plugins::tessvo
