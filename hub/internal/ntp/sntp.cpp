#include "hub/internal/ntp/sntp.hpp"

#include <cstring>

namespace hub::ntp {

namespace {

// Seconds from 1900-01-01 to the Unix epoch.
constexpr std::int64_t kUnixToNtp = 2'208'988'800;

void PutU32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

NtpTime ToNtpTime(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto whole = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count();
  // The era wraps in 2036; the 32-bit field carries the low bits, as every
  // NTP peer expects.
  auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole.count() + kUnixToNtp));
  auto fraction = static_cast<std::uint32_t>((static_cast<std::uint64_t>(nanos) << 32) / 1'000'000'000U);
  return {seconds, fraction};
}

bool Answer(std::span<const std::uint8_t> request, NtpTime now, std::span<std::uint8_t, kPacketSize> answer) {
  // The answer copies the client's transmit time stamp from bytes 40-47:
  // anything shorter is not a request.
  if (request.size() < kPacketSize) return false;
  const std::uint8_t first = request[0];
  const unsigned leap = first >> 6;
  const unsigned version = (first >> 3) & 0x07;
  const unsigned mode = first & 0x07;
  // Leap indicator 3 is a client whose clock is not yet set: the usual case.
  if ((leap != 0 && leap != 3) || version < 1 || version > 4 || mode != 3) return false;

  std::uint8_t* out = answer.data();
  out[0] = static_cast<std::uint8_t>((version << 3) | 4);
  out[1] = 1;           // stratum: a primary server
  out[2] = request[2];  // poll, echoed
  out[3] = 0xEC;        // precision 2^-20 s, about a microsecond
  std::memset(out + 4, 0, 8);  // root delay and dispersion
  std::memcpy(out + 12, "NICT", 4);
  PutU32(out + 16, now.seconds);
  PutU32(out + 20, 0);
  std::memcpy(out + 24, request.data() + 40, 8);
  PutU32(out + 32, now.seconds);
  PutU32(out + 36, now.fraction);
  std::memcpy(out + 40, out + 32, 8);
  return true;
}

}  // namespace hub::ntp
