#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/mqtt/packet.hpp"

namespace common::mqtt {

// Appends the wire form of `packet` to `out`. Lengths, packet identifiers,
// QoS values and return codes are checked; the text of topics and filters is
// the caller's to validate (ValidateTopicName, ValidateTopicFilter).
std::expected<void, Error> Encode(const Packet& packet, std::vector<std::uint8_t>& out);
std::expected<std::vector<std::uint8_t>, Error> Encode(const Packet& packet);

// Everything of a PUBLISH but its payload, so that a payload shared by many
// subscribers can be written from its own buffer.
struct PublishHeader {
  std::string_view topic;
  QoS qos = QoS::kAtMostOnce;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;
  std::size_t payload_size = 0;
};
std::expected<void, Error> EncodePublishHeader(const PublishHeader& header, std::vector<std::uint8_t>& out);

// Size in bytes of the whole PUBLISH packet.
std::size_t PublishPacketSize(std::size_t topic_size, QoS qos, std::size_t payload_size);

// A CONNECT read the way a broker must answer it, rather than refused as
// malformed. The Decoder refuses every CONNECT it cannot take whole; a broker
// has to answer several of those with a CONNACK code instead.
struct ConnectPreRead {
  // The CONNACK return code the packet calls for before any authentication,
  // the first that applies in this order: a password without a user name 4,
  // the reserved connect flag 255, "MQTT" not at level 4 or "MQIsdp" not at
  // level 3 1, another protocol name 255, an empty client identifier without
  // clean session 2; otherwise 0.
  ConnectReturnCode return_code = ConnectReturnCode::kAccepted;
  // The whole packet when the code is 0. A will of QoS 3 is kept as it came
  // (it cannot be delivered). With another code, whatever was read before it
  // was found: the client identifier only when the code is 2.
  Connect connect;
};

// Reads the body of a CONNECT (the bytes after its remaining length). Fails
// only on bytes that no CONNACK can answer: fields running past the end,
// trailing bytes, invalid UTF-8, an invalid will topic, will QoS or retain
// without a will. Payloads view `body`, which `owner` keeps alive.
std::expected<ConnectPreRead, Error> PreReadConnect(std::span<const std::uint8_t> body,
                                                    const std::shared_ptr<const void>& owner = {});

// Turns bytes, in whatever chunks they arrive from a socket, into packets.
// The payload of a decoded PUBLISH (and of a CONNECT's will) views the
// packet's own buffer; no other copy is made.
class Decoder {
 public:
  // `max_packet_size` bounds the whole packet, fixed header included; a
  // packet announcing more is refused before any of its body is stored.
  explicit Decoder(std::size_t max_packet_size = kMaxRemainingLength + 5);

  // Takes bytes from the front of `input` until a packet is complete and
  // returns it, leaving the rest in `input`; returns no packet once `input`
  // is used up in the middle of one. An error is final: every later call
  // returns it again.
  std::expected<std::optional<Packet>, Error> Next(std::span<const std::uint8_t>& input);

  // True between packets: no partial packet is buffered.
  bool Idle() const { return stage_ == Stage::kType && !error_; }

 private:
  enum class Stage { kType, kLength, kBody };

  std::expected<std::optional<Packet>, Error> Fail(Error error);
  std::expected<std::optional<Packet>, Error> Finish();

  std::size_t max_packet_size_;
  Stage stage_ = Stage::kType;
  std::uint8_t first_ = 0;
  std::size_t remaining_ = 0;
  std::size_t length_bytes_ = 0;
  std::size_t filled_ = 0;
  std::shared_ptr<std::uint8_t[]> shared_;
  std::vector<std::uint8_t> scratch_;
  std::uint8_t* body_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace common::mqtt
