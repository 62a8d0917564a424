/*
 * Checks that MQTT packets and bytes turn into each other as the codec promises, with wire bytes
 * written out as hex text. Two tables carry much of the work: valid packets are run through
 * decoding and encoding, invalid ones must each be refused with one particular error code.
 * DecodeOne feeds bytes to a fresh Decoder in chunks of a chosen size, so the same case can be
 * tried whole and split. Further tests drive the Decoder directly where its state between calls
 * matters, and the last group covers PreReadConnect, which takes a CONNECT body without its fixed
 * header. The tests share no state.
 */
#include "common/mqtt/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace common::mqtt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits on whitespace and reads each token in base 16, so "30 07" gives the two bytes 0x30 and
// 0x07. Keep tokens to two digits: the cast drops all but the low eight bits of a larger number,
// and std::stoul throws on text that is not hex. An empty text gives an empty vector.
Bytes Hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string token;
  while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  return out;
}

// Writes two upper-case digits per byte with one space between, the same style as the literals in
// the tables. Tests compare this text instead of the raw vectors, so a failure shows the bytes in
// a form that can be pasted back into Hex.
std::string HexOf(const Bytes& bytes) {
  std::string out;
  for (auto b : bytes) {
    static const char* digits = "0123456789ABCDEF";
    if (!out.empty()) out += ' ';
    // The high nibble comes first: 0x3C gives b >> 4 = 3 and b & 0xF = 12, written "3C".
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Decodes exactly one packet from all of `bytes`, in chunks of `chunk` bytes.
std::expected<Packet, Error> DecodeOne(const Bytes& bytes, std::size_t chunk = 0,
                                       std::size_t max = kMaxRemainingLength + 5) {
  // One decoder serves all the chunks, because a packet cut between two of them lives on only in
  // the decoder's own state.
  Decoder decoder(max);
  std::optional<Packet> found;
  // Chunk 0 means everything at once. The extra 1 keeps the step above zero even for empty input.
  if (chunk == 0) chunk = bytes.size() + 1;
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    std::span<const std::uint8_t> input(bytes.data() + pos, std::min(chunk, bytes.size() - pos));
    // Next stops at the end of a packet and may leave bytes behind, so it is called until the
    // chunk is used up. This is also what exposes a second packet in the same bytes.
    while (!input.empty()) {
      auto next = decoder.Next(input);
      if (!next) return std::unexpected(next.error());
      if (*next) {
        EXPECT_FALSE(found) << "more than one packet in " << HexOf(bytes);
        found = std::move(**next);
      }
    }
  }
  // Input that ends inside a packet comes back as kFieldOutOfBounds, a code the decoder itself
  // also uses; only the text "incomplete" tells them apart. A table entry expecting that code
  // therefore needs a remaining length that matches its body.
  if (!found) return std::unexpected(Error{ErrorCode::kFieldOutOfBounds, "incomplete"});
  EXPECT_TRUE(decoder.Idle());
  return std::move(*found);
}

Payload P(std::string_view text) { return Payload::Copy(text); }

// The hex and the packet must stand for each other in both directions. The hex therefore has to be
// the exact form that Encode writes, not merely one that the decoder accepts.
struct ValidCase {
  std::string name;
  std::string hex;
  Packet packet;
};

// In "connect full" the flags byte EC is user name 80, password 40, will retain 20, will QoS 1 as
// 08 and will 04, with clean session 02 left out. Its length 0x20 is 32: 10 bytes up to the keep
// alive, then 4 for the client identifier, 5 and 5 for the will's topic and payload, 3 for the
// user name and 5 for the password.
std::vector<ValidCase> Valid() {
  Connect full;
  full.clean_session = false;
  full.keep_alive = 10;
  full.client_id = "c1";
  full.will = Will{"w/t", P("bye"), QoS::kAtLeastOnce, true};
  full.user_name = "u";
  // The explicit length keeps the zero byte and the "q" after it; built from the literal alone,
  // the string would end at "p". On the wire it is 00 03 70 00 71, since a password is binary data
  // and may hold a zero, unlike the UTF-8 fields.
  full.password = std::string("p\0q", 3);

  // Leans on the defaults of Connect: the expected bytes show level 04, flags 02 for a clean
  // session, and 00 00 for an empty client identifier. Changing a default breaks this case.
  Connect minimal;
  minimal.keep_alive = 60;

  Connect v31;
  // The level alone selects the protocol name when encoding: no name is set here, yet the expected
  // bytes carry "MQIsdp" where level 4 carries "MQTT".
  v31.protocol_level = 3;
  v31.keep_alive = 60;
  v31.client_id = "x";

  // Publish initialisers run topic, payload, QoS, retain, dup, packet identifier. In the first
  // byte 3B of the QoS 1 case, 3 is the packet type and B is dup 8, QoS 1 as 2 and retain 1.
  return {
      {"connect minimal", "10 0C 00 04 4D 51 54 54 04 02 00 3C 00 00", minimal},
      {"connect full",
       "10 20 00 04 4D 51 54 54 04 EC 00 0A 00 02 63 31 00 03 77 2F 74 00 03 62 79 65 00 01 75 00 03 70 00 "
       "71",
       full},
      {"connect MQIsdp level 3", "10 0F 00 06 4D 51 49 73 64 70 03 02 00 3C 00 01 78", v31},
      {"connack accepted", "20 02 00 00", ConnAck{false, ConnectReturnCode::kAccepted}},
      {"connack session present", "20 02 01 00", ConnAck{true, ConnectReturnCode::kAccepted}},
      {"connack not authorized", "20 02 00 05", ConnAck{false, ConnectReturnCode::kNotAuthorized}},
      {"publish qos 0", "30 07 00 03 61 2F 62 68 69", Publish{"a/b", P("hi")}},
      {"publish qos 1 dup retain", "3B 09 00 03 61 2F 62 00 07 68 69",
       Publish{"a/b", P("hi"), QoS::kAtLeastOnce, true, true, 7}},
      {"publish qos 2 empty payload", "34 07 00 03 61 2F 62 12 34",
       Publish{"a/b", P(""), QoS::kExactlyOnce, false, false, 0x1234}},
      // "ä😀": two- and four-byte sequences.
      {"publish utf-8 topic", "30 08 00 06 C3 A4 F0 9F 98 80", Publish{"\xC3\xA4\xF0\x9F\x98\x80", P("")}},
      {"puback", "40 02 00 01", PubAck{1}},
      {"pubrec", "50 02 12 34", PubRec{0x1234}},
      {"pubrel", "62 02 00 05", PubRel{5}},
      {"pubcomp", "70 02 FF FF", PubComp{0xFFFF}},
      {"subscribe", "82 0C 00 01 00 03 61 2F 23 01 00 01 2B 00",
       Subscribe{1, {{"a/#", QoS::kAtLeastOnce}, {"+", QoS::kAtMostOnce}}}},
      {"suback", "90 05 00 01 00 01 80", SubAck{1, {0, 1, 0x80}}},
      {"unsubscribe", "A2 07 00 02 00 03 61 2F 62", Unsubscribe{2, {"a/b"}}},
      {"unsuback", "B0 02 00 02", UnsubAck{2}},
      {"pingreq", "C0 00", PingReq{}},
      {"pingresp", "D0 00", PingResp{}},
      {"disconnect", "E0 00", Disconnect{}},
  };
}

TEST(CodecTest, DecodesEveryValidPacket) {
  for (const auto& c : Valid()) {
    auto packet = DecodeOne(Hex(c.hex));
    // ASSERT and not EXPECT, because the next line dereferences the result, which is undefined
    // when it holds an error. The first bad case thus ends the test, and its name is in the
    // message.
    ASSERT_TRUE(packet) << c.name << ": " << packet.error().message;
    EXPECT_TRUE(*packet == c.packet) << c.name;
  }
}

TEST(CodecTest, EncodesEveryValidPacketToTheSameBytes) {
  for (const auto& c : Valid()) {
    auto bytes = Encode(c.packet);
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().message;
    EXPECT_EQ(HexOf(*bytes), HexOf(Hex(c.hex))) << c.name;
  }
}

// With one byte per call, the type, the remaining length and both halves of a two-byte field
// arrive separately, so anything the decoder fails to carry over shows up here. Packets such as C0
// 00 have no body and must complete on the length byte itself.
TEST(CodecTest, DecodesByteByByte) {
  for (const auto& c : Valid()) {
    auto packet = DecodeOne(Hex(c.hex), 1);
    ASSERT_TRUE(packet) << c.name << ": " << packet.error().message;
    EXPECT_TRUE(*packet == c.packet) << c.name;
  }
}

// The length 87 00 is 7 with the continuation bit set, followed by 0 times 128, so it is still 7.
// This case cannot join Valid(), because Encode would write the single byte 07 and the comparison
// of bytes would fail.
TEST(CodecTest, AcceptsANonMinimalRemainingLength) {
  auto packet = DecodeOne(Hex("30 87 00 00 03 61 2F 62 68 69"));
  ASSERT_TRUE(packet) << packet.error().message;
  EXPECT_TRUE(*packet == Packet(Publish{"a/b", P("hi")}));
}

// The code is compared exactly, while the message only has to be non-empty; exact texts are
// checked in ErrorMessagesSayWhatIsWrong.
struct InvalidCase {
  std::string name;
  std::string hex;
  ErrorCode code;
};

// Some cases also pin the order of the checks. "connect will qos 3" has flags 1E, that is QoS 3 as
// 18, will 04 and clean session 02, but no will topic follows; kInvalidQoS is expected, so the
// flags must be judged before the will is read. In SUBSCRIBE the QoS byte 03 gives kInvalidQoS,
// while 04 sets a reserved bit and gives kInvalidFlags.
std::vector<InvalidCase> Invalid() {
  return {
      {"reserved type 0", "00 00", ErrorCode::kInvalidPacketType},
      {"reserved type 15", "F0 00", ErrorCode::kInvalidPacketType},
      {"connect with flags", "11 0C 00 04 4D 51 54 54 04 02 00 3C 00 00", ErrorCode::kInvalidFlags},
      {"connack with flags", "28 02 00 00", ErrorCode::kInvalidFlags},
      {"publish qos 3", "36 05 00 03 61 2F 62", ErrorCode::kInvalidQoS},
      {"publish dup with qos 0", "38 03 00 01 61", ErrorCode::kInvalidFlags},
      {"puback with flags", "41 02 00 01", ErrorCode::kInvalidFlags},
      {"pubrel without its flags", "60 02 00 01", ErrorCode::kInvalidFlags},
      {"subscribe without its flags", "80 06 00 01 00 01 61 00", ErrorCode::kInvalidFlags},
      {"unsubscribe without its flags", "A0 05 00 01 00 01 61", ErrorCode::kInvalidFlags},
      {"pingreq with flags", "C1 00", ErrorCode::kInvalidFlags},
      {"disconnect with flags", "E2 00", ErrorCode::kInvalidFlags},
      {"remaining length of 5 bytes", "30 FF FF FF FF 7F", ErrorCode::kMalformedRemainingLength},
      {"puback of length 3", "40 03 00 01 00", ErrorCode::kInvalidLength},
      {"puback of length 1", "40 01 00", ErrorCode::kInvalidLength},
      {"pingreq of length 1", "C0 01 00", ErrorCode::kInvalidLength},
      {"connack of length 3", "20 03 00 00 00", ErrorCode::kInvalidLength},
      {"puback id 0", "40 02 00 00", ErrorCode::kZeroPacketId},
      {"unsuback id 0", "B0 02 00 00", ErrorCode::kZeroPacketId},
      {"publish qos 1 id 0", "32 07 00 03 61 2F 62 00 00", ErrorCode::kZeroPacketId},
      {"publish topic past the end", "30 04 00 05 61 62", ErrorCode::kFieldOutOfBounds},
      {"publish without topic length", "30 01 00", ErrorCode::kFieldOutOfBounds},
      {"publish qos 1 without id", "32 05 00 03 61 2F 62", ErrorCode::kFieldOutOfBounds},
      {"publish empty topic", "30 02 00 00", ErrorCode::kInvalidTopicName},
      {"publish topic with +", "30 05 00 03 61 2F 2B", ErrorCode::kInvalidTopicName},
      {"publish topic with #", "30 05 00 03 61 2F 23", ErrorCode::kInvalidTopicName},
      {"publish topic with U+0000", "30 05 00 03 61 00 62", ErrorCode::kInvalidUtf8},
      {"publish topic overlong", "30 04 00 02 C0 80", ErrorCode::kInvalidUtf8},
      {"publish topic surrogate", "30 05 00 03 ED A0 80", ErrorCode::kInvalidUtf8},
      {"publish topic above U+10FFFF", "30 06 00 04 F4 90 80 80", ErrorCode::kInvalidUtf8},
      {"publish topic cut sequence", "30 04 00 02 61 E2", ErrorCode::kInvalidUtf8},
      {"publish topic stray continuation", "30 03 00 01 80", ErrorCode::kInvalidUtf8},
      {"connect unknown protocol", "10 0C 00 04 4D 51 54 58 04 02 00 3C 00 00",
       ErrorCode::kInvalidProtocolName},
      {"connect level 5", "10 0C 00 04 4D 51 54 54 05 02 00 3C 00 00", ErrorCode::kUnsupportedProtocolLevel},
      {"connect level 3 for MQTT", "10 0C 00 04 4D 51 54 54 03 02 00 3C 00 00",
       ErrorCode::kUnsupportedProtocolLevel},
      {"connect MQIsdp level 4", "10 0F 00 06 4D 51 49 73 64 70 04 02 00 3C 00 01 78",
       ErrorCode::kUnsupportedProtocolLevel},
      {"connect reserved flag", "10 0C 00 04 4D 51 54 54 04 03 00 3C 00 00", ErrorCode::kInvalidConnectFlags},
      {"connect will qos 3", "10 0C 00 04 4D 51 54 54 04 1E 00 3C 00 00", ErrorCode::kInvalidQoS},
      {"connect will qos without will", "10 0C 00 04 4D 51 54 54 04 0A 00 3C 00 00",
       ErrorCode::kInvalidConnectFlags},
      {"connect will retain without will", "10 0C 00 04 4D 51 54 54 04 22 00 3C 00 00",
       ErrorCode::kInvalidConnectFlags},
      {"connect password without user", "10 0F 00 04 4D 51 54 54 04 42 00 3C 00 00 00 01 70",
       ErrorCode::kInvalidConnectFlags},
      {"connect client id past the end", "10 0C 00 04 4D 51 54 54 04 02 00 3C 00 05",
       ErrorCode::kFieldOutOfBounds},
      {"connect without keep alive", "10 08 00 04 4D 51 54 54 04 02", ErrorCode::kFieldOutOfBounds},
      {"connect protocol name past the end", "10 03 00 04 4D", ErrorCode::kFieldOutOfBounds},
      {"connect without will topic", "10 0C 00 04 4D 51 54 54 04 06 00 3C 00 00",
       ErrorCode::kFieldOutOfBounds},
      {"connect without user name", "10 0C 00 04 4D 51 54 54 04 82 00 3C 00 00",
       ErrorCode::kFieldOutOfBounds},
      {"connect trailing byte", "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 00 FF", ErrorCode::kTrailingBytes},
      {"connect will topic with +", "10 13 00 04 4D 51 54 54 04 06 00 3C 00 00 00 01 2B 00 02 68 69",
       ErrorCode::kInvalidTopicName},
      {"connect client id with U+0000", "10 0D 00 04 4D 51 54 54 04 02 00 3C 00 01 00",
       ErrorCode::kInvalidUtf8},
      {"connack reserved flags", "20 02 02 00", ErrorCode::kInvalidFlags},
      {"connack return code 6", "20 02 00 06", ErrorCode::kInvalidReturnCode},
      {"connack session present with refusal", "20 02 01 05", ErrorCode::kInvalidFlags},
      {"subscribe without filters", "82 02 00 01", ErrorCode::kNoTopicFilters},
      {"subscribe qos 3", "82 06 00 01 00 01 61 03", ErrorCode::kInvalidQoS},
      {"subscribe reserved bits", "82 06 00 01 00 01 61 04", ErrorCode::kInvalidFlags},
      {"subscribe a#", "82 07 00 01 00 02 61 23 00", ErrorCode::kInvalidTopicFilter},
      {"subscribe #/a", "82 08 00 01 00 03 23 2F 61 00", ErrorCode::kInvalidTopicFilter},
      {"subscribe a/+b", "82 09 00 01 00 04 61 2F 2B 62 00", ErrorCode::kInvalidTopicFilter},
      {"subscribe empty filter", "82 05 00 01 00 00 00", ErrorCode::kInvalidTopicFilter},
      {"subscribe without qos byte", "82 05 00 01 00 01 61", ErrorCode::kFieldOutOfBounds},
      {"subscribe id 0", "82 06 00 00 00 01 61 00", ErrorCode::kZeroPacketId},
      {"subscribe filter invalid utf-8", "82 06 00 01 00 01 FF 00", ErrorCode::kInvalidUtf8},
      {"suback return code 3", "90 03 00 01 03", ErrorCode::kInvalidReturnCode},
      {"suback without return codes", "90 02 00 01", ErrorCode::kInvalidLength},
      {"unsubscribe without filters", "A2 02 00 01", ErrorCode::kNoTopicFilters},
      {"unsubscribe empty filter", "A2 04 00 01 00 00", ErrorCode::kInvalidTopicFilter},
      {"unsubscribe filter past the end", "A2 05 00 01 00 02 61", ErrorCode::kFieldOutOfBounds},
  };
}

TEST(CodecTest, RefusesEveryInvalidPacket) {
  for (const auto& c : Invalid()) {
    // Each case runs once whole and once byte by byte, and must give the same code both times: the
    // error may not depend on how the socket happened to cut the stream.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      auto packet = DecodeOne(Hex(c.hex), chunk);
      ASSERT_FALSE(packet) << c.name << " was accepted";
      EXPECT_EQ(packet.error().code, c.code) << c.name << ": " << packet.error().message;
      EXPECT_FALSE(packet.error().message.empty());
    }
  }
}

