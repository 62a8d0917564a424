/*
 * Checks the cron schedule from outside, through Parse and Next alone. Two tables drive it: one
 * pairs an expression and a starting time with the expected next firing, the other pairs a faulty
 * expression with its exact error text. The fixture sets the process to UTC before the first case,
 * since the schedule reads its fields in local time.
 */
#include "hub/zorv/device/manager/job/cron.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::device::job {
namespace {

using Time = CronSchedule::Time;

class CronTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fields are read in local time; the cases are written in UTC.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The parsed time is dereferenced unchecked, so the texts in the tables must be valid times.
  static Time At(const std::string& text) { return *schema::ParseTime(text); }
  // Folds the three possible outcomes into one text: a parse error, "none" when nothing matches,
  // or the formatted time. A case that fails to parse therefore shows its reason in the
  // comparison.
  static std::string Next(const std::string& expr, const std::string& from) {
    auto s = CronSchedule::Parse(expr);
    if (!s) return "error: " + s.error();
    auto next = s->Next(At(from));
    return next ? schema::FormatTime(*next) : "none";
  }
};

// Several rows sit on a boundary: a start that itself matches must not be returned, "5/20" at
// second 45 wraps to second 5 of the next minute, and the 31st skips April, which has 30 days. The
// "@every" rows show that fractions are dropped from both the start and the interval.
TEST_F(CronTest, NextFiringOfFieldsAndDescriptors) {
  struct Case {
    std::string expr, from, next;
  };
  for (const auto& c : std::vector<Case>{
           {"* * * * * *", "2024-01-31T23:59:59.5Z", "2024-02-01T00:00:00Z"},
           {"*/10 * * * * *", "2024-05-01T10:00:00Z", "2024-05-01T10:00:10Z"},
           {"*/10 * * * * *", "2024-05-01T10:00:07Z", "2024-05-01T10:00:10Z"},
           {"0 30 9 * * MON-FRI", "2024-05-03T09:30:00Z", "2024-05-06T09:30:00Z"},  // Friday to Monday
           {"0 0 12 1,15 * ?", "2024-05-02T00:00:00Z", "2024-05-15T12:00:00Z"},
           {"5/20 * * * * *", "2024-05-01T10:00:45Z", "2024-05-01T10:01:05Z"},
           {"0 0 0 29 feb *", "2023-03-01T00:00:00Z", "2024-02-29T00:00:00Z"},
           {"0 0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},
           // Day of month and day of week both restricted: either one.
           {"0 0 0 13 * 5", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
           {"0 0 0 13 * 5", "2024-09-07T00:00:00Z", "2024-09-13T00:00:00Z"},
           // One of them is *: both.
           {"0 0 0 13 * *", "2024-09-01T00:00:00Z", "2024-09-13T00:00:00Z"},
           {"0 0 0 * * 0", "2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z"},
           {"0 0 0 30 2 *", "2024-01-01T00:00:00Z", "none"},
           {"@hourly", "2024-05-01T10:20:30Z", "2024-05-01T11:00:00Z"},
           {"@daily", "2024-05-01T10:20:30Z", "2024-05-02T00:00:00Z"},
           {"@midnight", "2024-05-01T10:20:30Z", "2024-05-02T00:00:00Z"},
           {"@weekly", "2024-05-01T10:20:30Z", "2024-05-05T00:00:00Z"},
           {"@monthly", "2024-05-01T10:20:30Z", "2024-06-01T00:00:00Z"},
           {"@yearly", "2024-05-01T10:20:30Z", "2025-01-01T00:00:00Z"},
           {"@annually", "2024-05-01T10:20:30Z", "2025-01-01T00:00:00Z"},
           {"@every 90s", "2024-05-01T10:20:30.75Z", "2024-05-01T10:22:00Z"},
           {"@every 1h30m", "2024-05-01T10:20:30Z", "2024-05-01T11:50:30Z"},
           {"@every 1.5s", "2024-05-01T10:20:30Z", "2024-05-01T10:20:31Z"},
           {"@every 100ms", "2024-05-01T10:20:30Z", "2024-05-01T10:20:31Z"},
       }) {
    EXPECT_EQ(Next(c.expr, c.from), c.next) << c.expr << " from " << c.from;
  }
}

// The texts are compared whole, so rewording a message in the parser means changing its row here.
// The row of 300 stars is refused for its length, before its content is looked at.
TEST_F(CronTest, ExpressionsThatDoNotParse) {
  struct Case {
    std::string expr, error;
  };
  for (const auto& c : std::vector<Case>{
           {"", "empty cron expression"},
           {"* * * * *", "expected exactly 6 fields, found 5: * * * * *"},
           {"60 * * * * *", "end of range (60) above maximum (59): 60"},
           {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
           {"* * 5-2 * * *", "beginning of range (5) beyond end of range (2): 5-2"},
           {"*/0 * * * * *", "step of range should be a positive number: */0"},
           {"1/2/3 * * * * *", "too many slashes: 1/2/3"},
           {"x * * * * *", "failed to parse int from x"},
           {"* * * * JANUARY *", "failed to parse int from JANUARY"},
           {"* * * * * 7", "end of range (7) above maximum (6): 7"},
           {"@often", "unrecognized descriptor: @often"},
           {"@every", "failed to parse duration @every"},
           {"@every 5", "failed to parse duration @every 5: missing unit in duration 5"},
           {"@every 5d", "failed to parse duration @every 5d: unknown unit d in duration 5d"},
           {std::string(300, '*'), "cron expression too long"},
       }) {
    auto s = CronSchedule::Parse(c.expr);
    // Has to be an ASSERT: reading error() from a schedule that did parse would be undefined.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error(), c.error) << c.expr;
  }
  // Leading, trailing and repeated blanks are accepted, as are names in mixed case inside a list.
  EXPECT_TRUE(CronSchedule::Parse(" 0  0 12 * jan,Jul sun "));
}

}  // namespace
}  // namespace hub::device::job
