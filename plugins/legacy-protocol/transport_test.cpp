/*
 * Runs the reply checks on byte arrays, without a socket or a device. Each table row pairs a reply
 * with the transport code it must give, and rows often differ from a good reply in a single field,
 * so a failure points at one rule. The cases cover the echoed command, the length, the repeated
 * request bytes and the status mapping.
 */
#include "plugins/legacy-protocol/transport.hpp"

#include <gtest/gtest.h>

#include "plugins/legacy-protocol/codes.hpp"

namespace plugins::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(LegacyTcpReplies, MainAndCommand121RepliesNeedTheirCommandAndLength) {
  struct Case {
    std::uint8_t command;
    Bytes reply;
    int result;
  } cases[] = {
      {9, {9, 1, 0, 0}, kTransportOk},
      {9, {9, 1, 0, 1}, kTransportFailed},  // length says one more byte
      {9, {9, 1, 0, 1, 0}, kTransportOk},
      {9, {8, 1, 0, 0}, kTransportFailed},  // another command
      {9, {9, 1, 0}, kTransportFailed},     // shorter than a frame
      {9, {}, kTransportFailed},
      {3, {3, 0, 0, 4, 0, 0, 1, 0}, kTransportOk},  // status 0 counts for 3
      {13, {13, 0, 0, 0}, kTransportOk},
      {14, {14, 0, 0, 0}, kTransportFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(MainReplyResult(c.command, c.reply), c.result) << int(c.command);
  // Command 121 never takes status 0 as success, whatever the main set allows.
  EXPECT_EQ(Reply121Result(Bytes{121, 1, 0, 0}), kTransportOk);
  EXPECT_EQ(Reply121Result(Bytes{121, 0, 0, 0}), kTransportFailed);
  EXPECT_EQ(Reply121Result(Bytes{121, 253, 0, 0}), kTransportTimeout);
  EXPECT_EQ(Reply121Result(Bytes{120, 1, 0, 0}), kTransportFailed);
}

TEST(LegacyTcpReplies, CheckedReplyReadsItsLengthBigEndian) {
  // The length 8 plus the four header bytes gives the 12 bytes present; bytes 8 to 11 are what a
  // reply must repeat.
  Bytes request{122, 1, 0, 8, 0, 0, 0, 0, 1, 0, 7, 0};
  struct Case {
    Bytes reply;
    int result;
  } cases[] = {
      {{122, 1, 0, 8, 0, 0, 0, 0, 1, 0, 7, 0}, kTransportOk},
      {{122, 1, 8, 0, 0, 0, 0, 0, 1, 0, 7, 0}, kTransportFailed},  // little-endian length
      {{122, 1, 0, 8, 0, 0, 0, 0, 1, 0, 8, 0}, kTransportFailed},  // another sub-code
      {{122, 0, 0, 8, 0, 0, 0, 0, 1, 0, 7, 0}, kTransportFailed},  // status 0 only for 4-8, 11-13
      {{122, 1, 0, 4, 0, 0, 0, 0}, kTransportFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckedReplyResult(request, c.reply), c.result);
  Bytes four{4, 1, 0, 8, 0, 0, 0, 0, 1, 0, 7, 0};
  EXPECT_EQ(CheckedReplyResult(four, Bytes{4, 0, 0, 8, 0, 0, 0, 0, 1, 0, 7, 0}), kTransportOk);
  // Command 3 passes with status 0 in the main check above but must fail in the checked one.
  Bytes three{3, 1, 0, 8, 0, 0, 0, 0, 1, 0, 7, 0};
  EXPECT_EQ(CheckedReplyResult(three, Bytes{3, 0, 0, 8, 0, 0, 0, 0, 1, 0, 7, 0}), kTransportFailed);
}

// Commands 0, 20 and 13 each have their own status rule; 7 stands for the rest, where status 99
// passes as long as the command is echoed and both bytes are there.
TEST(LegacyTcpReplies, SecondSetRepliesByCommand) {
  struct Case {
    std::uint8_t command;
    Bytes reply;
    int result;
  } cases[] = {
      {20, {20, 4}, kTransportOk},
      {20, {20, 1}, kTransportFailed},
      {0, {0, 1}, kTransportOk},
      {0, {0, 0}, kTransportFailed},
      {13, {13, 251}, kTransportOk},
      {13, {13, 253}, kTransportTimeout},
      {13, {13, 254}, kTransportStatus254},
      {13, {13, 255}, kTransportStatus252},
      {7, {7, 99}, kTransportOk},
      {7, {8, 1}, kTransportFailed},
      {7, {7}, kTransportFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(SecondReplyResult(c.command, c.reply), c.result) << int(c.command);
}

}  // namespace
}  // namespace plugins::legacy