// These texts are compared in full, so rewording a message in the codec means changing it here
// too. They include the value at fault, such as the QoS, the level or the announced size.
TEST(CodecTest, ErrorMessagesSayWhatIsWrong) {
  EXPECT_EQ(DecodeOne(Hex("36 05 00 03 61 2F 62")).error().message, "PUBLISH has QoS 3");
  EXPECT_EQ(DecodeOne(Hex("30 FF FF FF FF 7F")).error().message, "remaining length is longer than 4 bytes");
  EXPECT_EQ(DecodeOne(Hex("30 04 00 05 61 62")).error().message,
            "PUBLISH topic name of 5 bytes runs past the end of the packet");
  EXPECT_EQ(DecodeOne(Hex("10 0C 00 04 4D 51 54 54 05 02 00 3C 00 00")).error().message,
            "CONNECT protocol \"MQTT\" has unsupported level 5");
  EXPECT_EQ(DecodeOne(Hex("30 05 00 03 61 2F 2B")).error().message,
            "PUBLISH topic name: topic name contains a wildcard");
  // 0x65 announces 101 bytes, and the type and length bytes bring the total to 103, over the limit
  // of 100. No body is given, so the message has to come from the announced length alone.
  EXPECT_EQ(DecodeOne(Hex("30 65"), 0, 100).error().message,
            "PUBLISH of 103 bytes exceeds the maximum packet size of 100 bytes");
}

