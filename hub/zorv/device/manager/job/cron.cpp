/*
 * Turns a cron expression into one bit set per field and searches local calendar time for the next
 * moment that all of them allow. Parsing narrows from the whole text to fields, comma-separated
 * parts and ranges, and the first error found ends it. The search steps a broken-down local time
 * forward, from the month down to the second, and converts back to a time point only on a full
 * match. "@every" uses neither the sets nor the search: it stores an interval that Next adds. Next
 * leaves the schedule unchanged, so a caller obtains later firings by passing each result back in.
 */
#include "hub/zorv/device/manager/job/cron.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

namespace hub::device::job {

namespace {

// Longest expression accepted; real ones are a few dozen characters.
constexpr size_t kMaxExpression = 256;

// Both limits are inclusive and serve as bit positions in a uint64_t, so max has to stay below 64.
struct Bounds {
  int min;
  int max;
  const std::array<std::string_view, 12>* names = nullptr;  // names[i] is min + i
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The array type is shared with the months, so the last five entries are empty. Value skips them,
// because an empty text would otherwise equal the first of them and read as 7.
constexpr std::array<std::string_view, 12> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const Bounds kSeconds{0, 59};
const Bounds kMinutes{0, 59};
const Bounds kHours{0, 23};
const Bounds kDays{1, 31};
const Bounds kMonths{1, 12, &kMonthNames};
const Bounds kWeekdays{0, 6, &kDayNames};

// Keeps empty pieces: "1,,2" gives three, and the empty one is refused later by Number. The result
// has at least one piece, so callers may read element 0 unchecked.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Runs of whitespace count as one separator, and leading or trailing whitespace adds no field.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The casts are needed because toupper is undefined for negative arguments, and a plain char may
// be negative for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::expected<int, std::string> Number(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return std::unexpected("failed to parse int from " + std::string(text));
  }
  return v;
}

// A name gives its index plus the minimum: "feb" is at index 1 and months begin at 1, so it reads
// as 2. Limits are not checked here; Range does that once both ends are known.
std::expected<int, std::string> Value(std::string_view text, const Bounds& b) {
  if (b.names != nullptr) {
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && EqualFold(text, (*b.names)[i])) return b.min + static_cast<int>(i);
    }
  }
  return Number(text);
}

// One comma-separated part: sets its bits; `star` tells whether it was "*"
// or "?" without a step.
std::expected<void, std::string> Range(std::string_view expr, const Bounds& b, uint64_t& bits, bool& star) {
  auto rangeAndStep = Split(expr, '/');
  if (rangeAndStep.size() > 2) return std::unexpected("too many slashes: " + std::string(expr));
  auto lowAndHigh = Split(rangeAndStep[0], '-');
  if (lowAndHigh.size() > 2) return std::unexpected("too many hyphens: " + std::string(expr));
  int start = 0;
  int end = 0;
  bool isStar = false;
  if (lowAndHigh[0] == "*" || lowAndHigh[0] == "?") {
    if (lowAndHigh.size() != 1) return std::unexpected("a range cannot start with *: " + std::string(expr));
    start = b.min;
    end = b.max;
    isStar = true;
  } else {
    auto low = Value(lowAndHigh[0], b);
    if (!low) return std::unexpected(low.error());
    // A single value is a range of one, unless a step below extends it.
    start = end = *low;
    if (lowAndHigh.size() == 2) {
      auto high = Value(lowAndHigh[1], b);
      if (!high) return std::unexpected(high.error());
      end = *high;
    }
  }
  int step = 1;
  if (rangeAndStep.size() == 2) {
    auto s = Number(rangeAndStep[1]);
    if (!s) return std::unexpected(s.error());
    // A step of 0 would keep the loop below from ever ending.
    if (*s <= 0) return std::unexpected("step of range should be a positive number: " + std::string(expr));
    step = *s;
    if (!isStar && lowAndHigh.size() == 1) end = b.max;  // "5/10": from 5 to the end
  }
  // The limits are checked before bits are set, because shifting a 64-bit value by 64 or more is
  // undefined.
  if (start < b.min) {
    return std::unexpected("beginning of range (" + std::to_string(start) + ") below minimum (" +
                           std::to_string(b.min) + "): " + std::string(expr));
  }
  if (end > b.max) {
    return std::unexpected("end of range (" + std::to_string(end) + ") above maximum (" +
                           std::to_string(b.max) + "): " + std::string(expr));
  }
  if (start > end) {
    return std::unexpected("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                           std::to_string(end) + "): " + std::string(expr));
  }
  // The end is inclusive. For seconds, "5/20" has start 5, end 59 and step 20, so it sets bits 5,
  // 25 and 45.
  for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  if (isStar && step == 1) star = true;
  return {};
}

