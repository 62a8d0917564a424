/*
 * Tests for the echo request, the reply check and the CDATA splitter. One helper builds the
 * replies with a chosen header length, so that the cases can shift the ICMP message, falsify the
 * length or cut the datagram short.
 */
#include "plugins/platform/icmp_echo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/platform/cdata.hpp"

namespace plugins::platform {
namespace {

constexpr std::uint8_t kId[2] = {0xd8, 0x89};

TEST(PlatformIcmpEcho, RequestCarriesIdentifierSequenceAndChecksum) {
  std::uint8_t req[12];
  BuildEchoRequest(kId, req);
  EXPECT_EQ(std::vector<std::uint8_t>(req, req + 12),
            (std::vector<std::uint8_t>{8, 0, req[2], req[3], 0xd8, 0x89, 1, 0, 'Z', 'O', 'R', 'V'}));
  // A correct checksum sums to zero over the whole message.
  EXPECT_EQ(IcmpChecksum(req, 12), 0);
  // Nothing is added, so the result is the complement of 0, and the null pointer is not read.
  EXPECT_EQ(IcmpChecksum(nullptr, 0), 0xffff);
  // The unpaired last byte counts as a low byte: 0x0201 + 0x03.
  const std::uint8_t odd[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(IcmpChecksum(odd, 3), static_cast<std::uint16_t>(~(0x0201 + 0x03)));
}

// A header of ihl_words * 4 bytes followed by 12 bytes of ICMP. With 4 words the first byte is
// 0x44, a length of 16 that the check must refuse.
std::vector<std::uint8_t> Reply(int ihl_words, std::uint8_t type, std::uint8_t id0, std::uint8_t id1) {
  std::vector<std::uint8_t> d(static_cast<std::size_t>(ihl_words) * 4 + 12, 0);
  d[0] = static_cast<std::uint8_t>(0x40 | ihl_words);
  std::size_t at = static_cast<std::size_t>(ihl_words) * 4;
  d[at] = type;
  d[at + 4] = id0;
  d[at + 5] = id1;
  return d;
}

TEST(PlatformIcmpEcho, ReplyCheckReadsTheHeaderLength) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    EchoCheck expected;
  };
  auto with_options = Reply(6, 0, 0xd8, 0x89);
  // The real ICMP message starts at byte 24, so 0xd8 lands in its type field and the result is
  // kWrongType. A check that assumed 20 bytes would find type 0 at byte 20 and the identifier at
  // 24, and accept it.
  auto behind_options = Reply(6, 0, 0, 0);
  behind_options[24] = 0xd8;  // where a fixed 20-byte header would look
  behind_options[25] = 0x89;
  auto truncated = Reply(5, 0, 0xd8, 0x89);
  // One byte short of the 20 + 8 that the check needs.
  truncated.resize(27);
  const Case cases[] = {
      {"plain header", Reply(5, 0, 0xd8, 0x89), EchoCheck::kMatch},
      {"header with options", with_options, EchoCheck::kMatch},
      {"identifier only at the fixed offset", behind_options, EchoCheck::kWrongType},
      {"unreachable message", Reply(5, 3, 0xd8, 0x89), EchoCheck::kWrongType},
      {"identifier reversed", Reply(5, 0, 0x89, 0xd8), EchoCheck::kWrongId},
      {"header length below 20", Reply(4, 0, 0xd8, 0x89), EchoCheck::kShort},
      {"not IPv4", {0x65, 0}, EchoCheck::kShort},
      {"cut inside the ICMP header", truncated, EchoCheck::kShort},
      {"empty", {}, EchoCheck::kShort},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckEchoReply(c.datagram, kId), c.expected) << c.what;
  EXPECT_EQ(EchoReplyIdentifier(Reply(5, 0, 0x34, 0x12)), 0x1234);
  EXPECT_EQ(EchoReplyIdentifier(truncated), 0);
}

TEST(PlatformCdata, SplitsSectionEndsAndStopsAtTheField) {
  EXPECT_EQ(CdataText("a]]>b]]>", 64), "a]]]]><![CDATA[>b]]]]><![CDATA[>");
  EXPECT_EQ(CdataText("]]]>", 64), "]]]]]><![CDATA[>");
  EXPECT_EQ(CdataText("plain", 64), "plain");
  // Without a terminating zero, only the size argument can end the text.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(CdataText(unterminated, sizeof unterminated), "abcd");
}

}  // namespace
}  // namespace plugins::platform