// The three length bytes give 127 + 127 * 128 + 127 * 16384 = 2097151, far over 1024. Only the
// header is passed in, so a decoder that waited for the body, or reserved room for it first, would
// return no packet here instead of the error.
TEST(CodecTest, RefusesAnOversizedPacketBeforeItsBodyArrives) {
  Decoder decoder(1024);
  Bytes header = Hex("30 FF FF 7F");  // announces 2 MiB
  std::span<const std::uint8_t> input(header);
  auto next = decoder.Next(input);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, ErrorCode::kPacketTooLarge);
}

// The limit counts the type and length bytes too. Measured against the 8 remaining bytes alone, a
// limit of 9 would let this packet through.
TEST(CodecTest, MaximumPacketSizeIsInclusive) {
  // PUBLISH "a" with a 5-byte payload: 2 + 1 + 5 = 8 remaining, 10 in all.
  Bytes bytes = Hex("30 08 00 01 61 31 32 33 34 35");
  EXPECT_TRUE(DecodeOne(bytes, 0, 10));
  auto refused = DecodeOne(bytes, 0, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kPacketTooLarge);
}

// MQTT has no marker between packets, so once one is malformed there is no telling where the next
// begins. The second input is a valid PINGREQ, yet the first error must come back.
TEST(CodecTest, AnErrorIsFinal) {
  Decoder decoder;
  Bytes bad = Hex("00 00");
  std::span<const std::uint8_t> input(bad);
  ASSERT_FALSE(decoder.Next(input));
  Bytes good = Hex("C0 00");
  std::span<const std::uint8_t> more(good);
  auto next = decoder.Next(more);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, ErrorCode::kInvalidPacketType);
  // A decoder that has failed must not look ready for a new packet, even though it holds no
  // partial one.
  EXPECT_FALSE(decoder.Idle());
}