// The parts are combined by OR into the same bits, so overlaps and duplicates do no harm: "1,1-3"
// gives 1, 2 and 3. One star among the parts is enough to set `star`.
std::expected<uint64_t, std::string> Field(std::string_view text, const Bounds& b, bool* star = nullptr) {
  uint64_t bits = 0;
  bool anyStar = false;
  for (auto part : Split(text, ',')) {
    if (auto done = Range(part, b, bits, anyStar); !done) return std::unexpected(done.error());
  }
  if (star != nullptr) *star = anyStar;
  return bits;
}

// A duration in Go's notation ("1h30m", "1.5s", "500ms"), in nanoseconds.
std::expected<std::chrono::nanoseconds, std::string> Duration(std::string_view text) {
  const std::string invalid = "invalid duration " + std::string(text);
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::unexpected(invalid);
  long double total = 0;
  size_t i = 0;
  // Each round reads one number with its unit and adds it up: "1h30m" adds 3600e9 and then 30 *
  // 60e9, giving 5400e9 nanoseconds.
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    long double value = 0;
    for (size_t k = start; k < i; ++k) value = value * 10 + (text[k] - '0');
    bool digits = i > start;
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      size_t fracStart = i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      // Digits on one side of the point are enough, so ".5s" and "5.s" are both read, but "."
      // alone is not.
      digits = digits || i > fracStart;
    }
    if (!digits) return std::unexpected(invalid);
    size_t unitStart = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    long double ns = 0;
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      ns = 1e3L;
    } else if (unit == "ms") {
      ns = 1e6L;
    } else if (unit == "s") {
      ns = 1e9L;
    } else if (unit == "m") {
      ns = 60e9L;
    } else if (unit == "h") {
      ns = 3600e9L;
    } else {
      return std::unexpected(unit.empty()
                                 ? "missing unit in duration " + std::string(text)
                                 : "unknown unit " + std::string(unit) + " in duration " + std::string(text));
    }
    total += value * ns;
    // Tested in every round, so that the total still fits int64_t at the cast below; converting a
    // larger value would be undefined.
    if (total > 9.2e18L) return std::unexpected(invalid);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// Local civil time, to the second.
struct Civil {
  int year, month, day, hour, minute, second;  // month 1-12
};

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}
// 0 = Sunday.
int Weekday(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
  // negative years.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = static_cast<long>(era) * 146097 + doe - 719468;  // days since 1970-01-01, a Thursday
  // Day 0 is a Thursday, hence + 4; the + 7 lifts the negative remainders of days before 1970. For
  // 1 January 1970, y is 1969, era 4, yoe 369 and doe 135080, so days is 0 and the result 4.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

// Each of these steps sets the smaller units to their lowest value and carries into the next
// larger one. Without the reset, the search would skip matches early in the new month, day, hour
// or minute.
void NextMonth(Civil& c) {
  c.day = 1;
  c.hour = c.minute = c.second = 0;
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}
void NextDay(Civil& c) {
  c.hour = c.minute = c.second = 0;
  if (++c.day > DaysIn(c.year, c.month)) NextMonth(c);
}
void NextHour(Civil& c) {
  c.minute = c.second = 0;
  if (++c.hour > 23) NextDay(c);
}
void NextMinute(Civil& c) {
  c.second = 0;
  if (++c.minute > 59) NextHour(c);
}
void NextSecond(Civil& c) {
  if (++c.second > 59) NextMinute(c);
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1u; }

}  // namespace

