/*
 * Turns database values into text and back: time points in two output formats, and the integers,
 * reals and booleans that engines hand over as text. Both formatters first split a time into UTC
 * calendar fields, while the time parser works on a shrinking view of its input through small
 * helpers that consume what they match. The scalar parsers lean on one another: a boolean falls
 * back to the integer parser, which falls back to the real parser. Input that does not fit comes
 * back as an error quoting the text.
 */
#include "hub/runtime/database/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace hub::database {

namespace {

using namespace std::chrono;

// nanos is only the part below one second, 0 to 999999999.
struct Civil {
  int year = 0;
  unsigned month = 0, day = 0;
  int64_t hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

Civil ToCivil(TimePoint t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch is the previous day at 23:59:59.999999999.
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> tod(ns - day);
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               tod.hours().count(),
               tod.minutes().count(),
               tod.seconds().count(),
               tod.subseconds().count()};
}

// Reads exactly `width` digits.
bool Digits(std::string_view& s, size_t width, int64_t& out) {
  // A failed read leaves both s and out as they were. Callers ask for 2 or 4 digits, so v cannot
  // overflow.
  if (s.size() < width) return false;
  int64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(width);
  return true;
}

// Consumes c only when it comes next, so a caller can demand it or, by ignoring the result, treat
// it as optional.
bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string FormatTime(TimePoint t) {
  // Digits below the microsecond are cut, not rounded: 123456789 ns prints as .123456.
  Civil c = ToCivil(time_point_cast<microseconds>(t));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanos / 1000);
}

std::string FormatRFC3339Nano(TimePoint t) {
  Civil c = ToCivil(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    // A nonzero nanos guarantees a digit to keep: 120 ms is 120000000 here and becomes 12.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  out += 'Z';
  return out;
}

std::expected<TimePoint, std::string> ParseTime(std::string_view text) {
  // Quotes the whole input, since s has already lost its consumed front by the time most checks
  // fail.
  auto fail = [&] { return std::unexpected("cannot parse \"" + std::string(text) + "\" as a time"); };
  std::string_view s = text;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, nanos = 0;
  if (!Digits(s, 4, y) || !Take(s, '-') || !Digits(s, 2, mo) || !Take(s, '-') || !Digits(s, 2, d))
    return fail();
  // A date alone skips this block and means midnight UTC.
  if (!s.empty()) {
    if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return fail();
    s.remove_prefix(1);
    if (!Digits(s, 2, h) || !Take(s, ':') || !Digits(s, 2, mi) || !Take(s, ':') || !Digits(s, 2, sec))
      return fail();
    if (Take(s, '.')) {
      size_t n = 0;
      while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
      if (n == 0) return fail();
      // Scales the fraction to nine digits: .1 becomes 100000000, and digits after the ninth are
      // dropped though still consumed below.
      for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[i] - '0' : 0);
      s.remove_prefix(n);
    }
  }
  int64_t offsetMinutes = 0;
  if (!s.empty()) {
    if (s == "Z" || s == "z") {
      s = {};
    } else if (s.front() == '+' || s.front() == '-') {
      int sign = s.front() == '-' ? -1 : 1;
      s.remove_prefix(1);
      int64_t oh = 0, om = 0;
      if (!Digits(s, 2, oh)) return fail();
      // The colon is optional, and so are the minutes: +05:30, -0500 and +00 all pass.
      Take(s, ':');
      if (!s.empty() && !Digits(s, 2, om)) return fail();
      if (oh > 23 || om > 59) return fail();
      offsetMinutes = sign * (oh * 60 + om);
    }
    if (!s.empty()) return fail();
  }
  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                     day{static_cast<unsigned>(d)}};
  // ok() refuses days the month lacks, such as 2024-02-30. Second 60 is let through for leap
  // seconds and rolls into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return fail();
  // In whole seconds first: nanoseconds reach only the years 1678 to 2262,
  // and a text from outside may name any year up to 9999.
  sys_seconds at = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(offsetMinutes);
  constexpr auto kFirst = ceil<seconds>(TimePoint::min().time_since_epoch());
  // One second is held back so that adding the fraction below cannot pass the clock's maximum.
  constexpr auto kLast = floor<seconds>(TimePoint::max().time_since_epoch()) - seconds(1);
  if (at.time_since_epoch() < kFirst || at.time_since_epoch() > kLast) return fail();
  return time_point_cast<TimePoint::duration>(at) + duration_cast<TimePoint::duration>(nanoseconds(nanos));
}

namespace detail {

std::expected<int64_t, std::string> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The exact parse comes first because a double cannot hold every 64-bit integer;
  // 9223372036854775807 would be rounded.
  if (ec == std::errc() && end == text.data() + text.size()) return v;
  // SQLite hands back what was stored; a real that holds a whole number is fine.
  auto real = ParseReal(text);
  // So 7.0 reads as 7 and 7.5 is refused. The upper bound is exclusive because 2^63 is exact as a
  // double but does not fit int64_t; NaN fails the trunc comparison.
  if (real && std::trunc(*real) == *real && *real >= -9223372036854775808.0 &&
      *real < 9223372036854775808.0) {
    return static_cast<int64_t>(*real);
  }
  if (text == "t" || text == "true") return 1;
  if (text == "f" || text == "false") return 0;
  return std::unexpected("cannot read \"" + std::string(text) + "\" as an integer");
}

std::expected<double, std::string> ParseReal(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size()) return v;
  return std::unexpected("cannot read \"" + std::string(text) + "\" as a number");
}

std::expected<bool, std::string> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "true", "y", "yes", "on"}) {
    if (EqualsNoCase(text, t)) return true;
  }
  for (std::string_view f : {"0", "f", "false", "n", "no", "off"}) {
    if (EqualsNoCase(text, f)) return false;
  }
  // Any other number counts as true unless it is zero, so 2 is true.
  if (auto n = ParseInt(text)) return *n != 0;
  return std::unexpected("cannot read \"" + std::string(text) + "\" as a boolean");
}

std::string FormatReal(double v) { return fmt::format("{}", v); }

}  // namespace detail

}  // namespace hub::database