TEST(CodecTest, SplitsSeveralPacketsOfOneRead) {
  // Holds PINGREQ (2 bytes), PUBLISH (9), PUBACK (4) and then only the type byte of a DISCONNECT.
  Bytes stream = Hex("C0 00 30 07 00 03 61 2F 62 68 69 40 02 00 09 E0");
  Decoder decoder;
  std::span<const std::uint8_t> input(stream);
  std::vector<Packet> packets;
  for (;;) {
    auto next = decoder.Next(input);
    ASSERT_TRUE(next) << next.error().message;
    // An empty optional is not an error: the fourth call has taken E0 and needs more input. This
    // is the loop a socket reader would run after each read.
    if (!*next) break;
    packets.push_back(std::move(**next));
  }
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_TRUE(packets[0] == Packet(PingReq{}));
  EXPECT_TRUE(packets[1] == Packet(Publish{"a/b", P("hi")}));
  EXPECT_TRUE(packets[2] == Packet(PubAck{9}));
  EXPECT_TRUE(input.empty());
  EXPECT_FALSE(decoder.Idle());  // DISCONNECT's length byte is still missing
  Bytes rest = Hex("00");
  // A new span over new memory completes the packet begun in the old one, so the decoder must have
  // kept the type byte itself and not a view of the earlier input.
  std::span<const std::uint8_t> tail(rest);
  auto last = decoder.Next(tail);
  // Two layers are tested: the outer value says there was no error, the inner one that a packet is
  // complete.
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE(**last == Packet(Disconnect{}));
  EXPECT_TRUE(decoder.Idle());
}

