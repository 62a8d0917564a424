/*
 * Checks the SNTP packet code byte by byte without a socket or a clock: each test hands in fixed
 * times. One test compares every field of a single answer, and one runs a table of first bytes and
 * lengths through Answer to see which are answered. The last converts chosen moments with
 * ToNtpTime, including the one where the 32-bit seconds wrap.
 */
#include "hub/internal/ntp/sntp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace hub::ntp {
namespace {

// The transmit stamp gets the distinct bytes 0xA0 to 0xA7, so a shifted or reversed copy in the
// answer would not match.
std::array<std::uint8_t, kPacketSize> Request(std::uint8_t first, std::uint8_t poll = 6) {
  std::array<std::uint8_t, kPacketSize> r{};
  r[0] = first;
  r[2] = poll;
  for (int i = 0; i < 8; ++i) r[40 + i] = static_cast<std::uint8_t>(0xA0 + i);  // transmit time stamp
  return r;
}

std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

TEST(SntpAnswer, CarriesTheServersFieldsAndEchoesTheClients) {
  auto request = Request(0x23, 10);  // leap 0, version 4, mode 3
  std::array<std::uint8_t, kPacketSize> answer{};
  ASSERT_TRUE(Answer(request, NtpTime{3'900'000'000U, 0x80000000U}, answer));
  EXPECT_EQ(answer[0], 0x24);
  EXPECT_EQ(answer[1], 1);
  EXPECT_EQ(answer[2], 10);
  EXPECT_EQ(answer[3], 0xEC);
  EXPECT_EQ(U32(&answer[4]), 0U);
  EXPECT_EQ(U32(&answer[8]), 0U);
  EXPECT_EQ(std::string(answer.begin() + 12, answer.begin() + 16), "NICT");
  EXPECT_EQ(U32(&answer[16]), 3'900'000'000U);
  EXPECT_EQ(U32(&answer[20]), 0U);  // reference time in whole seconds
  EXPECT_TRUE(std::equal(answer.begin() + 24, answer.begin() + 32, request.begin() + 40));
  EXPECT_EQ(U32(&answer[32]), 3'900'000'000U);
  EXPECT_EQ(U32(&answer[36]), 0x80000000U);
  EXPECT_TRUE(std::equal(answer.begin() + 32, answer.begin() + 40, answer.begin() + 40));
}

TEST(SntpAnswer, AnswersOnlyClientRequestsItUnderstands) {
  struct Case {
    const char* name;
    std::uint8_t first;
    std::size_t size;
    int answerFirst;  // -1: no answer
  };
  // The first byte packs leap (2 bits), version (3) and mode (3): 0xE3 is 11 100 011, so leap 3,
  // version 4, mode 3. An answer carries leap 0, the client's version and mode 4, here 4 << 3 | 4
  // = 0x24.
  const Case cases[] = {
      {"version 4", 0x23, 48, 0x24},
      {"version 3", 0x1B, 48, 0x1C},
      {"version 1", 0x0B, 48, 0x0C},
      {"leap indicator 3, clock not set", 0xE3, 48, 0x24},
      {"leap indicator 1", 0x63, 48, -1},
      {"leap indicator 2", 0xA3, 48, -1},
      {"version 0", 0x03, 48, -1},
      {"version 5", 0x2B, 48, -1},
      {"mode 1, symmetric active", 0x21, 48, -1},
      {"mode 4, a server's answer", 0x24, 48, -1},
      {"47 bytes", 0x23, 47, -1},
      {"empty", 0x23, 0, -1},
      {"longer than a header", 0x23, 68, 0x24},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> request(c.size, 0);
    if (!request.empty()) request[0] = c.first;
    std::array<std::uint8_t, kPacketSize> answer{};
    bool answered = Answer(request, NtpTime{1, 2}, answer);
    EXPECT_EQ(answered, c.answerFirst >= 0) << c.name;
    if (answered) {
      EXPECT_EQ(answer[0], c.answerFirst) << c.name;
    }
  }
}

TEST(SntpAnswer, TimeStampsCountFrom1900WithA32BitFraction) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    std::uint32_t seconds;
    std::uint32_t fraction;
  };
  // The 1900 offset is added to the Unix seconds: 1'800'000'000 + 2'208'988'800 = 4'008'988'800,
  // and a quarter second is 2^32 / 4 = 0x40000000. In the last row the sum is exactly 2^32, which
  // leaves 0 in 32 bits.
  const Case cases[] = {
      {system_clock::time_point{}, 2'208'988'800U, 0},
      {system_clock::time_point{seconds{1}} + milliseconds{500}, 2'208'988'801U, 0x80000000U},
      {system_clock::time_point{seconds{1'800'000'000}} + microseconds{250'000}, 4'008'988'800U, 0x40000000U},
      // 2036-02-07 06:28:16 UTC ends era 0: the field wraps to 0.
      {system_clock::time_point{seconds{2'085'978'496}}, 0, 0},
  };
  for (const auto& c : cases) {
    auto n = ToNtpTime(c.t);
    EXPECT_EQ(n.seconds, c.seconds);
    EXPECT_EQ(n.fraction, c.fraction);
  }
}

}  // namespace
}  // namespace hub::ntp
