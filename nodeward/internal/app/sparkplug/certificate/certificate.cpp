/*
 * Builds a matching online and offline certificate for one bdSeq and writes them as JSON with a
 * UTC timestamp. ToJSON leaves the time to RFC3339Nano, which splits it into whole seconds and a
 * fraction.
 */
#include "nodeward/internal/app/sparkplug/certificate/certificate.hpp"

#include <fmt/format.h>

#include <ctime>

namespace nodeward::certificate {

std::pair<Certificate, Certificate> New(std::uint8_t bdSeq, const nodeward::common::Clock& clock) {
  // Read once, so both certificates carry the same timestamp.
  auto now = clock.Now();
  return {Certificate{bdSeq, true, now}, Certificate{bdSeq, false, now}};
}

std::string RFC3339Nano(nodeward::common::Clock::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative fraction. Half a second
  // before the epoch gives 0 and -500000000, corrected to -1 and 500000000.
  if (frac < 0) frac += 1'000'000'000, --secs;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps the leading zeros: 1000 ns becomes "000001000" and, once
    // trimmed, "000001".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string ToJSON(const Certificate& c) {
  return fmt::format(R"({{"bdSeq":{},"online":{},"timestamp":"{}"}})", c.BdSeq, c.Online ? "true" : "false",
                     RFC3339Nano(c.Timestamp));
}

}  // namespace nodeward::certificate