TEST(CodecTest, ReturnsAPacketAsSoonAsItIsCompleteAndLeavesTheRest) {
  Bytes stream = Hex("C0 00 D0 00");
  Decoder decoder;
  std::span<const std::uint8_t> input(stream);
  auto first = decoder.Next(input);
  ASSERT_TRUE(first && *first);
  // Of the 4 bytes, the PINGREQ took 2, and D0 00 must still be in the span for the next call. A
  // decoder that read ahead would lose or hide the second packet.
  EXPECT_EQ(input.size(), 2u);
}

// The inner scope destroys the decoder, the packet and the input, leaving the copied Payload as
// the only holder of the bytes. It must share ownership of the packet's buffer for the final read
// to be valid.
TEST(CodecTest, PayloadOutlivesDecoderAndInput) {
  Payload payload;
  {
    Bytes bytes = Hex("30 07 00 03 61 2F 62 68 69");
    Decoder decoder;
    std::span<const std::uint8_t> input(bytes);
    auto next = decoder.Next(input);
    ASSERT_TRUE(next && *next);
    payload = std::get<Publish>(**next).payload;
    // Zeroing the input makes a payload that wrongly viewed it read as zeros, instead of perhaps
    // still finding "hi" in freed memory.
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  EXPECT_EQ(payload.text(), "hi");
}

TEST(CodecTest, LargePublishRoundTripsThroughEveryRemainingLengthSize) {
  // The remaining length is the payload plus 11: 2 + 7 for the topic and 2 for the packet
  // identifier. These sizes thus give 131 and 141, then 16391 and 16401, then 2097161 and 2097171,
  // which take two, three and four length bytes.
  for (std::size_t size : {120u, 130u, 16'380u, 16'390u, 2'097'150u, 2'097'160u}) {
    std::string body(size, 'x');
    // Breaks up the run of "x" so that a chunk stored at the wrong offset changes the content:
    // byte 7 becomes "h", byte 14 "o", byte 21 "v".
    for (std::size_t i = 0; i < size; i += 7) body[i] = static_cast<char>('a' + i % 26);
    Publish publish{"big/one", Payload(std::move(body)), QoS::kAtLeastOnce, false, false, 3};
    auto bytes = Encode(publish);
    ASSERT_TRUE(bytes);
    // PublishPacketSize works from sizes alone and must agree with what Encode really wrote,
    // length bytes included. For 120 that is 1 + 2 + 131 = 134.
    EXPECT_EQ(bytes->size(), PublishPacketSize(publish.topic.size(), publish.qos, publish.payload.size()));
    auto decoded = DecodeOne(*bytes, 4096);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_TRUE(*decoded == Packet(publish)) << size;
  }
}

// Each length byte carries seven bits, lowest first, with the top bit set when another follows. So
// 127 fits in 7F, while 128 becomes 80 01, that is 0 plus 1 times 128. The values lie on both
// sides of each step, up to the largest length four bytes can hold. Writing only the header avoids
// having to build a payload of 256 MiB.
TEST(CodecTest, RemainingLengthBoundaries) {
  struct Case {
    std::size_t remaining;
    std::string hex;
  };
  for (const auto& c : std::vector<Case>{{127, "7F"},
                                         {128, "80 01"},
                                         {16'383, "FF 7F"},
                                         {16'384, "80 80 01"},
                                         {2'097'151, "FF FF 7F"},
                                         {2'097'152, "80 80 80 01"},
                                         {268'435'455, "FF FF FF 7F"}}) {
    Bytes out;
    // Topic "t": 3 bytes before the payload.
    ASSERT_TRUE(EncodePublishHeader({"t", QoS::kAtMostOnce, false, false, 0, c.remaining - 3}, out));
    // Drops the type byte in front and the topic field 00 01 74 at the back. At QoS 0 there is no
    // packet identifier, so what is left is exactly the length bytes.
    Bytes length(out.begin() + 1, out.end() - 3);
    EXPECT_EQ(HexOf(length), c.hex) << c.remaining;
  }
}

TEST(CodecTest, EncodeRefusesWhatTheWireCannotCarry) {
  Bytes out;
  // The topic adds 3 bytes, so the remaining length is kMaxRemainingLength + 1, the smallest value
  // that must be refused.
  auto tooLarge = EncodePublishHeader({"t", QoS::kAtMostOnce, false, false, 0, kMaxRemainingLength - 2}, out);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().code, ErrorCode::kPacketTooLarge);
  EXPECT_TRUE(out.empty());

  // A string field has a two-byte length in front and can hold at most 65535 bytes, so 70000
  // cannot be written however much room the packet has.
  std::string longTopic(70'000, 'a');
  auto longField = Encode(Publish{longTopic, P("x")});
  ASSERT_FALSE(longField);
  EXPECT_EQ(longField.error().code, ErrorCode::kFieldTooLong);

  EXPECT_EQ(Encode(PubAck{0}).error().code, ErrorCode::kZeroPacketId);
  EXPECT_EQ(Encode(Publish{"a", P("x"), QoS::kAtLeastOnce, false, false, 0}).error().code,
            ErrorCode::kZeroPacketId);
  // Only dup is set here. At QoS 0 a message is never sent again, so the flag is refused in
  // encoding just as it is in decoding.
  EXPECT_EQ(Encode(Publish{"a", P("x"), QoS::kAtMostOnce, false, true, 0}).error().code,
            ErrorCode::kInvalidFlags);
  EXPECT_EQ(Encode(Publish{"a", P("x"), static_cast<QoS>(3), false, false, 1}).error().code,
            ErrorCode::kInvalidQoS);
  EXPECT_EQ(Encode(Subscribe{1, {}}).error().code, ErrorCode::kNoTopicFilters);
  EXPECT_EQ(Encode(Unsubscribe{1, {}}).error().code, ErrorCode::kNoTopicFilters);
  EXPECT_EQ(Encode(SubAck{1, {3}}).error().code, ErrorCode::kInvalidReturnCode);
  Connect level5;
  level5.protocol_level = 5;
  EXPECT_EQ(Encode(level5).error().code, ErrorCode::kUnsupportedProtocolLevel);
  Connect passwordOnly;
  passwordOnly.password = "p";
  EXPECT_EQ(Encode(passwordOnly).error().code, ErrorCode::kInvalidConnectFlags);
  EXPECT_EQ(Encode(ConnAck{true, ConnectReturnCode::kNotAuthorized}).error().code, ErrorCode::kInvalidFlags);

  // A failed encode leaves what was in the buffer untouched.
  Bytes kept = Hex("01 02");
  ASSERT_FALSE(Encode(PubAck{0}, kept));
  EXPECT_EQ(HexOf(kept), "01 02");
}

// Random valid packets survive encode and decode in random chunks.
TEST(CodecTest, RandomPacketsRoundTrip) {
  // A fixed seed makes a failing round repeat on the next run. Adding or removing a draw shifts
  // all later packets, and the distribution's results may differ between standard libraries.
  std::mt19937 random(20240611);
  auto number = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  // Gives at least one letter and nothing but a to z, so the result is valid as a topic or filter
  // level and never contains a wildcard by accident.
  auto text = [&](int max) {
    std::string s;
    int n = number(1, max);
    for (int i = 0; i < n; ++i) s += static_cast<char>(number('a', 'z'));
    return s;
  };
  // Starts at 1 because the codec refuses packet identifier 0.
  auto id = [&] { return static_cast<std::uint16_t>(number(1, 0xFFFF)); };
  auto qos = [&] { return static_cast<QoS>(number(0, 2)); };
  for (int round = 0; round < 2000; ++round) {
    Packet packet;
    // The value 14 has no case of its own and falls to the default, which makes a DISCONNECT.
    switch (number(1, 14)) {
      case 1: {
        Connect c;
        c.protocol_level = number(0, 1) ? 4 : 3;
        c.clean_session = number(0, 1);
        c.keep_alive = static_cast<std::uint16_t>(number(0, 0xFFFF));
        // An empty identifier can meet clean_session false here, and the round trip must still
        // hold. Answering that pair with code 2 is left to PreReadConnect.
        c.client_id = number(0, 1) ? text(23) : "";
        if (number(0, 1)) c.will = Will{text(10) + "/" + text(5), P(text(50)), qos(), number(0, 1) == 1};
        if (number(0, 1)) {
          // The password is drawn only inside this branch, since Encode refuses one without a user
          // name.
          c.user_name = text(10);
          if (number(0, 1)) c.password = text(10);
        }
        packet = c;
        break;
      }
      case 2: {
        // Session present goes only with an accepted connection, so the code is random just when
        // the flag is off.
        bool present = number(0, 1);
        packet = ConnAck{
            present, present ? ConnectReturnCode::kAccepted : static_cast<ConnectReturnCode>(number(0, 5))};
        break;
      }
      case 3: {
        Publish p{text(20), P(number(0, 1) ? text(300) : ""), qos(), number(0, 1) == 1};
        // At QoS 0 the identifier is not on the wire and would come back as 0, making the packets
        // differ, and dup would be refused. Both are therefore set for QoS 1 and 2 only.
        if (p.qos != QoS::kAtMostOnce) {
          p.packet_id = id();
          p.dup = number(0, 1);
        }
        packet = p;
        break;
      }
      case 4:
        packet = PubAck{id()};
        break;
      case 5:
        packet = PubRec{id()};
        break;
      case 6:
        packet = PubRel{id()};
        break;
      case 7:
        packet = PubComp{id()};
        break;
      case 8: {
        Subscribe s{id(), {}};
        // Starts at 1 or more because a SUBSCRIBE without filters is refused. Counting down draws
        // the number once, not anew on each pass. A wildcard fills a whole level after the slash,
        // as a valid filter requires.
        for (int i = number(1, 5); i > 0; --i)
          s.subscriptions.push_back({text(8) + (number(0, 1) ? "/#" : "/+"), qos()});
        packet = s;
        break;
      }
      case 9: {
        SubAck s{id(), {}};
        // About one code in four is the failure code 0x80; the others are a granted QoS from 0 to
        // 2.
        for (int i = number(1, 5); i > 0; --i)
          s.return_codes.push_back(number(0, 3) == 3 ? 0x80 : number(0, 2));
        packet = s;
        break;
      }
      case 10: {
        Unsubscribe u{id(), {}};
        for (int i = number(1, 5); i > 0; --i) u.filters.push_back(text(8));
        packet = u;
        break;
      }
      case 11:
        packet = UnsubAck{id()};
        break;
      case 12:
        packet = PingReq{};
        break;
      case 13:
        packet = PingResp{};
        break;
      default:
        packet = Disconnect{};
        break;
    }
    auto bytes = Encode(packet);
    ASSERT_TRUE(bytes) << bytes.error().message;
    // Starts at 1, since 0 would tell DecodeOne to pass everything at once.
    auto decoded = DecodeOne(*bytes, static_cast<std::size_t>(number(1, 40)));
    ASSERT_TRUE(decoded) << ToString(TypeOf(packet)) << ": " << decoded.error().message;
    EXPECT_TRUE(*decoded == packet) << ToString(TypeOf(packet)) << " " << HexOf(*bytes);
  }
}

// CONNECT bodies (after the remaining length) and the CONNACK code a broker
// must answer them with, in the order the checks apply.
TEST(PreReadConnectTest, GivesTheConnackCodeInTheBrokersOrder) {
  // The body starts at the protocol name, without the type byte and remaining length that
  // DecodeOne needs, so these strings cannot be swapped with those of the tables above.
  struct Case {
    const char* name;
    const char* body;
    ConnectReturnCode code;
  };
  // Several bodies carry more than one fault to fix which is answered first. Flags 43 at level 3
  // combine a password without a user name, the reserved bit and a wrong level, and the answer is
  // still code 4. That body also stops after the keep alive, and the one with flags 03 stops right
  // after them, so a code already found must win over fields that are missing later.
  const Case cases[] = {
      {"MQTT 3.1.1", "00 04 4D 51 54 54 04 02 00 3C 00 02 63 31", ConnectReturnCode::kAccepted},
      {"MQIsdp level 3", "00 06 4D 51 49 73 64 70 03 02 00 3C 00 02 63 31", ConnectReturnCode::kAccepted},
      {"MQTT at level 3", "00 04 4D 51 54 54 03 02 00 3C 00 02 63 31",
       ConnectReturnCode::kUnacceptableProtocolVersion},
      {"MQIsdp at level 4", "00 06 4D 51 49 73 64 70 04 02 00 3C 00 02 63 31",
       ConnectReturnCode::kUnacceptableProtocolVersion},
      {"unknown protocol name", "00 04 4D 51 54 58 04 02 00 3C 00 02 63 31", ConnectReturnCode::kRefused},
      {"reserved flag", "00 04 4D 51 54 54 04 03 00 3C 00 02 63 31", ConnectReturnCode::kRefused},
      {"empty identifier, persistent session", "00 04 4D 51 54 54 04 00 00 3C 00 00",
       ConnectReturnCode::kIdentifierRejected},
      {"empty identifier, clean session", "00 04 4D 51 54 54 04 02 00 3C 00 00",
       ConnectReturnCode::kAccepted},
      // A password without a user name comes first, whatever else is wrong.
      {"password without user name", "00 04 4D 51 54 54 04 42 00 3C 00 02 63 31 00 01 70",
       ConnectReturnCode::kBadUserNameOrPassword},
      {"password without user name at level 3", "00 04 4D 51 54 54 03 43 00 3C",
       ConnectReturnCode::kBadUserNameOrPassword},
      {"reserved flag before the level", "00 04 4D 51 54 54 03 03", ConnectReturnCode::kRefused},
      {"level before the empty identifier", "00 04 4D 51 54 54 05 00 00 3C 00 00",
       ConnectReturnCode::kUnacceptableProtocolVersion},
      // The codec refuses a will of QoS 3; the broker takes the connection.
      {"will QoS 3", "00 04 4D 51 54 54 04 1E 00 3C 00 02 63 31 00 01 77 00 01 78",
       ConnectReturnCode::kAccepted},
  };
  for (const auto& c : cases) {
    Bytes body = Hex(c.body);
    // No owner is passed, so a will's payload may be read only while the local body exists.
    auto read = PreReadConnect(body);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(static_cast<int>(read->return_code), static_cast<int>(c.code)) << c.name;
  }
}

// Flags F4 are user name 80, password 40, will retain 20, will QoS 2 as 10 and will 04; clean
// session is off. The fields then follow in fixed order: client identifier, will topic, will
// payload, user name, password.
TEST(PreReadConnectTest, ReadsTheWholePacketWhenAccepted) {
  Bytes body =
      Hex("00 04 4D 51 54 54 04 F4 00 05 00 02 63 31 00 03 61 2F 77 00 02 62 79 00 01 75 00 02 70 77");
  auto read = PreReadConnect(body);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->return_code, ConnectReturnCode::kAccepted);
  const Connect& c = read->connect;
  EXPECT_EQ(c.client_id, "c1");
  EXPECT_EQ(c.keep_alive, 5);
  EXPECT_FALSE(c.clean_session);
  ASSERT_TRUE(c.will);
  EXPECT_EQ(c.will->topic, "a/w");
  EXPECT_EQ(c.will->payload.text(), "by");
  EXPECT_EQ(c.will->qos, QoS::kExactlyOnce);
  EXPECT_TRUE(c.will->retain);
  EXPECT_EQ(c.user_name, "u");
  EXPECT_EQ(c.password, "pw");
}

TEST(PreReadConnectTest, RefusesWhatNoCodeAnswers) {
  // Where name, level and flags are present, none of them calls for a CONNACK code, as such a code
  // would be returned in place of the error. Flags 12, for example, are clean session 02 and will
  // QoS 2 as 10, without the will bit 04.
  const char* bodies[] = {
      "",                                                          // nothing
      "00 04 4D 51 54",                                            // protocol name cut short
      "00 04 4D 51 54 54 04",                                      // no flags
      "00 04 4D 51 54 54 04 02 00",                                // keep alive cut short
      "00 04 4D 51 54 54 04 02 00 3C 00 05 63 31",                 // identifier cut short
      "00 04 4D 51 54 54 04 02 00 3C 00 02 63 31 00",              // trailing byte
      "00 04 4D 51 54 54 04 02 00 3C 00 02 C0 80",                 // overlong UTF-8 identifier
      "00 04 4D 51 54 54 04 02 00 3C 00 02 63 00",                 // U+0000 in the identifier
      "00 04 4D 51 54 54 04 12 00 3C 00 02 63 31",                 // will QoS without a will
      "00 04 4D 51 54 54 04 06 00 3C 00 02 63 31 00 01 2B 00 00",  // wildcard will topic
      "00 04 4D 51 54 54 04 82 00 3C 00 02 63 31",                 // user name flag, no user name
  };
  for (const char* text : bodies) {
    Bytes body = Hex(text);
    EXPECT_FALSE(PreReadConnect(body)) << text;
  }
}

// The two readers differ on purpose. For "MQTT" at level 3, the reserved flag and a will of QoS 3,
// PreReadConnect returns codes 1, 255 and 0, while the Decoder fails on all three. Making one
// follow the other would break this test or the table of codes.
TEST(PreReadConnectTest, TheBusDecoderStillRefusesWhatThePreReadAnswers) {
  // The IPC bus keeps refusing these outright.
  for (const char* packet :
       {"10 0E 00 04 4D 51 54 54 03 02 00 3C 00 02 63 31", "10 0E 00 04 4D 51 54 54 04 03 00 3C 00 02 63 31",
        "10 14 00 04 4D 51 54 54 04 1E 00 3C 00 02 63 31 00 01 77 00 01 78"}) {
    EXPECT_FALSE(DecodeOne(Hex(packet))) << packet;
  }
}

// Code 255 can be sent but not received through this codec, so it has no place in Valid(), whose
// cases go both ways. As with other refusals, it may not be combined with session present.
TEST(PreReadConnectTest, ConnackRefusedEncodesAsCode255) {
  auto bytes = Encode(ConnAck{false, ConnectReturnCode::kRefused});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(HexOf(*bytes), "20 02 00 FF");
  EXPECT_FALSE(Encode(ConnAck{true, ConnectReturnCode::kRefused}));
  // A client of the bus still takes 255 for a malformed CONNACK.
  EXPECT_FALSE(DecodeOne(Hex("20 02 00 FF")));
}

}  // namespace
}  // namespace common::mqtt
