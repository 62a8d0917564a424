#include "plugins/gateway-protocol/udp_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"

namespace plugins::gateway {
namespace {

std::vector<std::uint8_t> Reply(std::size_t size) {
  std::vector<std::uint8_t> r(size);
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<std::uint8_t>(i);
  return r;
}

TEST(GatewayUdpTable, FieldsByKind) {
  struct Case {
    std::uint16_t code;
    std::uint32_t expected0, expected1;
  } cases[] = {
      {34, 0x17161514, 0},          // 32-bit as received
      {25, 0x1514, 0},              // 16-bit widened
      {36, 0x14, 0},                // one byte widened
      {28, 0x17161514, 0x1b1a1918}, // two outputs
      {39, 0x17161514, 0x1b1a1918},
  };
  for (const auto& c : cases) {
    const UdpRow* row = FindUdpRow(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    std::uint32_t out0 = 0xdeadbeef, out1 = 0;
    ASSERT_EQ(DecodeUdpReply(*row, Reply(row->capacity), &out0, &out1), kTransportOk) << c.code;
    EXPECT_EQ(out0, c.expected0) << c.code;
    EXPECT_EQ(out1, c.expected1) << c.code;
  }
  EXPECT_EQ(FindUdpRow(200), nullptr);
}

TEST(GatewayUdpTable, TextsStopAtTheirEndAndFillTheRest) {
  const UdpRow* row = FindUdpRow(16);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(OutputSize(*row, 0), 40u);
  std::vector<std::uint8_t> reply(60, 'x');
  std::memcpy(&reply[20], "gw-7\0junk", 9);
  char name[41];
  std::memset(name, 'z', sizeof name);
  ASSERT_EQ(DecodeUdpReply(*row, reply, name, nullptr), kTransportOk);
  EXPECT_STREQ(name, "gw-7");
  for (int i = 4; i < 40; ++i) EXPECT_EQ(name[i], 0);
  EXPECT_EQ(name[40], 'z');  // nothing past the field

  // A text whose end arrived is complete; one cut off is not.
  reply.resize(25);
  EXPECT_EQ(DecodeUdpReply(*row, reply, name, nullptr), kTransportOk);
  EXPECT_STREQ(name, "gw-7");
  reply.resize(23);
  EXPECT_EQ(DecodeUdpReply(*row, reply, name, nullptr), kTransportBadLayout);
}

TEST(GatewayUdpTable, ShortRepliesWriteNothing) {
  const UdpRow* row = FindUdpRow(28);
  ASSERT_NE(row, nullptr);
  std::uint32_t a = 7, b = 9;
  // The second field ends at 28: 27 bytes are one short.
  EXPECT_EQ(DecodeUdpReply(*row, Reply(27), &a, &b), kTransportBadLayout);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 9u);
  EXPECT_EQ(DecodeUdpReply(*row, Reply(28), &a, nullptr), kTransportFailed);
  EXPECT_EQ(dsc_MapResult(kTransportBadLayout), kUnexpectedReply);
}

}  // namespace
}  // namespace plugins::gateway
