/*
 * Turns MQTT control packets into bytes and a byte stream back into packets, with failures handed
 * back as Error values. Decoder::Next gathers one packet over as many calls as it takes, checking
 * the first byte and the length before it buffers the body. Finish then gives the body to
 * DecodeBody, which picks a decode function that reads through a Reader. Those functions lean on
 * the checks Decoder made earlier and do not repeat them. Encode visits the packet with
 * EncodeVisitor, whose overloads check fields and total the remaining length before Header writes
 * anything. Will messages and PUBLISH payloads are views that share ownership of the packet's
 * buffer.
 */
#include "common/mqtt/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/mqtt/topic.hpp"

namespace common::mqtt {

namespace {

// Strings and binary fields carry a two-byte length prefix, so 65535 bytes is the most one can
// hold.
constexpr std::size_t kMaxStringLength = std::numeric_limits<std::uint16_t>::max();
// The largest control packet a decoder reads into its reused scratch buffer.
constexpr std::size_t kKeptScratch = 65'536;

// The std::unexpected result converts to an expected of whatever value type the caller returns, so
// one helper serves decoders and encoders alike.
std::unexpected<Error> Fault(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// ---------------------------------------------------------------- decoding

// Bounds-checked reading of a packet body.
class Reader {
 public:
  // The reader only views the body, so the buffer must outlive it and the spans and string views
  // it hands out. The type serves only to name the packet in error messages.
  Reader(std::span<const std::uint8_t> body, PacketType type) : body_(body), type_(type) {}

  bool AtEnd() const { return pos_ == body_.size(); }
  // Cannot wrap below zero, because each read checks the bounds before it moves pos_, which
  // therefore stays at or below the body size.
  std::size_t Left() const { return body_.size() - pos_; }

  std::expected<std::uint8_t, Error> U8(std::string_view what) {
    if (Left() < 1) return OutOfBounds(what);
    return body_[pos_++];
  }

  std::expected<std::uint16_t, Error> U16(std::string_view what) {
    if (Left() < 2) return OutOfBounds(what);
    // The high byte comes first on the wire: 0x01 0x2C gives 1 << 8 | 44 = 300.
    std::uint16_t v = static_cast<std::uint16_t>((body_[pos_] << 8) | body_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  // A two-byte length and that many bytes.
  std::expected<std::span<const std::uint8_t>, Error> Field(std::string_view what) {
    auto length = U16(what);
    if (!length) return std::unexpected(length.error());
    // The two length bytes are already consumed here, so a failed Field leaves the reader in the
    // middle of a field. Callers give up on the packet at the first error.
    if (Left() < *length) {
      return Fault(
          ErrorCode::kFieldOutOfBounds,
          fmt::format("{} {} of {} bytes runs past the end of the packet", ToString(type_), what, *length));
    }
    auto field = body_.subspan(pos_, *length);
    pos_ += *length;
    return field;
  }

  // Returns a view into the body, not a copy. Fields that may hold arbitrary bytes, such as a
  // password or will message, go through Field instead to avoid the UTF-8 check.
  std::expected<std::string_view, Error> Text(std::string_view what) {
    auto field = Field(what);
    if (!field) return std::unexpected(field.error());
    std::string_view text(reinterpret_cast<const char*>(field->data()), field->size());
    if (auto ok = ValidateUtf8(text); !ok) {
      return Fault(ok.error().code, fmt::format("{} {}: {}", ToString(type_), what, ok.error().message));
    }
    return text;
  }

  // Zero is not a usable identifier in MQTT, so it is refused here for every packet kind that
  // carries one.
  std::expected<std::uint16_t, Error> PacketId() {
    auto id = U16("packet identifier");
    if (!id) return id;
    if (*id == 0)
      return Fault(ErrorCode::kZeroPacketId, fmt::format("{} has packet identifier 0", ToString(type_)));
    return id;
  }

  // Takes whatever remains, possibly nothing, and moves to the end. It suits a last field that has
  // no length prefix of its own, such as a PUBLISH payload.
  std::span<const std::uint8_t> Rest() {
    auto rest = body_.subspan(pos_);
    pos_ = body_.size();
    return rest;
  }

  // Needed where the length is variable and the fields alone decide where the packet should stop.
  // Bytes left over mean that the length and the fields disagree.
  std::expected<void, Error> ExpectEnd() const {
    if (AtEnd()) return {};
    return Fault(ErrorCode::kTrailingBytes,
                 fmt::format("{} has {} bytes after its last field", ToString(type_), Left()));
  }

 private:
  std::unexpected<Error> OutOfBounds(std::string_view what) const {
    return Fault(ErrorCode::kFieldOutOfBounds,
                 fmt::format("{} {} runs past the end of the packet", ToString(type_), what));
  }

  std::span<const std::uint8_t> body_;
  PacketType type_;
  std::size_t pos_ = 0;
};

// Fails the enclosing function with the error of an expected.
#define MQTT_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return std::unexpected(var.error())

// Keeps the error code of the validator and prefixes its message with the packet and field, as in
// "PUBLISH topic name: ...". A success passes through untouched.
std::expected<void, Error> WithContext(std::expected<void, Error> result, PacketType type,
                                       std::string_view what) {
  if (result) return result;
  return Fault(result.error().code, fmt::format("{} {}: {}", ToString(type), what, result.error().message));
}

// The strict reading of a CONNECT: each violation found becomes an Error, where PreRead turns some
// of them into a return code to answer with. The will message shares `owner`, while the other
// fields are read out of the body.
std::expected<Packet, Error> DecodeConnect(Reader& r, const std::shared_ptr<const void>& owner) {
  MQTT_TRY(name, r.Field("protocol name"));
  std::string_view protocol(reinterpret_cast<const char*>(name->data()), name->size());
  MQTT_TRY(level, r.U8("protocol level"));
  Connect c;
  if (protocol == "MQTT") {
    // Name and level are checked as a pair: "MQTT" goes only with level 4 and "MQIsdp" only with
    // level 3, so "MQTT" with level 3 fails.
    if (*level != 4) {
      return Fault(ErrorCode::kUnsupportedProtocolLevel,
                   fmt::format("CONNECT protocol \"MQTT\" has unsupported level {}", *level));
    }
  } else if (protocol == "MQIsdp") {
    if (*level != 3) {
      return Fault(ErrorCode::kUnsupportedProtocolLevel,
                   fmt::format("CONNECT protocol \"MQIsdp\" has unsupported level {}", *level));
    }
  } else {
    return Fault(ErrorCode::kInvalidProtocolName, "CONNECT has an unknown protocol name");
  }
  c.protocol_level = *level;
  MQTT_TRY(flags, r.U8("connect flags"));
  if (*flags & 0x01) return Fault(ErrorCode::kInvalidConnectFlags, "CONNECT sets the reserved connect flag");
  c.clean_session = (*flags & 0x02) != 0;
  bool hasWill = (*flags & 0x04) != 0;
  // Will QoS sits in bits 3 and 4. Flags 0xCE, for example, give (0xCE >> 3) & 3 = 1, with user
  // name, password, will and clean session set and will retain clear.
  std::uint8_t willQos = (*flags >> 3) & 0x03;
  bool willRetain = (*flags & 0x20) != 0;
  bool hasPassword = (*flags & 0x40) != 0;
  bool hasUser = (*flags & 0x80) != 0;
  if (willQos == 3) return Fault(ErrorCode::kInvalidQoS, "CONNECT has will QoS 3");
  // Will QoS and will retain describe a will, so without the will flag both must be zero.
  if (!hasWill && (willQos != 0 || willRetain)) {
    return Fault(ErrorCode::kInvalidConnectFlags, "CONNECT sets will QoS or will retain without a will");
  }
  if (hasPassword && !hasUser) {
    return Fault(ErrorCode::kInvalidConnectFlags, "CONNECT has a password without a user name");
  }
  MQTT_TRY(keepAlive, r.U16("keep alive"));
  c.keep_alive = *keepAlive;
  MQTT_TRY(clientId, r.Text("client identifier"));
  c.client_id = *clientId;
  // The optional fields have no tags. Only the flags tell which are present, and they follow in
  // this fixed order: will topic, will message, user name, password.
  if (hasWill) {
    MQTT_TRY(topic, r.Field("will topic"));
    std::string_view topicText(reinterpret_cast<const char*>(topic->data()), topic->size());
    MQTT_TRY(valid, WithContext(ValidateTopicName(topicText), PacketType::kConnect, "will topic"));
    MQTT_TRY(message, r.Field("will message"));
    // The payload refers to bytes inside the body and holds `owner` to keep them alive, so the
    // message is not copied.
    c.will = Will{std::string(topicText), Payload(owner, *message), static_cast<QoS>(willQos), willRetain};
  }
  if (hasUser) {
    MQTT_TRY(user, r.Text("user name"));
    c.user_name = std::string(*user);
  }
  if (hasPassword) {
    MQTT_TRY(password, r.Field("password"));
    c.password = std::string(reinterpret_cast<const char*>(password->data()), password->size());
  }
  MQTT_TRY(end, r.ExpectEnd());
  return c;
}

// Reads a CONNECT so that the caller can answer some faults with a return code. Those faults end
// the read early with a successful result whose return_code is set and whose later fields are left
// unfilled. A truncated field or other malformed content gives an Error instead.
std::expected<ConnectPreRead, Error> PreRead(Reader& r, const std::shared_ptr<const void>& owner) {
  ConnectPreRead result;
  Connect& c = result.connect;
  MQTT_TRY(name, r.Field("protocol name"));
  std::string_view protocol(reinterpret_cast<const char*>(name->data()), name->size());
  MQTT_TRY(level, r.U8("protocol level"));
  MQTT_TRY(flags, r.U8("connect flags"));
  // Level and clean session are stored before any verdict, so they are present even in a result
  // that carries a refusal.
  c.protocol_level = *level;
  bool hasWill = (*flags & 0x04) != 0;
  std::uint8_t willQos = (*flags >> 3) & 0x03;
  bool willRetain = (*flags & 0x20) != 0;
  bool hasPassword = (*flags & 0x40) != 0;
  bool hasUser = (*flags & 0x80) != 0;
  c.clean_session = (*flags & 0x02) != 0;
  // The first matching check decides the code. Flags of 0x41 break two rules, a password without a
  // user name and the reserved bit, and yield kBadUserNameOrPassword.
  if (hasPassword && !hasUser) {
    result.return_code = ConnectReturnCode::kBadUserNameOrPassword;
    return result;
  }
  if (*flags & 0x01) {
    result.return_code = ConnectReturnCode::kRefused;
    return result;
  }
  // Reports a wrong level only for a known protocol name. "MQTT" with level 5 ends here, while an
  // unknown name falls through to the next check and gets kRefused.
  if ((protocol == "MQTT" && *level != 4) || (protocol == "MQIsdp" && *level != 3)) {
    result.return_code = ConnectReturnCode::kUnacceptableProtocolVersion;
    return result;
  }
  if (protocol != "MQTT" && protocol != "MQIsdp") {
    result.return_code = ConnectReturnCode::kRefused;
    return result;
  }
  MQTT_TRY(keepAlive, r.U16("keep alive"));
  c.keep_alive = *keepAlive;
  MQTT_TRY(clientId, r.Field("client identifier"));
  // An empty identifier is accepted only with a clean session, since a stored session needs a name
  // to be found again. This is tested before the will flags, so it takes precedence over an error
  // in them.
  if (clientId->empty() && !c.clean_session) {
    result.return_code = ConnectReturnCode::kIdentifierRejected;
    return result;
  }
  std::string_view idText(reinterpret_cast<const char*>(clientId->data()), clientId->size());
  if (auto ok = ValidateUtf8(idText); !ok) {
    return Fault(ok.error().code, fmt::format("CONNECT client identifier: {}", ok.error().message));
  }
  c.client_id = idText;
  if (!hasWill && (willQos != 0 || willRetain)) {
    return Fault(ErrorCode::kInvalidConnectFlags, "CONNECT sets will QoS or will retain without a will");
  }
  if (hasWill) {
    MQTT_TRY(topic, r.Field("will topic"));
    std::string_view topicText(reinterpret_cast<const char*>(topic->data()), topic->size());
    MQTT_TRY(valid, WithContext(ValidateTopicName(topicText), PacketType::kConnect, "will topic"));
    MQTT_TRY(message, r.Field("will message"));
    c.will = Will{std::string(topicText), Payload(owner, *message), static_cast<QoS>(willQos), willRetain};
  }
  if (hasUser) {
    MQTT_TRY(user, r.Text("user name"));
    c.user_name = std::string(*user);
  }
  if (hasPassword) {
    MQTT_TRY(password, r.Field("password"));
    c.password = std::string(reinterpret_cast<const char*>(password->data()), password->size());
  }
  MQTT_TRY(end, r.ExpectEnd());
  return result;
}

// Both bytes are read before either is judged, so a short body is reported as running out of
// bounds and not as a bad flag.
std::expected<Packet, Error> DecodeConnAck(Reader& r) {
  MQTT_TRY(flags, r.U8("acknowledge flags"));
  MQTT_TRY(code, r.U8("return code"));
  if (*flags & 0xFE) return Fault(ErrorCode::kInvalidFlags, "CONNACK sets reserved acknowledge flags");
  if (*code > 5)
    return Fault(ErrorCode::kInvalidReturnCode, fmt::format("CONNACK has return code {}", *code));
  // A refused connection has no session to resume, so the session present bit may come only with
  // return code 0.
  if ((*flags & 0x01) && *code != 0) {
    return Fault(ErrorCode::kInvalidFlags, "CONNACK sets session present with a refusal");
  }
  return ConnAck{(*flags & 0x01) != 0, static_cast<ConnectReturnCode>(*code)};
}

std::expected<Packet, Error> DecodePublish(Reader& r, std::uint8_t flags,
                                           const std::shared_ptr<const void>& owner) {
  Publish p;
  p.retain = (flags & 0x01) != 0;
  // CheckFixedHeader has already refused QoS 3, so the cast yields one of the three valid levels.
  // Flags 0xD, for example, mean DUP, QoS (0xD >> 1) & 3 = 2 and RETAIN.
  p.qos = static_cast<QoS>((flags >> 1) & 0x03);
  p.dup = (flags & 0x08) != 0;
  MQTT_TRY(topic, r.Field("topic name"));
  std::string_view topicText(reinterpret_cast<const char*>(topic->data()), topic->size());
  MQTT_TRY(valid, WithContext(ValidateTopicName(topicText), PacketType::kPublish, "topic name"));
  p.topic = topicText;
  // The identifier is on the wire only for QoS 1 and 2. Reading it for QoS 0 would swallow the
  // first two payload bytes.
  if (p.qos != QoS::kAtMostOnce) {
    MQTT_TRY(id, r.PacketId());
    p.packet_id = *id;
  }
  // The payload has no length field: it is everything after the topic and identifier, and may be
  // empty. It shares the packet's buffer through `owner`.
  p.payload = Payload(owner, r.Rest());
  return p;
}

std::expected<Packet, Error> DecodeSubscribe(Reader& r) {
  Subscribe s;
  MQTT_TRY(id, r.PacketId());
  s.packet_id = *id;
  // Filters have no count, so pairs of filter and QoS byte are read until the body is used up. The
  // body 00 0A 00 03 'a' '/' 'b' 01 gives identifier 10 and filter "a/b" at QoS 1.
  while (!r.AtEnd()) {
    MQTT_TRY(filter, r.Text("topic filter"));
    MQTT_TRY(valid, WithContext(ValidateTopicFilter(*filter), PacketType::kSubscribe, "topic filter"));
    MQTT_TRY(options, r.U8("requested QoS"));
    // The mask covers all but the two QoS bits, so 4 fails here as a flag error while 3 passes on
    // to the QoS check below.
    if (*options & 0xFC)
      return Fault(ErrorCode::kInvalidFlags, "SUBSCRIBE sets reserved bits of a requested QoS");
    if (*options == 3) return Fault(ErrorCode::kInvalidQoS, "SUBSCRIBE requests QoS 3");
    s.subscriptions.push_back({std::string(*filter), static_cast<QoS>(*options)});
  }
  if (s.subscriptions.empty()) return Fault(ErrorCode::kNoTopicFilters, "SUBSCRIBE has no topic filter");
  return s;
}

std::expected<Packet, Error> DecodeSubAck(Reader& r) {
  SubAck s;
  MQTT_TRY(id, r.PacketId());
  s.packet_id = *id;
  auto codes = r.Rest();
  if (codes.empty()) return Fault(ErrorCode::kInvalidLength, "SUBACK has no return code");
  // Each code is a granted QoS of 0 to 2 or the failure marker. All are checked before any is
  // stored.
  for (std::uint8_t code : codes) {
    if (code > 2 && code != kSubscriptionFailure) {
      return Fault(ErrorCode::kInvalidReturnCode, fmt::format("SUBACK has return code {}", code));
    }
  }
  s.return_codes.assign(codes.begin(), codes.end());
  return s;
}

std::expected<Packet, Error> DecodeUnsubscribe(Reader& r) {
  Unsubscribe u;
  MQTT_TRY(id, r.PacketId());
  u.packet_id = *id;
  while (!r.AtEnd()) {
    MQTT_TRY(filter, r.Text("topic filter"));
    MQTT_TRY(valid, WithContext(ValidateTopicFilter(*filter), PacketType::kUnsubscribe, "topic filter"));
    u.filters.emplace_back(*filter);
  }
  if (u.filters.empty()) return Fault(ErrorCode::kNoTopicFilters, "UNSUBSCRIBE has no topic filter");
  return u;
}

// Serves the packets whose whole body is one identifier. It does not look for trailing bytes
// because CheckRemainingLength has already fixed the length at 2. Ack must be constructible from
// the identifier in braces.
template <class Ack>
std::expected<Packet, Error> DecodeAck(Reader& r) {
  MQTT_TRY(id, r.PacketId());
  return Ack{*id};
}

// Expects a first byte that passed CheckFixedHeader and a length that passed CheckRemainingLength.
// The ping and disconnect cases therefore return without looking at the body.
std::expected<Packet, Error> DecodeBody(std::uint8_t first, std::span<const std::uint8_t> body,
                                        const std::shared_ptr<const void>& owner) {
  // The enumerators equal the wire numbers in the upper four bits, so 0x30 becomes kPublish.
  auto type = static_cast<PacketType>(first >> 4);
  Reader r(body, type);
  switch (type) {
    case PacketType::kConnect:
      return DecodeConnect(r, owner);
    case PacketType::kConnAck:
      return DecodeConnAck(r);
    case PacketType::kPublish:
      return DecodePublish(r, first & 0x0F, owner);
    case PacketType::kPubAck:
      return DecodeAck<PubAck>(r);
    case PacketType::kPubRec:
      return DecodeAck<PubRec>(r);
    case PacketType::kPubRel:
      return DecodeAck<PubRel>(r);
    case PacketType::kPubComp:
      return DecodeAck<PubComp>(r);
    case PacketType::kSubscribe:
      return DecodeSubscribe(r);
    case PacketType::kSubAck:
      return DecodeSubAck(r);
    case PacketType::kUnsubscribe:
      return DecodeUnsubscribe(r);
    case PacketType::kUnsubAck:
      return DecodeAck<UnsubAck>(r);
    case PacketType::kPingReq:
      return PingReq{};
    case PacketType::kPingResp:
      return PingResp{};
    case PacketType::kDisconnect:
      return Disconnect{};
  }
  return Fault(ErrorCode::kInvalidPacketType, "unknown packet type");
}

// What the first byte alone tells: a known type with the flags the standard
// fixes for it.
std::expected<void, Error> CheckFixedHeader(std::uint8_t first) {
  unsigned typeNumber = first >> 4;
  unsigned flags = first & 0x0F;
  // Types 0 and 15 have no enumerator, so they are turned away before the cast.
  if (typeNumber == 0 || typeNumber == 15) {
    return Fault(ErrorCode::kInvalidPacketType, fmt::format("reserved packet type {}", typeNumber));
  }
  auto type = static_cast<PacketType>(typeNumber);
  // PUBLISH is the one type whose low four bits carry data, so it gets its own rules instead of a
  // fixed value.
  if (type == PacketType::kPublish) {
    if (((flags >> 1) & 0x03) == 3) return Fault(ErrorCode::kInvalidQoS, "PUBLISH has QoS 3");
    // DUP marks a repeated delivery, and QoS 0 messages are not delivered again.
    if ((flags & 0x08) && ((flags >> 1) & 0x03) == 0) {
      return Fault(ErrorCode::kInvalidFlags, "PUBLISH sets DUP with QoS 0");
    }
    return {};
  }
  unsigned expected =
      type == PacketType::kPubRel || type == PacketType::kSubscribe || type == PacketType::kUnsubscribe ? 0x2
                                                                                                        : 0x0;
  if (flags != expected) {
    return Fault(ErrorCode::kInvalidFlags, fmt::format("{} has fixed header flags {:#x} instead of {:#x}",
                                                       ToString(type), flags, expected));
  }
  return {};
}

// What the remaining length alone tells, before the body arrives.
std::expected<void, Error> CheckRemainingLength(std::uint8_t first, std::size_t length) {
  auto type = static_cast<PacketType>(first >> 4);
  std::size_t exact;
  // The acknowledgements listed hold exactly two bytes, and the pings and DISCONNECT none. A wrong
  // length is thus refused before a body buffer is prepared.
  switch (type) {
    case PacketType::kConnAck:
    case PacketType::kPubAck:
    case PacketType::kPubRec:
    case PacketType::kPubRel:
    case PacketType::kPubComp:
    case PacketType::kUnsubAck:
      exact = 2;
      break;
    case PacketType::kPingReq:
    case PacketType::kPingResp:
    case PacketType::kDisconnect:
      exact = 0;
      break;
    // The other kinds vary in length, so their decode functions have to find a body that is too
    // short.
    default:
      return {};
  }
  if (length == exact) return {};
  return Fault(ErrorCode::kInvalidLength,
               fmt::format("{} has remaining length {} instead of {}", ToString(type), length, exact));
}

// ---------------------------------------------------------------- encoding

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Writes no length prefix, unlike PutField. A caller that needs one must put it first, as the will
// message does.
void PutBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The caller must have passed the size through CheckField. The cast keeps only the low 16 bits, so
// a text of 65536 bytes would be announced as 0.
void PutField(std::vector<std::uint8_t>& out, std::string_view text) {
  PutU16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Writes seven bits per byte, lowest group first, with the top bit set while more follow. 300
// becomes 0xAC 0x02: 300 & 0x7F is 0x2C plus the continuation bit, then 300 >> 7 is 2. The do loop
// makes length 0 still write one byte.
void PutRemainingLength(std::vector<std::uint8_t>& out, std::size_t length) {
  do {
    std::uint8_t byte = length & 0x7F;
    length >>= 7;
    if (length > 0) byte |= 0x80;
    out.push_back(byte);
  } while (length > 0);
}

// Must agree with PutRemainingLength: the limits are 2^7, 2^14 and 2^21, one more seven-bit group
// each. Larger values all give 4, which relies on Header to refuse lengths beyond the maximum.
std::size_t RemainingLengthSize(std::size_t length) {
  if (length < 128) return 1;
  if (length < 16'384) return 2;
  if (length < 2'097'152) return 3;
  return 4;
}

std::expected<void, Error> CheckField(std::string_view what, std::size_t size) {
  if (size <= kMaxStringLength) return {};
  return Fault(ErrorCode::kFieldTooLong,
               fmt::format("{} of {} bytes is longer than 65535 bytes", what, size));
}

std::expected<void, Error> CheckId(PacketType type, std::uint16_t id) {
  if (id != 0) return {};
  return Fault(ErrorCode::kZeroPacketId, fmt::format("{} has packet identifier 0", ToString(type)));
}

// An enum can hold a value outside its enumerators after a cast, and such a value would spill into
// neighbouring flag bits when shifted.
std::expected<void, Error> CheckQoS(std::string_view what, QoS qos) {
  if (static_cast<std::uint8_t>(qos) <= 2) return {};
  return Fault(ErrorCode::kInvalidQoS, fmt::format("{} {} is not 0, 1 or 2", what, static_cast<int>(qos)));
}

// `appended` is how much of the remaining length the caller writes to `out`
// (all of it, except for a PUBLISH header).
std::expected<void, Error> Header(std::vector<std::uint8_t>& out, std::uint8_t first, std::size_t remaining,
                                  std::size_t appended) {
  // Tested before the first write, so a refused packet adds nothing to `out`.
  if (remaining > kMaxRemainingLength) {
    return Fault(ErrorCode::kPacketTooLarge,
                 fmt::format("remaining length {} exceeds {}", remaining, kMaxRemainingLength));
  }
  // Room is taken once for the fixed header and what the caller appends next, so those writes do
  // not make the vector grow again.
  out.reserve(out.size() + 1 + RemainingLengthSize(remaining) + appended);
  out.push_back(first);
  PutRemainingLength(out, remaining);
  return {};
}

// For packets that consist of an identifier alone, hence the remaining length of 2. PUBREL, type 6
// with flags 0x2, gets the first byte 6 << 4 | 2 = 0x62.
std::expected<void, Error> EncodeIdOnly(std::vector<std::uint8_t>& out, PacketType type, std::uint8_t flags,
                                        std::uint16_t id) {
  MQTT_TRY(okId, CheckId(type, id));
  MQTT_TRY(h, Header(out, static_cast<std::uint8_t>(static_cast<unsigned>(type) << 4 | flags), 2, 2));
  PutU16(out, id);
  return {};
}

// Each overload with a body makes its checks and computes the remaining length first, then calls
// Header, then writes. The length precedes the body on the wire, so the sum must match exactly
// what is written afterwards.
struct EncodeVisitor {
  std::vector<std::uint8_t>& out;

  std::expected<void, Error> operator()(const Connect& c) const {
    std::string_view protocol;
    if (c.protocol_level == 4) {
      protocol = "MQTT";
    } else if (c.protocol_level == 3) {
      protocol = "MQIsdp";
    } else {
      return Fault(ErrorCode::kUnsupportedProtocolLevel,
                   fmt::format("CONNECT protocol level {} is not 3 or 4", c.protocol_level));
    }
    if (c.password && !c.user_name) {
      return Fault(ErrorCode::kInvalidConnectFlags, "CONNECT has a password without a user name");
    }
    MQTT_TRY(okId, CheckField("client identifier", c.client_id.size()));
    // Counts the prefixed protocol name, level, flags, keep alive and the prefixed client
    // identifier. For "MQTT" and identifier "abc" that is 2 + 4 + 1 + 1 + 2 + 2 + 3 = 15.
    std::size_t remaining = 2 + protocol.size() + 1 + 1 + 2 + 2 + c.client_id.size();
    std::uint8_t flags = c.clean_session ? 0x02 : 0x00;
    if (c.will) {
      MQTT_TRY(okQos, CheckQoS("will QoS", c.will->qos));
      MQTT_TRY(okTopic, CheckField("will topic", c.will->topic.size()));
      MQTT_TRY(okMessage, CheckField("will message", c.will->payload.size()));
      remaining += 2 + c.will->topic.size() + 2 + c.will->payload.size();
      // Places the QoS in bits 3 and 4, where the decoders look for it: QoS 1 with the will flag
      // gives 0x0C.
      flags |= 0x04 | static_cast<std::uint8_t>(static_cast<unsigned>(c.will->qos) << 3);
      if (c.will->retain) flags |= 0x20;
    }
    if (c.user_name) {
      MQTT_TRY(okUser, CheckField("user name", c.user_name->size()));
      remaining += 2 + c.user_name->size();
      flags |= 0x80;
    }
    if (c.password) {
      MQTT_TRY(okPassword, CheckField("password", c.password->size()));
      remaining += 2 + c.password->size();
      flags |= 0x40;
    }
    MQTT_TRY(h, Header(out, 0x10, remaining, remaining));
    PutField(out, protocol);
    out.push_back(c.protocol_level);
    out.push_back(flags);
    PutU16(out, c.keep_alive);
    PutField(out, c.client_id);
    // Must keep the order in which DecodeConnect reads the optional fields, since nothing on the
    // wire names them.
    if (c.will) {
      PutField(out, c.will->topic);
      PutU16(out, static_cast<std::uint16_t>(c.will->payload.size()));
      PutBytes(out, c.will->payload.bytes());
    }
    if (c.user_name) PutField(out, *c.user_name);
    if (c.password) PutField(out, *c.password);
    return {};
  }

  std::expected<void, Error> operator()(const ConnAck& a) const {
    auto code = static_cast<std::uint8_t>(a.return_code);
    // Codes above 5 are refused with the exception of kRefused. DecodeConnAck makes no such
    // exception.
    if (code > 5 && a.return_code != ConnectReturnCode::kRefused)
      return Fault(ErrorCode::kInvalidReturnCode, fmt::format("CONNACK return code {}", code));
    if (a.session_present && code != 0) {
      return Fault(ErrorCode::kInvalidFlags, "CONNACK sets session present with a refusal");
    }
    MQTT_TRY(h, Header(out, 0x20, 2, 2));
    out.push_back(a.session_present ? 1 : 0);
    out.push_back(code);
    return {};
  }

  std::expected<void, Error> operator()(const Publish& p) const {
    std::size_t size = PublishPacketSize(p.topic.size(), p.qos, p.payload.size());
    // Reserves the payload's room as well, so the header's own reservation does not cause a second
    // growth. A size over the limit is skipped to avoid a large allocation before
    // EncodePublishHeader reports the error.
    if (size <= kMaxRemainingLength) out.reserve(out.size() + size);
    MQTT_TRY(h, EncodePublishHeader({p.topic, p.qos, p.retain, p.dup, p.packet_id, p.payload.size()}, out));
    PutBytes(out, p.payload.bytes());
    return {};
  }

  std::expected<void, Error> operator()(const PubAck& a) const {
    return EncodeIdOnly(out, PacketType::kPubAck, 0, a.packet_id);
  }
  std::expected<void, Error> operator()(const PubRec& a) const {
    return EncodeIdOnly(out, PacketType::kPubRec, 0, a.packet_id);
  }
  std::expected<void, Error> operator()(const PubRel& a) const {
    return EncodeIdOnly(out, PacketType::kPubRel, 0x2, a.packet_id);
  }
  std::expected<void, Error> operator()(const PubComp& a) const {
    return EncodeIdOnly(out, PacketType::kPubComp, 0, a.packet_id);
  }
  std::expected<void, Error> operator()(const UnsubAck& a) const {
    return EncodeIdOnly(out, PacketType::kUnsubAck, 0, a.packet_id);
  }

  std::expected<void, Error> operator()(const Subscribe& s) const {
    MQTT_TRY(okId, CheckId(PacketType::kSubscribe, s.packet_id));
    if (s.subscriptions.empty()) return Fault(ErrorCode::kNoTopicFilters, "SUBSCRIBE has no topic filter");
    std::size_t remaining = 2;
    // The first pass checks and adds up, the second writes. Each subscription takes a two-byte
    // prefix, the filter and one QoS byte, so "a/b" adds 6.
    for (const auto& sub : s.subscriptions) {
      MQTT_TRY(okField, CheckField("topic filter", sub.filter.size()));
      MQTT_TRY(okQos, CheckQoS("requested QoS", sub.qos));
      remaining += 2 + sub.filter.size() + 1;
    }
    // 0x82 is type 8 with the flags 0x2 that CheckFixedHeader demands for SUBSCRIBE.
    MQTT_TRY(h, Header(out, 0x82, remaining, remaining));
    PutU16(out, s.packet_id);
    for (const auto& sub : s.subscriptions) {
      PutField(out, sub.filter);
      out.push_back(static_cast<std::uint8_t>(sub.qos));
    }
    return {};
  }

  std::expected<void, Error> operator()(const SubAck& s) const {
    MQTT_TRY(okId, CheckId(PacketType::kSubAck, s.packet_id));
    if (s.return_codes.empty()) return Fault(ErrorCode::kInvalidLength, "SUBACK has no return code");
    for (std::uint8_t code : s.return_codes) {
      if (code > 2 && code != kSubscriptionFailure) {
        return Fault(ErrorCode::kInvalidReturnCode, fmt::format("SUBACK return code {}", code));
      }
    }
    MQTT_TRY(h, Header(out, 0x90, 2 + s.return_codes.size(), 2 + s.return_codes.size()));
    PutU16(out, s.packet_id);
    PutBytes(out, s.return_codes);
    return {};
  }

  std::expected<void, Error> operator()(const Unsubscribe& u) const {
    MQTT_TRY(okId, CheckId(PacketType::kUnsubscribe, u.packet_id));
    if (u.filters.empty()) return Fault(ErrorCode::kNoTopicFilters, "UNSUBSCRIBE has no topic filter");
    std::size_t remaining = 2;
    for (const auto& filter : u.filters) {
      MQTT_TRY(okField, CheckField("topic filter", filter.size()));
      // No QoS byte follows a filter here, so "a/b" adds 5 where in a SUBSCRIBE it adds 6.
      remaining += 2 + filter.size();
    }
    MQTT_TRY(h, Header(out, 0xA2, remaining, remaining));
    PutU16(out, u.packet_id);
    for (const auto& filter : u.filters) PutField(out, filter);
    return {};
  }

  std::expected<void, Error> operator()(const PingReq&) const { return Header(out, 0xC0, 0, 0); }
  std::expected<void, Error> operator()(const PingResp&) const { return Header(out, 0xD0, 0, 0); }
  std::expected<void, Error> operator()(const Disconnect&) const { return Header(out, 0xE0, 0, 0); }
};

}  // namespace

// Used mainly in error messages, so a value outside the enumerators still gets a text.
std::string_view ToString(PacketType type) {
  switch (type) {
    case PacketType::kConnect:
      return "CONNECT";
    case PacketType::kConnAck:
      return "CONNACK";
    case PacketType::kPublish:
      return "PUBLISH";
    case PacketType::kPubAck:
      return "PUBACK";
    case PacketType::kPubRec:
      return "PUBREC";
    case PacketType::kPubRel:
      return "PUBREL";
    case PacketType::kPubComp:
      return "PUBCOMP";
    case PacketType::kSubscribe:
      return "SUBSCRIBE";
    case PacketType::kSubAck:
      return "SUBACK";
    case PacketType::kUnsubscribe:
      return "UNSUBSCRIBE";
    case PacketType::kUnsubAck:
      return "UNSUBACK";
    case PacketType::kPingReq:
      return "PINGREQ";
    case PacketType::kPingResp:
      return "PINGRESP";
    case PacketType::kDisconnect:
      return "DISCONNECT";
  }
  return "unknown packet";
}

// The bytes move into a shared object first and the view is taken from there, so it points at
// storage that owner_ keeps alive. The view must be set before `owned` is moved away.
Payload::Payload(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  view_ = std::span<const std::uint8_t>(owned->data(), owned->size());
  owner_ = std::move(owned);
}

Payload::Payload(std::string bytes) {
  // A short string may store its characters inside the string object itself, so a view taken from
  // `bytes` before this move could be left pointing at the parameter.
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  view_ = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size());
  owner_ = std::move(owned);
}

// For bytes whose owner may go away: the payload gets storage of its own and does not depend on
// the caller's buffer.
Payload Payload::Copy(std::span<const std::uint8_t> bytes) {
  return Payload(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Payload Payload::Copy(std::string_view text) { return Payload(std::string(text)); }

// Appends to `out`, so several packets can be gathered in one buffer.
std::expected<void, Error> Encode(const Packet& packet, std::vector<std::uint8_t>& out) {
  std::size_t before = out.size();
  auto result = std::visit(EncodeVisitor{out}, packet);
  // On an error `out` returns to its length at entry, which keeps packets encoded earlier intact.
  if (!result) out.resize(before);
  return result;
}

std::expected<std::vector<std::uint8_t>, Error> Encode(const Packet& packet) {
  std::vector<std::uint8_t> out;
  MQTT_TRY(ok, Encode(packet, out));
  return out;
}

// `body` is the packet without its fixed header. `owner` must keep those bytes alive, because a
// will payload in the result refers to them.
std::expected<ConnectPreRead, Error> PreReadConnect(std::span<const std::uint8_t> body,
                                                    const std::shared_ptr<const void>& owner) {
  Reader r(body, PacketType::kConnect);
  return PreRead(r, owner);
}

// Gives the full size including the fixed header. Topic 3, QoS 1 and payload 120 make a remaining
// length of 127 and a packet of 129 bytes; one more payload byte needs a second length byte,
// giving 131. No limit is checked here.
std::size_t PublishPacketSize(std::size_t topic_size, QoS qos, std::size_t payload_size) {
  std::size_t remaining = 2 + topic_size + (qos == QoS::kAtMostOnce ? 0 : 2) + payload_size;
  return 1 + RemainingLengthSize(remaining) + remaining;
}

// Writes everything up to the payload, which the caller must then append with exactly payload_size
// bytes, or the receiver will lose track of where the next packet starts.
std::expected<void, Error> EncodePublishHeader(const PublishHeader& h, std::vector<std::uint8_t>& out) {
  MQTT_TRY(okQos, CheckQoS("PUBLISH QoS", h.qos));
  MQTT_TRY(okTopic, CheckField("topic name", h.topic.size()));
  if (h.qos == QoS::kAtMostOnce && h.dup)
    return Fault(ErrorCode::kInvalidFlags, "PUBLISH sets DUP with QoS 0");
  if (h.qos != QoS::kAtMostOnce) {
    MQTT_TRY(okId, CheckId(PacketType::kPublish, h.packet_id));
  }
  std::size_t remaining = 2 + h.topic.size() + (h.qos == QoS::kAtMostOnce ? 0 : 2) + h.payload_size;
  auto first = static_cast<std::uint8_t>(0x30 | (h.dup ? 0x08 : 0) | static_cast<unsigned>(h.qos) << 1 |
                                         (h.retain ? 0x01 : 0));
  // The length field counts the payload, but room is reserved only for the topic and identifier
  // written here.
  MQTT_TRY(okHeader, Header(out, first, remaining, remaining - h.payload_size));
  PutField(out, h.topic);
  if (h.qos != QoS::kAtMostOnce) PutU16(out, h.packet_id);
  return {};
}

// ---------------------------------------------------------------- Decoder

Decoder::Decoder(std::size_t max_packet_size) : max_packet_size_(max_packet_size) {}

// Records the error for good and drops the packet in progress. After a malformed packet the start
// of the next one cannot be found in the stream, so decoding does not resume.
std::expected<std::optional<Packet>, Error> Decoder::Fail(Error error) {
  error_ = error;
  shared_.reset();
  body_ = nullptr;
  return std::unexpected(std::move(error));
}

// Returns at most one packet per call and advances `input` past the bytes used. Bytes of a
// following packet stay in `input`, so the caller repeats the call until it gets nullopt, which
// means that more bytes are needed. After a failure each call returns the same error and consumes
// nothing.
std::expected<std::optional<Packet>, Error> Decoder::Next(std::span<const std::uint8_t>& input) {
  if (error_) return std::unexpected(*error_);
  while (!input.empty()) {
    switch (stage_) {
      case Stage::kType: {
        first_ = input.front();
        input = input.subspan(1);
        if (auto ok = CheckFixedHeader(first_); !ok) return Fail(ok.error());
        stage_ = Stage::kLength;
        remaining_ = 0;
        length_bytes_ = 0;
        break;
      }
      case Stage::kLength: {
        std::uint8_t byte = input.front();
        input = input.subspan(1);
        // Each byte adds seven bits above the earlier ones: 0xAC 0x02 gives 44 | 2 << 7 = 300. The
        // state lives in members, so the length may be split between calls.
        remaining_ |= static_cast<std::size_t>(byte & 0x7F) << (7 * length_bytes_);
        ++length_bytes_;
        if (byte & 0x80) {
          // A fourth byte that still announces another is an error. This also bounds the shift at
          // 21.
          if (length_bytes_ == 4) {
            return Fail(
                Error{ErrorCode::kMalformedRemainingLength, "remaining length is longer than 4 bytes"});
          }
          break;
        }
        std::size_t total = 1 + length_bytes_ + remaining_;
        // Tested before a buffer is obtained, so a packet over the limit costs no memory for its
        // body.
        if (total > max_packet_size_) {
          return Fail(
              Error{ErrorCode::kPacketTooLarge,
                    fmt::format("{} of {} bytes exceeds the maximum packet size of {} bytes",
                                ToString(static_cast<PacketType>(first_ >> 4)), total, max_packet_size_)});
        }
        if (auto ok = CheckRemainingLength(first_, remaining_); !ok) return Fail(ok.error());
        auto type = static_cast<PacketType>(first_ >> 4);
        if (type == PacketType::kPublish || type == PacketType::kConnect || remaining_ > kKeptScratch) {
          // These carry payloads that outlive the packet, so each gets a
          // buffer of its own that the payload then shares. A large packet
          // of another kind gets one too: its memory is taken only as its
          // bytes arrive, where resizing the scratch would fill all of it
          // for a header of four bytes.
          shared_ = std::make_shared_for_overwrite<std::uint8_t[]>(remaining_);
          body_ = shared_.get();
        } else {
          // The next small packet overwrites scratch_, so nothing in a packet decoded from it may
          // keep a view of these bytes.
          scratch_.resize(remaining_);
          body_ = scratch_.data();
        }
        filled_ = 0;
        stage_ = Stage::kBody;
        // Without this a PINGREQ would wait for the first byte of the next packet, since the loop
        // runs only while there is input.
        if (remaining_ == 0) return Finish();
        break;
      }
      case Stage::kBody: {
        // Takes no more than this body still lacks, which leaves the start of the next packet in
        // `input`.
        std::size_t n = std::min(input.size(), remaining_ - filled_);
        std::memcpy(body_ + filled_, input.data(), n);
        filled_ += n;
        input = input.subspan(n);
        if (filled_ == remaining_) return Finish();
        break;
      }
    }
  }
  return std::nullopt;
}

std::expected<std::optional<Packet>, Error> Decoder::Finish() {
  // Moving the buffer out makes the decoder give up its share. Payloads in the packet then keep it
  // alive, and without any it is freed when this function returns.
  std::shared_ptr<const void> owner = std::move(shared_);
  auto packet = DecodeBody(first_, std::span<const std::uint8_t>(body_, remaining_), owner);
  body_ = nullptr;
  // The decoder is ready for the next type byte before the result is known. If decoding failed,
  // Fail stores the error and Next no longer reaches the stages.
  stage_ = Stage::kType;
  if (!packet) return Fail(packet.error());
  return std::optional<Packet>(std::move(*packet));
}

}  // namespace common::mqtt
