#pragma once

// Cron schedules of device jobs: six fields with a leading seconds field
// ("second minute hour day-of-month month day-of-week"), or a descriptor
// (@yearly, @annually, @monthly, @weekly, @daily, @midnight, @hourly,
// "@every <duration>").
//
// A field is "*" or "?" (every value), or a comma-separated list of values
// and ranges "a-b", each optionally stepped ("*/15", "10-40/5", "5/10" =
// from 5 to the field's end in steps of 10). Months may be written JAN-DEC
// and days of the week SUN-SAT (0 is Sunday), in any case. When both
// day-of-month and day-of-week are restricted, a day matching either runs;
// when one of them is "*" or "?", both must match.
//
// Fields are read in the local time of the process. "@every" takes a
// duration such as "90s", "1h30m" or "1.5h" (units ns, us, ms, s, m, h),
// counted from each firing and never shorter than one second.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace hub::device::job {

class CronSchedule {
 public:
  using Time = std::chrono::system_clock::time_point;

  // The schedule of an expression, or the reason it does not parse.
  static std::expected<CronSchedule, std::string> Parse(std::string_view expression);

  // The first firing strictly after `t`, on a whole second; none when no
  // time in the next five years matches (for example the 30th of February).
  std::optional<Time> Next(Time t) const;

 private:
  uint64_t seconds_ = 0;  // bit n: value n matches
  uint64_t minutes_ = 0;
  uint64_t hours_ = 0;
  uint64_t days_ = 0;
  uint64_t months_ = 0;
  uint64_t weekdays_ = 0;
  bool anyDay_ = false;            // day-of-month written as * or ?
  bool anyWeekday_ = false;        // day-of-week written as * or ?
  std::chrono::seconds every_{0};  // set for "@every"
};

}  // namespace hub::device::job
