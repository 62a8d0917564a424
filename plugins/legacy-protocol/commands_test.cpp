// The tables' encoder and decoder on their own, without a device.
#include "plugins/legacy-protocol/commands.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plugins/legacy-protocol/credentials.hpp"
#include "plugins/legacy-protocol/transfer.hpp"
#include "plugins/legacy-protocol/transport.hpp"

namespace plugins::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(LegacyTables, RowCountsAndLookups) {
  EXPECT_EQ(UdpTable().size(), 77u);
  EXPECT_EQ(TcpTable().size(), 65u);  // the protocol's second row of 256 is never reached
  EXPECT_EQ(FindUdpRow(5), nullptr);
  EXPECT_EQ(FindTcpRow(5), nullptr);
  ASSERT_NE(FindUdpRow(49), nullptr);
  EXPECT_EQ(FindUdpRow(49)->spec->limit, 152);
}

// The reply claims 20 entries in byte 21, but the limit of 152 bytes is 24 of head and 16 entries
// of 8, so 16 is the most to decode. Port 0 takes them all; port 3 takes one, which is still the
// first in the reply.
TEST(LegacyTables, PerPortReadsTakeAtMostSixteenEntries) {
  const UdpSpec& spec = *FindUdpRow(49)->spec;
  Bytes reply(spec.limit, 0);
  reply[21] = 20;
  for (std::size_t i = 24; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::uint32_t port;
    std::size_t entries;
  } cases[] = {{0, 16}, {3, 1}};
  for (const auto& c : cases) {
    // The buffer has room for a 17th entry filled with 0xee, so that a write past the last entry
    // shows.
    Bytes out(17 * 8, 0xee);
    DecodeUdp(spec, reply, dsc_args{c.port, 0, nullptr, nullptr}, out.data());
    for (std::size_t e = 0; e < c.entries; ++e) {
      EXPECT_EQ(out[8 * e], 24 + 8 * e) << e;
      EXPECT_EQ(out[8 * e + 5], 29 + 8 * e) << e;
      EXPECT_EQ(out[8 * e + 6], 0) << "the last two bytes are not taken";
    }
    EXPECT_EQ(out[8 * c.entries], 0xee) << "nothing past the entries";
  }
  // Mode bytes are widened with their sign.
  const UdpSpec& modes = *FindUdpRow(65)->spec;
  Bytes mode_reply(modes.limit, 0);
  // Byte 21 is the count again, here of one-byte entries from byte 24 on, each widened to 32 bits.
  mode_reply[21] = 2;
  mode_reply[24] = 0xff;
  mode_reply[25] = 3;
  std::int32_t out[16] = {};
  DecodeUdp(modes, mode_reply, dsc_args{}, out);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[1], 3);
}

TEST(LegacyTables, TextsAndReorderedFields) {
  Bytes reply(60, 'a');
  char name[41];
  // No zero is in the buffer beforehand, so strlen stops at 40 only if the decoder writes the
  // terminator itself.
  std::memset(name, 'x', sizeof name);
  DecodeUdp(*FindUdpRow(16)->spec, reply, dsc_args{}, name);
  EXPECT_EQ(std::strlen(name), 40u);
  char server[41];
  DecodeUdp(*FindUdpRow(27)->spec, reply, dsc_args{}, server);
  EXPECT_EQ(std::strlen(server), 39u);

  // The reply is 24 bytes and four texts of 40, the record 4 bytes and the same texts reordered:
  // reply byte 104 goes to record byte 44 and reply byte 64 to 84, so the middle two change
  // places.
  Bytes snmp(184, 0);
  snmp[20] = 1;
  snmp[24] = 'A';
  snmp[64] = 'C';
  snmp[104] = 'B';
  snmp[144] = 'D';
  std::uint8_t record[164] = {};
  DecodeUdp(*FindUdpRow(40)->spec, snmp, dsc_args{}, record);
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(std::string({char(record[4]), char(record[44]), char(record[84]), char(record[124])}), "ABCD");
}

