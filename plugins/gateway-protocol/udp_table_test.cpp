#include "plugins/gateway-protocol/udp_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// A per-port reply: the device's port count at 21, records from 24 whose
// bytes count on from `seed`.
std::vector<std::uint8_t> PortReply(std::uint8_t ports, std::size_t bytes) {
  std::vector<std::uint8_t> r(std::max<std::size_t>(bytes, 22), 0);
  r[21] = ports;
  for (std::size_t i = 24; i < bytes; ++i) r[i] = static_cast<std::uint8_t>(0x80 + i);
  r.resize(bytes);
  return r;
}

TEST(GatewayUdpTable, PortRecordsByCountAndPort) {
  struct Case {
    std::uint16_t code;
    std::uint8_t ports;
    std::uint32_t port;
    std::size_t expected;  // records taken
  } cases[] = {
      {53, 20, 0, 16},  // never more than 16
      {53, 20, 3, 1},   // one port: one record whatever the count says
      {53, 5, 0, 5},
      {53, 0, 0, 0},
      {65, 20, 0, 16},
      {68, 4, 0, 4},    // 4 records of 4 bytes fill the 40-byte reply
      {68, 9, 0, 4},    // the rest of what the count names did not fit
      {73, 16, 0, 4},   // 4 records of 52 bytes in 234
      {49, 20, 0, 16},
      {55, 3, 0, 3},
      {83, 2, 7, 1},
  };
  for (const auto& c : cases) {
    const UdpRow* row = FindUdpRow(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    ASSERT_EQ(OutputSize(*row, 0), kMaxPortRecords * row->out_record) << c.code;
    std::vector<std::uint8_t> out(OutputSize(*row, 0) + 8, 0xee);
    ASSERT_EQ(DecodeUdpReply(*row, PortReply(c.ports, row->capacity), out.data(), nullptr, c.port), kTransportOk)
        << c.code;
    // Records past the last one taken are untouched.
    const std::size_t end = c.expected * row->out_record;
    for (std::size_t i = end; i < out.size(); ++i) ASSERT_EQ(out[i], 0xee) << c.code << " at " << i;
    if (c.expected) {
      EXPECT_NE(out[end - 1], 0xee) << c.code;
    }
  }
}

TEST(GatewayUdpTable, PortRecordLayouts) {
  auto decode = [](std::uint16_t code, const std::vector<std::uint8_t>& reply, std::uint32_t port = 0) {
    const UdpRow* row = FindUdpRow(code);
    std::vector<std::uint8_t> out(OutputSize(*row, 0), 0xee);
    EXPECT_EQ(DecodeUdpReply(*row, reply, out.data(), nullptr, port), kTransportOk) << code;
    return out;
  };
  // 49: the 32-bit value and bytes 4 and 5; bytes 6 and 7 zeroed.
  auto serial = decode(49, PortReply(2, 152));
  const std::uint8_t first[8] = {0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0, 0};
  EXPECT_EQ(std::memcmp(serial.data(), first, 8), 0);
  EXPECT_EQ(serial[8], 0xa0);
  EXPECT_EQ(serial[16], 0xee);
  // 65: each byte sign-extended.
  auto modes = PortReply(2, 40);
  modes[24] = 0xff;
  modes[25] = 3;
  auto mode = decode(65, modes);
  std::int32_t m[2];
  std::memcpy(m, mode.data(), 8);
  EXPECT_EQ(m[0], -1);
  EXPECT_EQ(m[1], 3);
  // 68: the first 16-bit value of each 4-byte record, packed.
  auto words = decode(68, PortReply(2, 40));
  const std::uint8_t packed[4] = {0x98, 0x99, 0x9c, 0x9d};
  EXPECT_EQ(std::memcmp(words.data(), packed, 4), 0);
  // 73: the 16-bit value at 10 of each record cleared.
  auto ops = decode(73, PortReply(2, 234));
  EXPECT_EQ(ops[9], 0x80 + 24 + 9);
  EXPECT_EQ(ops[10], 0);
  EXPECT_EQ(ops[11], 0);
  EXPECT_EQ(ops[52 + 10], 0);
  EXPECT_EQ(ops[52 + 12], static_cast<std::uint8_t>(0x80 + 24 + 52 + 12));
  // 55: texts of at most 16 bytes, the rest of the field zero.
  auto texts = PortReply(1, 280);
  std::memcpy(&texts[24], "ttyS0\0zz", 8);
  auto text = decode(55, texts);
  EXPECT_STREQ(reinterpret_cast<char*>(text.data()), "ttyS0");
  for (int i = 5; i < 16; ++i) EXPECT_EQ(text[i], 0);
}

TEST(GatewayUdpTable, OnlyWholePortRecordsAreTaken) {
  const UdpRow* row = FindUdpRow(71);  // 8-byte records
  ASSERT_NE(row, nullptr);
  std::vector<std::uint8_t> out(OutputSize(*row, 0), 0xee);
  // The count names 4, but 2 records and half of one arrived.
  EXPECT_EQ(DecodeUdpReply(*row, PortReply(4, 24 + 20), out.data(), nullptr, 0), kTransportOk);
  EXPECT_NE(out[15], 0xee);
  EXPECT_EQ(out[16], 0xee);
  // A single port whose record did not arrive: nothing is written.
  std::fill(out.begin(), out.end(), 0xee);
  EXPECT_EQ(DecodeUdpReply(*row, PortReply(4, 24 + 7), out.data(), nullptr, 2), kTransportBadLayout);
  EXPECT_EQ(DecodeUdpReply(*row, PortReply(4, 21), out.data(), nullptr, 0), kTransportBadLayout);
  EXPECT_EQ(out[0], 0xee);
}

TEST(GatewayUdpTable, RecordRows) {
  // 18: a flag from a 16-bit value.
  const UdpRow* flag = FindUdpRow(18);
  ASSERT_NE(flag, nullptr);
  std::vector<std::uint8_t> reply(22, 0);
  reply[21] = 1;
  std::uint32_t on = 7;
  ASSERT_EQ(DecodeUdpReply(*flag, reply, &on, nullptr), kTransportOk);
  EXPECT_EQ(on, 1u);
  reply[21] = 0;
  ASSERT_EQ(DecodeUdpReply(*flag, reply, &on, nullptr), kTransportOk);
  EXPECT_EQ(on, 0u);

  // 21: text, 32-bit, 16-bit, 4 bytes and 32-bit into the named record.
  const UdpRow* named = FindUdpRow(21);
  ASSERT_NE(named, nullptr);
  auto r21 = Reply(76);
  std::memcpy(&r21[20], "name\0", 5);
  dsc_named_record record;
  ASSERT_EQ(DecodeUdpReply(*named, r21, &record, nullptr), kTransportOk);
  EXPECT_STREQ(record.text, "name");
  EXPECT_EQ(record.value, 0x3f3e3d3cu);
  EXPECT_EQ(record.short_value, 0x4140);
  const std::uint8_t bytes[4] = {0x42, 0x43, 0x44, 0x45};
  EXPECT_EQ(std::memcmp(record.bytes, bytes, 4), 0);
  EXPECT_EQ(record.last, 0x4b4a4948u);

  // 37: a text field and two 16-bit values.
  const UdpRow* report = FindUdpRow(37);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(OutputSize(*report, 0), sizeof(dsc_address_report));
  // 41: 364 bytes from 20, 60 and 64.
  const UdpRow* mail = FindUdpRow(41);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(OutputSize(*mail, 0), 364u);
  std::vector<std::uint8_t> out(364);
  auto r41 = Reply(384);
  ASSERT_EQ(DecodeUdpReply(*mail, r41, out.data(), nullptr), kTransportOk);
  EXPECT_EQ(std::memcmp(out.data(), &r41[20], 364), 0);
  EXPECT_EQ(DecodeUdpReply(*mail, Reply(383), out.data(), nullptr), kTransportBadLayout);
}

// Every data row against replies of every length up to its capacity, with
// outputs exactly as large as the row says: codes only, nothing written past
// the outputs (the sanitizer watches).
TEST(GatewayUdpTable, EveryRowMeetsHostileReplies) {
  int rows = 0;
  for (std::uint16_t code = 0; code < 256; ++code) {
    const UdpRow* row = FindUdpRow(code, code == 122 ? 1 : 0);
    if (!row) continue;
    ++rows;
    for (std::size_t n = 0; n <= row->capacity; ++n) {
      for (std::uint8_t fill : {0x00, 0xff}) {
        std::vector<std::uint8_t> reply(n, fill);
        for (std::uint32_t port : {0u, 3u}) {
          std::vector<std::uint8_t> out0(std::max<std::size_t>(OutputSize(*row, 0), 1)),
              out1(std::max<std::size_t>(OutputSize(*row, 1), 1));
          int rc = DecodeUdpReply(*row, reply, out0.data(), out1.data(), port);
          ASSERT_TRUE(rc == kTransportOk || rc == kTransportBadLayout) << code << " " << n << " " << rc;
        }
      }
    }
  }
  EXPECT_GT(rows, 50);
}

}  // namespace
}  // namespace plugins::gateway
