/*
 * Converts instants to and from two text layouts that differ in the date-time separator and in how
 * a zero offset is written. Parse subtracts the offset to get UTC seconds and Wall adds it back,
 * so a text keeps the offset it came with. The factories floor to whole seconds, which leaves
 * nanoseconds as a non-negative part even before 1970; the millisecond and span arithmetic builds
 * on that.
 */
#include "ownerset/pkg/model/time.hpp"

#include <fmt/format.h>

namespace ownerset::model {

namespace {

using namespace std::chrono;

// Checks the bounds itself, so a caller may ask for a position past the end. Callers pass at most
// nine digits, which an int holds.
bool Digits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

std::optional<Time> Parse(std::string_view text, char separator) {
  int y, mo, d, h, mi, s;
  // The order matters: the length test must pass before text[4] to text[16] are indexed directly.
  if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != separator || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The calendar check refuses days such as 2024-02-30; a leap second written as 60 is refused
  // too.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t count = pos - start;
    if (count == 0 || count > 9) return std::nullopt;
    int fraction = 0;
    Digits(text, start, count, fraction);
    nanos = static_cast<std::uint32_t>(fraction);
    // Scales the digits to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight times
    // and gives 500000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }
  // The zone is mandatory, so a text that ends after the time is refused.
  if (pos >= text.size()) return std::nullopt;
  seconds offset{0};
  if (text[pos] == 'Z' && pos + 1 == text.size()) {
    // UTC
  } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size() && text[pos + 3] == ':') {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    // The sign covers hours and minutes together: -05:30 becomes -19800 seconds.
    if (text[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  sys_seconds wall = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  return Time(wall - offset, nanos, offset);
}

std::string Wall(const Time& t, char separator) {
  sys_seconds local = t.Utc() + t.Offset();
  // Flooring keeps the time of day non-negative for instants before 1970.
  auto dayPoint = floor<days>(local);
  year_month_day date{dayPoint};
  hh_mm_ss<seconds> clock{local - dayPoint};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string Fraction(std::uint32_t nanos) {
  // Besides omitting the point, this keeps the loop below from stripping all nine zeros and
  // reading an empty string.
  if (nanos == 0) return {};
  std::string digits = fmt::format("{:09}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string OffsetText(seconds offset, bool zuluForZero) {
  if (offset.count() == 0 && zuluForZero) return "Z";
  char sign = offset.count() < 0 ? '-' : '+';
  auto abs = offset.count() < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, abs.count() / 3600, abs.count() % 3600 / 60);
}

}  // namespace

Time::Time(sys_seconds utc, std::uint32_t nanos, seconds offset)
    : utc_(utc), nanos_(nanos), offset_(offset) {}

Time Time::Now() {
  auto now = time_point_cast<nanoseconds>(system_clock::now());
  auto secs = floor<seconds>(now);
  return Time(secs, static_cast<std::uint32_t>((now - secs).count()));
}

Time Time::FromUnixMilli(std::int64_t millis) {
  // For -1 the floor gives second -1 and a rest of 999 ms, where truncation would give a negative
  // rest.
  auto secs = floor<seconds>(sys_time<milliseconds>(milliseconds{millis}));
  auto rest = milliseconds{millis} - secs.time_since_epoch();
  return Time(secs, static_cast<std::uint32_t>(rest.count()) * 1'000'000u);
}

bool Time::IsZero() const { return *this == Time(); }

std::int64_t Time::UnixMilli() const { return utc_.time_since_epoch().count() * 1000 + nanos_ / 1'000'000; }

std::string Time::Rfc3339() const { return Wall(*this, 'T') + OffsetText(offset_, true); }

std::string Time::Rfc3339Nano() const {
  return Wall(*this, 'T') + Fraction(nanos_) + OffsetText(offset_, true);
}

std::string Time::StorageText() const {
  return Wall(*this, ' ') + Fraction(nanos_) + OffsetText(offset_, false);
}

std::optional<Time> Time::ParseRfc3339(std::string_view text) { return Parse(text, 'T'); }

std::optional<Time> Time::ParseStorage(std::string_view text) { return Parse(text, ' '); }

std::int64_t WholeSecondsBetween(const Time& from, const Time& to) {
  // Whole seconds and the nanosecond remainder apart, so that spans of
  // centuries (from the zero time) cannot overflow.
  std::int64_t secs = (to.Utc() - from.Utc()).count();
  std::int64_t nanos = static_cast<std::int64_t>(to.Nanos()) - static_cast<std::int64_t>(from.Nanos());
  // When the two differences have opposite signs, the whole seconds overshoot by one. From 0.5 to
  // 1.4 they are 1 and -100000000, so the result is 0.
  if (secs > 0 && nanos < 0) return secs - 1;
  if (secs < 0 && nanos > 0) return secs + 1;
  return secs;
}

}  // namespace ownerset::model
