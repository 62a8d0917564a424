#include "plugins/tessvo/device_utilities.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace plugins::tessvo {
namespace {

TEST(TessvoDateTime, TextsBecomeTheDevicesTimeRecord) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> fields;
  };
  const Case cases[] = {
      {"2024/3/1 8:05:09", {124, 2, 5, 1, 8, 5, 9, 0}},        // a Friday
      {"2000/1/1 0:00:00", {100, 0, 6, 1, 0, 0, 0, 0}},        // a Saturday
      {"2024/2/29 23:59:59", {124, 1, 4, 29, 23, 59, 59, 0}},  // a Thursday
      {"1900/1/1 12:00:00", {0, 0, 1, 1, 12, 0, 0, 0}},        // a Monday
      {"2023/12/31 1:2:3", {123, 11, 0, 31, 1, 2, 3, 0}},      // a Sunday
  };
  for (const Case& c : cases) {
    TimeRecord record;
    ASSERT_TRUE(ParseDateTime(c.text, &record)) << c.text;
    EXPECT_EQ(std::vector<std::uint16_t>(record.fields, record.fields + 8), c.fields) << c.text;
  }
}

TEST(TessvoDateTime, IncompleteOrImpossibleTextsAreRefused) {
  const char* texts[] = {
      "2024/3/1",            // no blank
      "2024/3/1 8:05",       // no second
      "2024/3 8:05:09",      // no day
      "2024/3/1 8:05:09:1",  // a fourth time component
      "2024//1 8:05:09",     // an empty month
      "2024/3/x 8:05:09",    // not a number
      "2024/+3/1 8:05:09",   // a sign
      "2024/13/1 8:05:09",   // month 13
      "2024/0/1 8:05:09",    // month 0
      "2023/2/29 8:05:09",   // no leap year
      "2024/4/31 8:05:09",   // April has 30 days
      "1899/12/31 8:05:09",  // before the record's first year
      "2024/3/1 24:00:00",   // hour 24
      "2024/3/1 8:60:00",    // minute 60
      "2024/3/1 8:05:60",    // second 60
      "2024/3/1  8:05:09",   // two blanks
      "",
  };
  for (const char* text : texts) {
    TimeRecord record;
    EXPECT_FALSE(ParseDateTime(text, &record)) << text;
  }
  TimeRecord record;
  EXPECT_FALSE(ParseDateTime(nullptr, &record));
}

TEST(TessvoDateTime, DayOfWeekOverCenturyYears) {
  EXPECT_EQ(DayOfWeek(1900, 3, 1), 4);   // 1900 was no leap year: a Thursday
  EXPECT_EQ(DayOfWeek(2000, 2, 29), 2);  // a Tuesday
  EXPECT_EQ(DayOfWeek(2100, 3, 1), 1);   // a Monday
}

}  // namespace
}  // namespace plugins::tessvo
