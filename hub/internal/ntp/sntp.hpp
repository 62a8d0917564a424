#pragma once

// The answer of an SNTP version 4 server (RFC 4330) to one client request:
// pure, so that the receive loop, its tests and its fuzz target share it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hub::ntp {

inline constexpr std::size_t kPacketSize = 48;

// An NTP time stamp: seconds since 1900-01-01 00:00 UTC and the fraction of
// a second in units of 2^-32 s.
struct NtpTime {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;
};

NtpTime ToNtpTime(std::chrono::system_clock::time_point t);

// Writes the answer to `request` into `answer` and returns true, or returns
// false when the datagram is not a client request this server answers
// (shorter than a header, leap indicator 1 or 2, version outside 1-4, or a
// mode other than 3). Only the first kPacketSize bytes are read.
bool Answer(std::span<const std::uint8_t> request, NtpTime now, std::span<std::uint8_t, kPacketSize> answer);

}  // namespace hub::ntp