// Descriptors other than "@every" are replaced by their six-field form and parsed again. The
// length is checked first, which bounds both the work and the error texts that quote the
// expression.
std::expected<CronSchedule, std::string> CronSchedule::Parse(std::string_view expression) {
  if (expression.size() > kMaxExpression) return std::unexpected(std::string("cron expression too long"));
  auto fields = Fields(expression);
  if (fields.empty()) return std::unexpected(std::string("empty cron expression"));
  CronSchedule s;
  if (fields[0].starts_with('@')) {
    std::string_view d = fields[0];
    const char* standard = nullptr;
    if (d == "@yearly" || d == "@annually") {
      standard = "0 0 0 1 1 *";
    } else if (d == "@monthly") {
      standard = "0 0 0 1 * *";
    } else if (d == "@weekly") {
      standard = "0 0 0 * * 0";
    } else if (d == "@daily" || d == "@midnight") {
      standard = "0 0 0 * * *";
    } else if (d == "@hourly") {
      standard = "0 0 * * * *";
    } else if (d == "@every") {
      if (fields.size() != 2) return std::unexpected("failed to parse duration " + std::string(expression));
      auto every = Duration(fields[1]);
      if (!every)
        return std::unexpected("failed to parse duration " + std::string(expression) + ": " + every.error());
      if (every->count() < 0) return std::unexpected("negative duration " + std::string(fields[1]));
      // Fractions of a second are cut: "1.5s" becomes 1 s, and "100ms" becomes 0 and is raised to
      // 1 s. The lower limit also matters to Next, which takes an interval of 0 to mean a schedule
      // of fields.
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(*every);
      s.every_ = std::max(whole, std::chrono::seconds(1));
      return s;
    } else {
      return std::unexpected("unrecognized descriptor: " + std::string(d));
    }
    if (fields.size() != 1) return std::unexpected("unrecognized descriptor: " + std::string(expression));
    // Recurses only once, since none of the replacement texts starts with '@'.
    return Parse(standard);
  }
  if (fields.size() != 6) {
    return std::unexpected("expected exactly 6 fields, found " + std::to_string(fields.size()) + ": " +
                           std::string(expression));
  }
  auto take = [](std::expected<uint64_t, std::string> r, uint64_t& to) -> std::expected<void, std::string> {
    if (!r) return std::unexpected(r.error());
    to = *r;
    return {};
  };
  if (auto r = take(Field(fields[0], kSeconds), s.seconds_); !r) return std::unexpected(r.error());
  if (auto r = take(Field(fields[1], kMinutes), s.minutes_); !r) return std::unexpected(r.error());
  if (auto r = take(Field(fields[2], kHours), s.hours_); !r) return std::unexpected(r.error());
  // Only the two day fields report a star, because Next combines them differently when one is
  // present.
  if (auto r = take(Field(fields[3], kDays, &s.anyDay_), s.days_); !r) return std::unexpected(r.error());
  if (auto r = take(Field(fields[4], kMonths), s.months_); !r) return std::unexpected(r.error());
  if (auto r = take(Field(fields[5], kWeekdays, &s.anyWeekday_), s.weekdays_); !r)
    return std::unexpected(r.error());
  return s;
}

std::optional<CronSchedule::Time> CronSchedule::Next(Time t) const {
  using std::chrono::seconds;
  // Rounds down: 23:59:59.5 becomes 23:59:59, and the search then starts at 00:00:00 of the next
  // day.
  auto whole = std::chrono::floor<seconds>(t);
  if (every_.count() > 0) return whole + every_;

  std::time_t now = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return std::nullopt;
  Civil c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  // Starting one second later is what makes the result strictly later than `t`.
  NextSecond(c);
  // Bounds the search, which would otherwise never end for a date that doesn't exist.
  const int lastYear = c.year + 5;
  // A plain star has all its bits set, so "and" leaves the decision to the other field. With "13"
  // and "5" (Friday), either the 13th or a Friday is enough.
  auto dayMatches = [&] {
    bool dom = Has(days_, c.day);
    bool dow = Has(weekdays_, Weekday(c.year, c.month, c.day));
    return anyDay_ || anyWeekday_ ? dom && dow : dom || dow;
  };
  // Tests the largest unit first, so a mismatch skips a whole month, day, hour or minute. After
  // each step the tests start over at the month, because a carry may have changed it.
  while (c.year <= lastYear) {
    if (!Has(months_, c.month)) {
      NextMonth(c);
    } else if (!dayMatches()) {
      NextDay(c);
    } else if (!Has(hours_, c.hour)) {
      NextHour(c);
    } else if (!Has(minutes_, c.minute)) {
      NextMinute(c);
    } else if (!Has(seconds_, c.second)) {
      NextSecond(c);
    } else {
      std::tm local{};
      local.tm_year = c.year - 1900;
      local.tm_mon = c.month - 1;
      local.tm_mday = c.day;
      local.tm_hour = c.hour;
      local.tm_min = c.minute;
      local.tm_sec = c.second;
      // Negative lets mktime work out whether daylight saving time applies at that moment.
      local.tm_isdst = -1;
      std::time_t at = std::mktime(&local);
      // A time skipped or repeated by a change of the clocks: on to the next.
      if (at == static_cast<std::time_t>(-1) || at <= now) {
        NextSecond(c);
        continue;
      }
      return std::chrono::system_clock::from_time_t(at);
    }
  }
  return std::nullopt;
}

}  // namespace hub::device::job
