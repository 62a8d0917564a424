#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ownerset::model {

// An instant with nanoseconds and the zone offset it was written with. The
// default value is the zero time, 0001-01-01 00:00:00 UTC, which the web
// service's records use for "not set".
class Time {
 public:
  Time() = default;
  // `utc` in whole seconds since the Unix epoch, `nanos` below one second,
  // `offset` east of UTC (kept for formatting only).
  Time(std::chrono::sys_seconds utc, std::uint32_t nanos, std::chrono::seconds offset = {});

  static Time Now();  // UTC
  static Time FromUnixMilli(std::int64_t millis);

  bool IsZero() const;
  std::chrono::sys_seconds Utc() const { return utc_; }
  std::uint32_t Nanos() const { return nanos_; }
  std::chrono::seconds Offset() const { return offset_; }
  std::int64_t UnixMilli() const;
  Time WithOffset(std::chrono::seconds offset) const { return Time(utc_, nanos_, offset); }

  // 2006-01-02T15:04:05Z07:00 (whole seconds; Z for a zero offset).
  std::string Rfc3339() const;
  // 2006-01-02T15:04:05.999999999Z07:00 (fraction without trailing zeros), the JSON form.
  std::string Rfc3339Nano() const;
  // 2006-01-02 15:04:05.999999999-07:00, how the database keeps times.
  std::string StorageText() const;

  // Date, upper-case T, time with an optional fraction, then Z or +hh:mm/-hh:mm.
  static std::optional<Time> ParseRfc3339(std::string_view text);
  // The database's own form (a blank in place of the T); Z is accepted too.
  static std::optional<Time> ParseStorage(std::string_view text);

  // Same instant, whatever the offsets.
  friend bool operator==(const Time& a, const Time& b) { return a.utc_ == b.utc_ && a.nanos_ == b.nanos_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.utc_ <=> b.utc_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  std::chrono::sys_seconds utc_{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};
  std::uint32_t nanos_ = 0;
  std::chrono::seconds offset_{0};
};

// Whole seconds from `from` to `to`, fractions cut toward zero.
std::int64_t WholeSecondsBetween(const Time& from, const Time& to);

}  // namespace ownerset::model
