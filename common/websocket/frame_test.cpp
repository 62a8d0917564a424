/*
 * Pins down the framing functions, the message assembler and the UTF-8 check with hand-written
 * bytes. Client frames come either from literals or from Masked, which can also build length forms
 * a correct client would not send, so each refusal is matched to its own error text or close code.
 * The MessageReader tests skip the parser and hand Frame values straight to Take. They reuse one
 * reader across calls, so the order of the calls matters: what an earlier frame left behind
 * decides the later answer.
 */
#include "common/websocket/frame.hpp"

#include <gtest/gtest.h>

namespace common::websocket {
namespace {

using Status = ParseResult::Status;
using Kind = MessageReader::Event::Kind;

// A client frame with the mask 0x37 0xfa 0x21 0x3d (the RFC's example).
std::string Masked(std::uint8_t first, std::string_view payload, int lengthForm = 0) {
  // A lengthForm of 0 picks the shortest form, while 126 or 127 forces a longer one. Five bytes
  // with 126 skip the first branch and are written as 126, 0x00, 0x05.
  std::string out(1, static_cast<char>(first));
  size_t n = payload.size();
  if (n < 126 && lengthForm == 0) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF && lengthForm != 127) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    // Eight bytes, highest first. Widening to 64 bits keeps the shift by 56 defined where size_t
    // has only 32.
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((uint64_t{n} >> s) & 0xFF));
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

TEST(FrameTest, ParsesTheRfcExampleAndWaitsForMissingBytes) {
  // 0x81 is the final bit plus text, 0x85 the mask bit plus length 5. After the four mask bytes,
  // 0x7f ^ 0x37 gives 0x48, 'H'.
  const std::string hello = "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58";
  for (size_t cut = 0; cut < hello.size(); ++cut) {
    EXPECT_EQ(ParseClientFrame(hello.substr(0, cut), 1024).status, Status::kNeedMore) << cut;
  }
  // Bytes after the frame must be left alone, so that a caller can go on parsing at `consumed`.
  auto r = ParseClientFrame(hello + "trailing", 1024);
  ASSERT_EQ(r.status, Status::kFrame);
  EXPECT_EQ(r.consumed, hello.size());
  EXPECT_TRUE(r.frame.fin);
  EXPECT_EQ(r.frame.opcode, Opcode::kText);
  EXPECT_EQ(r.frame.payload, "Hello");
}

TEST(FrameTest, LongerLengthForms) {
  std::string big(300, 'x');
  auto r = ParseClientFrame(Masked(0x82, big), 1024);
  ASSERT_EQ(r.status, Status::kFrame);
  EXPECT_EQ(r.frame.payload, big);
  // 70000 is above 0xFFFF, so this takes the 64-bit form, where 300 took the 16-bit one.
  std::string huge(70000, 'y');
  r = ParseClientFrame(Masked(0x82, huge), 100000);
  ASSERT_EQ(r.status, Status::kFrame);
  EXPECT_EQ(r.frame.payload.size(), 70000u);
}

TEST(FrameTest, RefusesWhatBreaksTheProtocol) {
  auto error = [](std::string bytes, size_t max = 1024) {
    auto r = ParseClientFrame(bytes, max);
    EXPECT_EQ(r.status, Status::kError);
    return std::make_pair(r.closeCode, r.error);
  };
  EXPECT_EQ(error(std::string("\x81\x05Hello", 7)),
            std::make_pair(uint16_t{1002}, std::string("client frame not masked")));
  // 0xC1 is 0x81 with the reserved bit 0x40 added.
  EXPECT_EQ(error(Masked(0xC1, "x")).second, "reserved bits set");
  EXPECT_EQ(error(Masked(0x83, "x")).second, "unknown opcode");
  EXPECT_EQ(error(Masked(0x09, "x")).second, "fragmented control frame");
  EXPECT_EQ(error(Masked(0x89, std::string(126, 'p'))).second, "control frame too long");
  EXPECT_EQ(error(Masked(0x81, "short", 126)).second, "length not in its shortest form");
  EXPECT_EQ(error(Masked(0x81, std::string(200, 'a'), 127)).second, "length not in its shortest form");
  EXPECT_EQ(error(Masked(0x81, std::string(2000, 'a'))),
            std::make_pair(uint16_t{1009}, std::string("frame too large")));
  // A declared length is refused before its payload arrives.
  std::string header("\x81\xFF\x00\x00\x00\x01\x00\x00\x00\x00", 10);
  EXPECT_EQ(error(header).second, "frame too large");
  // The top bit of the 64-bit length must be 0. Setting it has an error of its own, apart from the
  // size limit.
  std::string topBit("\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10);
  EXPECT_EQ(error(topBit).second, "length out of range");
}

TEST(FrameTest, ServerFramesAreUnmasked) {
  EXPECT_EQ(EncodeServerFrame(Opcode::kText, "Hello"), std::string("\x81\x05Hello"));
  // 256 does not fit the 7-bit form, so 0x7E announces the two bytes 0x01 0x00. The expected
  // strings carry explicit sizes because they contain NUL bytes.
  std::string mid = EncodeServerFrame(Opcode::kBinary, std::string(256, 'z'));
  EXPECT_EQ(mid.substr(0, 4), std::string("\x82\x7E\x01\x00", 4));
  std::string big = EncodeServerFrame(Opcode::kText, std::string(65536, 'z'));
  EXPECT_EQ(big.substr(0, 10), std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // The literal is split because a hex escape takes every hex digit that follows, and 'b' is one.
  // The payload is 0x03E8 (1000) and three letters, 5 bytes.
  EXPECT_EQ(EncodeCloseFrame(1000, "bye"), std::string("\x88\x05\x03\xE8"
                                                       "bye",
                                                       7));
  // 2 header bytes and the 125 allowed: 2 for the code, 123 left of the reason.
  EXPECT_EQ(EncodeCloseFrame(1000, std::string(200, 'r')).size(), 127u);
}

TEST(MessageReaderTest, AssemblesFragmentsAroundControlFrames) {
  MessageReader reader(16);
  EXPECT_EQ(reader.Take({false, Opcode::kText, "Hel"}).kind, Kind::kNone);
  auto ping = reader.Take({true, Opcode::kPing, "p"});
  EXPECT_EQ(ping.kind, Kind::kPing);
  EXPECT_EQ(ping.payload, "p");
  auto done = reader.Take({true, Opcode::kContinuation, "lo"});
  EXPECT_EQ(done.kind, Kind::kText);
  EXPECT_EQ(done.payload, "Hello");
}

TEST(MessageReaderTest, RefusesBrokenSequencesBigMessagesAndBadText) {
  MessageReader reader(8);
  EXPECT_EQ(reader.Take({true, Opcode::kContinuation, "x"}).closeCode, 1002);
  EXPECT_EQ(reader.Take({false, Opcode::kText, "a"}).kind, Kind::kNone);
  // A new text frame may not start while the message begun by "a" is still open.
  EXPECT_EQ(reader.Take({true, Opcode::kText, "b"}).closeCode, 1002);
  MessageReader small(8);
  EXPECT_EQ(small.Take({false, Opcode::kBinary, "12345"}).kind, Kind::kNone);
  // 5 + 4 = 9 bytes exceed the limit of 8, though each fragment alone fits.
  EXPECT_EQ(small.Take({true, Opcode::kContinuation, "6789"}).closeCode, 1009);
  // 0xC3 needs a continuation byte and 0x28 is not one. Getting 1007 here, not 1002, also shows
  // that the refused message above no longer counts as open.
  EXPECT_EQ(small.Take({true, Opcode::kText, std::string("\xC3\x28", 2)}).closeCode, 1007);
  EXPECT_EQ(small.Take({true, Opcode::kText, "\xE2\x82\xAC"}).kind, Kind::kText);
}

TEST(MessageReaderTest, CloseFrames) {
  MessageReader reader(8);
  auto none = reader.Take({true, Opcode::kClose, ""});
  EXPECT_EQ(none.kind, Kind::kClose);
  EXPECT_EQ(none.closeCode, 1005);
  auto bye = reader.Take({true, Opcode::kClose,
                          std::string("\x03\xE9"
                                      "bye",
                                      5)});
  EXPECT_EQ(bye.kind, Kind::kClose);
  EXPECT_EQ(bye.closeCode, 1001);
  EXPECT_EQ(bye.payload, "bye");
  // One byte cannot hold the two-byte status code.
  EXPECT_EQ(reader.Take({true, Opcode::kClose, "x"}).closeCode, 1002);
  EXPECT_EQ(reader.Take({true, Opcode::kClose, std::string("\x03\xED", 2)}).closeCode,
            1002);  // 1005 is reserved
}

TEST(Utf8Test, RejectsOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(ValidUtf8("plain \xF0\x9F\x98\x80"));
  // In order: '/' stretched to two bytes, the surrogate U+D800, a four-byte sequence lacking its
  // last byte, and U+110000, one past the highest code point.
  EXPECT_FALSE(ValidUtf8("\xC0\xAF"));
  EXPECT_FALSE(ValidUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(ValidUtf8("\xF0\x9F\x98"));
  EXPECT_FALSE(ValidUtf8("\xF4\x90\x80\x80"));
}

}  // namespace
}  // namespace common::websocket