TEST(LegacyTables, MainRequestsCarryTheirTail) {
  dsc_device d;
  d.apid = 0x11223344;
  d.hwid = 0x5566;
  std::uint8_t out[24] = {};
  // The 22 bytes end in a two-byte tail at 20 and 21, for the first and second argument. apid and
  // hwid start with their low bytes at 8 and 12.
  std::size_t n = EncodeUdp(*FindUdpRow(33)->spec, 33, d, dsc_args{255}, out);
  EXPECT_EQ(n, 22u);
  EXPECT_EQ(out[0], 33);
  EXPECT_EQ(out[3], 22);
  EXPECT_EQ(out[8], 0x44);
  EXPECT_EQ(out[12], 0x66);
  EXPECT_EQ(out[20], 255);
  n = EncodeUdp(*FindUdpRow(49)->spec, 49, d, dsc_args{0, 7}, out);
  EXPECT_EQ(n, 22u);
  EXPECT_EQ(out[21], 7);
}

TEST(LegacyTables, TcpRowsPlaceArgumentsAndInputs) {
  std::uint8_t frame[64] = {};
  // The four-byte head ends with the number of bytes after it, high byte first: 6 here, for a
  // four-byte value and a two-byte first argument. The arguments are little-endian, and this row
  // sends the value first.
  EncodeTcp(*FindTcpRow(33)->spec, 33, dsc_args{2, 0x0a0b0c0d}, frame);
  EXPECT_EQ(Bytes(frame, frame + 10), (Bytes{33, 1, 0, 6, 0x0d, 0x0c, 0x0b, 0x0a, 2, 0}));
  const std::uint8_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EncodeTcp(*FindTcpRow(39)->spec, 39, dsc_args{3, 0, input}, frame);
  EXPECT_EQ(Bytes(frame, frame + 16), (Bytes{39, 1, 0, 12, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Texts are cut to their limit and padded with zeros.
  const char text[] = "a-serial-port-name-longer";
  EncodeTcp(*FindTcpRow(55)->spec, 55, dsc_args{1, 0, text}, frame);
  // The 16-byte field keeps 15 characters so that its last byte stays zero; the explicit lengths
  // make that zero part of the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(frame + 8), 16), std::string("a-serial-port-n\0", 16));
}

TEST(LegacyTables, FamilyListsLongerThanAllowedCopyNothing) {
  dsc_family_request request{2, 5, 3};
  // 36 is 28 bytes before the list, 2 for the count and 3 values of 2 bytes.
  EXPECT_EQ(FamilyReplyLimit(request), 36u);
  std::uint16_t count = 0xeeee, values[3] = {0xeeee, 0xeeee, 0xeeee};
  Bytes reply(36, 0);
  reply[28] = 4;  // more than the 3 allowed
  EXPECT_EQ(DecodeFamily(request, reply, {&count, values}), 0);
  EXPECT_EQ(count, 0xeeee);
  EXPECT_EQ(values[0], 0xeeee);
  reply[28] = 2;
  reply[30] = 9;
  reply[32] = 8;
  EXPECT_EQ(DecodeFamily(request, reply, {&count, values}), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(values[0], 9);
  EXPECT_EQ(values[1], 8);
  EXPECT_EQ(values[2], 0xeeee);
  // A count that the reply does not hold is refused too.
  EXPECT_EQ(DecodeFamily(request, Bytes(reply.begin(), reply.begin() + 32), {&count, values}), 0);

  // Sub-code 4: two lengths, each within its size.
  dsc_family_request texts{2, 4, 4, 2};
  // 38 is 28 bytes and two texts at full size, 4 and 2, each after a two-byte length. The second
  // length directly follows the first text, so 3 characters put it at 28 + 2 + 3 = 33.
  Bytes r4(38, 0);
  r4[28] = 3;
  std::memcpy(&r4[30], "abc", 3);
  r4[33] = 2;
  std::memcpy(&r4[35], "de", 2);
  char a[4] = {}, b[2] = {};
  EXPECT_EQ(DecodeFamily(texts, r4, {a, b}), 1);
  EXPECT_EQ(std::string(a, 3), "abc");
  EXPECT_EQ(std::string(b, 2), "de");
  r4[33] = 3;
  EXPECT_EQ(DecodeFamily(texts, r4, {a, b}), 0);
  // Sizes the caller names never make a reply larger than a datagram.
  EXPECT_EQ(FamilyReplyLimit({2, 8, 0xffff}), 65536u);
}

TEST(LegacyTables, SecondSetLineSettings) {
  // Parity 1 adds 0x40 and parity 2 adds 0x80. The stop-bit flag 0x04 moves to 0x08 with 8 data
  // bits, as in 0x07 to 0x0b, but stays in place with 5. Flag 0x08 alone turns into 0x20; together
  // with 0x10 it is dropped, so 0x1b gives 0x13.
  struct Case {
    std::uint8_t format, parity, byte;
  } cases[] = {
      {0x03, 0, 0x03},        // 8 bits
      {0x07, 0, 0x0b},        // 8 bits, two stop bits
      {0x04, 1, 0x44},        // 5 bits, 1.5 stop bits, odd
      {0x0b, 2, 0xa3},        // odd-style bit 0x08: +0x20, even
      {0x1b, 0, 0x13},
  };
  for (const auto& c : cases) EXPECT_EQ(SecondFormatByte(c.format, c.parity), c.byte) << int(c.format);
  std::uint32_t speed = 0;
  std::uint8_t format = 0, parity = 0;
  EXPECT_EQ(DecodeSecondLine(13, 0x43, &speed, &format, &parity), 0);
  EXPECT_EQ(speed, 115200u);
  EXPECT_EQ(format, 3);
  EXPECT_EQ(parity, 1);
  EXPECT_EQ(DecodeSecondLine(15, 0, &speed, &format, &parity), -1);
  EXPECT_EQ(DecodeSecondLine(255, 0, &speed, &format, &parity), -1);
}

TEST(LegacyTables, MaskedReadsGiveClearTextsAndStayWithinTheCallersRows) {
  // A PPP table of 20 rows (more than 16) whose passwords are masked with t.
  const std::uint32_t t = 0x00c0ffee;
  // 524 is a 12-byte head, with the count at 4 and t at 8, and 16 rows of 32 bytes, each a 16-byte
  // name and a 16-byte password. The count of 20 must therefore be reported as 16.
  Bytes reply(524, 0);
  reply[4] = 20;
  std::memcpy(&reply[8], &t, 4);
  for (std::size_t i = 0; i < 16; ++i) {
    std::uint8_t* row = &reply[12 + 32 * i];
    std::memcpy(row, "user", 4);
    std::memcpy(row + 16, "pppsecret", 9);
    // The pad of a 16-character session password uses its first 15.
    Mask(row + 16, 16, "session-passwor", t);
  }
  Bytes rows(16 * 32 + 1, 0xee);
  dsc_ppp_table table{0, rows.data(), "session-password"};
  EXPECT_EQ(DecodeTcpReply(120, reply, dsc_args{0, 0, &table}), 1);
  EXPECT_EQ(table.count, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&rows[15 * 32 + 16])), "pppsecret");
  EXPECT_EQ(rows[16 * 32], 0xee);

  // The mail login: the password unmasked with the reply's t.
  Bytes mail(40, 0);
  std::memcpy(&mail[4], &t, 4);
  std::memcpy(&mail[8], "mailuser", 8);
  std::memcpy(&mail[24], "mailpass", 8);
  Mask(&mail[24], 16, "session", t);
  char user[16], password[16];
  dsc_mail_login login{user, password, "session"};
  EXPECT_EQ(DecodeTcpReply(97, mail, dsc_args{0, 0, &login}), 1);
  EXPECT_STREQ(user, "mailuser");
  EXPECT_STREQ(password, "mailpass");

  // Account entries: at most the caller's capacity.
  Bytes entries(652, 0);
  // The reply holds all 16 entries it counts, 12 + 16 * 40 = 652 bytes, but the caller has room
  // for 2.
  entries[4] = 16;
  Bytes out(2 * 40, 0);
  dsc_masked_records records{0, 0, out.data(), 2, "session"};
  EXPECT_EQ(DecodeTcpReply(116, entries, dsc_args{0, 0, &records}), 1);
  EXPECT_EQ(records.count, 2u);
}

TEST(LegacyTables, Ipv6SettingsFrames) {
  Bytes address = Ipv6Request(kIpv6Address, dsc_args{2, 0, "fe80::1"});
  ASSERT_EQ(address.size(), 30u);
  EXPECT_EQ(Bytes(address.begin(), address.begin() + 12), (Bytes{121, 1, 0, 26, 1, 0, 0, 0, 0, 2, 0, 1}));
  EXPECT_EQ(address[12], 0xfe);
  EXPECT_EQ(address[27], 1);
  EXPECT_EQ(address[28], 2);
  Bytes prefix = Ipv6Request(kIpv6PrefixLength, dsc_args{3, 64});
  EXPECT_EQ(prefix, (Bytes{121, 1, 0, 12, 1, 0, 0, 0, 0, 2, 0, 2, 64, 0, 3, 0}));
  // Text that is not an IPv6 address, or a setting number without a frame, gives an empty result
  // instead of a partial frame.
  EXPECT_EQ(Ipv6Request(kIpv6Gateway, dsc_args{1, 0, "10.0.0.1"}), Bytes{});
  EXPECT_EQ(Ipv6Request(0x40002, dsc_args{1, 0, "::1"}), Bytes{});
}

Bytes Image(std::uint16_t type1, std::uint32_t off1, std::uint32_t len1, std::uint16_t type2, std::uint32_t off2,
            std::uint32_t len2) {
  // The part records are 16 bytes each, at 64 and 80, with the type at +0, the offset at +4 and
  // the length at +8.
  Bytes head(96, 0);
  std::memcpy(head.data(), "*FRM", 4);
  auto put = [&](std::size_t at, std::uint16_t type, std::uint32_t off, std::uint32_t len) {
    head[at] = static_cast<std::uint8_t>(type);
    std::memcpy(&head[at + 4], &off, 4);
    std::memcpy(&head[at + 8], &len, 4);
  };
  put(64, type1, off1, len1);
  put(80, type2, off2, len2);
  return head;
}

TEST(LegacyTables, FirmwareHeadIsCheckedBeforeAnythingIsSent) {
  // A part may end exactly where the file does: 196 + 50 = 246 passes and 196 + 51 fails. An empty
  // part at the end of a 96-byte file passes too, and the types may come in either order.
  struct Case {
    Bytes head;
    std::uint64_t size;
    int result;
  } cases[] = {
      {Image(1, 96, 100, 2, 196, 50), 246, 1},
      {Image(3, 96, 100, 1, 196, 50), 246, 1},
      {Image(1, 96, 100, 2, 196, 51), 246, -9},    // part 2 beyond the file
      {Image(1, 96, 100, 4, 196, 50), 246, -9},    // type without a command
      {Image(0, 96, 100, 2, 196, 50), 246, -9},
      {Image(1, 0xffffff00u, 0x200, 2, 0, 0), 246, -9},  // no wrap-around
      {Image(1, 96, 0, 2, 96, 0), 96, 1},
      {Bytes(96, 0), 96, -9},                      // no magic
      {Bytes(10, '*'), 10, -9},
  };
  for (const auto& c : cases) {
    FirmwarePart parts[2];
    EXPECT_EQ(ParseFirmwareHead(c.head, c.size, parts), c.result);
  }
  FirmwarePart parts[2];
  ASSERT_EQ(ParseFirmwareHead(Image(1, 96, 100, 3, 196, 50), 246, parts), 1);
  EXPECT_EQ(parts[0].command, 5);
  EXPECT_EQ(parts[1].command, 8);
}

TEST(LegacyTables, FlashWaitIsSharedByLength) {
  // 3000000 of 4000000 bytes get three quarters of the wait. The product 60000 * 3000000 exceeds
  // 32 bits, so a narrower calculation would fail here. With no length at all the whole wait is
  // returned.
  EXPECT_EQ(FlashShare(60000, 3000000, 3000000, 1000000), 45000);
  EXPECT_EQ(FlashShare(60000, 1000000, 3000000, 1000000), 15000);
  EXPECT_EQ(FlashShare(60000, 0, 0, 0), 60000);
}

}  // namespace
}  // namespace plugins::legacy
