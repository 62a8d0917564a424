#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common::mqtt {

enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnAck = 2,
  kPublish = 3,
  kPubAck = 4,
  kPubRec = 5,
  kPubRel = 6,
  kPubComp = 7,
  kSubscribe = 8,
  kSubAck = 9,
  kUnsubscribe = 10,
  kUnsubAck = 11,
  kPingReq = 12,
  kPingResp = 13,
  kDisconnect = 14,
};

enum class QoS : std::uint8_t { kAtMostOnce = 0, kAtLeastOnce = 1, kExactlyOnce = 2 };

enum class ConnectReturnCode : std::uint8_t {
  kAccepted = 0,
  kUnacceptableProtocolVersion = 1,
  kIdentifierRejected = 2,
  kServerUnavailable = 3,
  kBadUserNameOrPassword = 4,
  kNotAuthorized = 5,
  // Not defined by MQTT 3.1.1, yet what a device broker answers a CONNECT of
  // an unknown protocol name or with the reserved flag set; devices in the
  // field rely on seeing it.
  kRefused = 0xFF,
};

// The SUBACK return code of a refused subscription.
inline constexpr std::uint8_t kSubscriptionFailure = 0x80;

// The largest value the four-byte remaining length can carry.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;

enum class ErrorCode {
  kMalformedRemainingLength,
  kPacketTooLarge,
  kInvalidPacketType,
  kInvalidFlags,
  kInvalidQoS,
  kFieldOutOfBounds,
  kTrailingBytes,
  kInvalidLength,
  kInvalidUtf8,
  kInvalidTopicName,
  kInvalidTopicFilter,
  kZeroPacketId,
  kInvalidProtocolName,
  kUnsupportedProtocolLevel,
  kInvalidConnectFlags,
  kNoTopicFilters,
  kInvalidReturnCode,
  kFieldTooLong,
  kInvalidListenAddress,
  kListenFailed,
  kAlreadyStarted,
};

struct Error {
  ErrorCode code;
  std::string message;
};

// Bytes of a message, shared rather than copied: a payload decoded from the
// wire views the buffer of its packet, and every subscriber of a message reads
// the same bytes.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::vector<std::uint8_t> bytes);
  explicit Payload(std::string bytes);
  // A view into memory that `owner` keeps alive.
  Payload(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}

  static Payload Copy(std::span<const std::uint8_t> bytes);
  static Payload Copy(std::string_view text);

  std::span<const std::uint8_t> bytes() const { return view_; }
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::string_view text() const { return {reinterpret_cast<const char*>(view_.data()), view_.size()}; }

  friend bool operator==(const Payload& a, const Payload& b) { return a.text() == b.text(); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> view_;
};

struct Will {
  std::string topic;
  Payload payload;
  QoS qos = QoS::kAtMostOnce;
  bool retain = false;
  friend bool operator==(const Will&, const Will&) = default;
};

struct Connect {
  // 4 for "MQTT" (3.1.1), 3 for "MQIsdp" (3.1).
  std::uint8_t protocol_level = 4;
  bool clean_session = true;
  std::uint16_t keep_alive = 0;
  std::string client_id;
  std::optional<Will> will;
  std::optional<std::string> user_name;
  std::optional<std::string> password;
  friend bool operator==(const Connect&, const Connect&) = default;
};

struct ConnAck {
  bool session_present = false;
  ConnectReturnCode return_code = ConnectReturnCode::kAccepted;
  friend bool operator==(const ConnAck&, const ConnAck&) = default;
};

struct Publish {
  std::string topic;
  Payload payload;
  QoS qos = QoS::kAtMostOnce;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // present on the wire only for QoS 1 and 2
  friend bool operator==(const Publish&, const Publish&) = default;
};

struct PubAck {
  std::uint16_t packet_id = 0;
  friend bool operator==(const PubAck&, const PubAck&) = default;
};
struct PubRec {
  std::uint16_t packet_id = 0;
  friend bool operator==(const PubRec&, const PubRec&) = default;
};
struct PubRel {
  std::uint16_t packet_id = 0;
  friend bool operator==(const PubRel&, const PubRel&) = default;
};
struct PubComp {
  std::uint16_t packet_id = 0;
  friend bool operator==(const PubComp&, const PubComp&) = default;
};

struct TopicSubscription {
  std::string filter;
  QoS qos = QoS::kAtMostOnce;
  friend bool operator==(const TopicSubscription&, const TopicSubscription&) = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<TopicSubscription> subscriptions;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct SubAck {
  std::uint16_t packet_id = 0;
  // Granted QoS (0, 1, 2) or kSubscriptionFailure, one per requested filter.
  std::vector<std::uint8_t> return_codes;
  friend bool operator==(const SubAck&, const SubAck&) = default;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

struct UnsubAck {
  std::uint16_t packet_id = 0;
  friend bool operator==(const UnsubAck&, const UnsubAck&) = default;
};

struct PingReq {
  friend bool operator==(const PingReq&, const PingReq&) = default;
};
struct PingResp {
  friend bool operator==(const PingResp&, const PingResp&) = default;
};
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

// Alternatives in the order of their packet type numbers, so that
// `index() + 1` is the type.
using Packet = std::variant<Connect, ConnAck, Publish, PubAck, PubRec, PubRel, PubComp, Subscribe, SubAck,
                            Unsubscribe, UnsubAck, PingReq, PingResp, Disconnect>;

inline PacketType TypeOf(const Packet& packet) { return static_cast<PacketType>(packet.index() + 1); }

std::string_view ToString(PacketType type);

}  // namespace common::mqtt
