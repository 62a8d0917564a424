#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hub::quarn::broker {

// The 16 bytes of a UUID written in one of the usual text forms: canonical
// 8-4-4-4-12, 32 hex digits, in braces, or with the "urn:uuid:" prefix; hex
// digits in either case.
std::optional<std::array<std::uint8_t, 16>> ParseUUID(std::string_view text);

// The identity a connection proved, as one text to compare: empty without
// a PSK identity; a UUID identity compares as a UUID (any text form), any
// other as its text.
std::string ConnectionOwner(std::optional<std::string_view> pskIdentity);

// Which device topics ("$vyl/devices/<device id>/<type>") a connection may
// publish on and subscribe to. A device proves who it is only by the PSK
// identity of its TLS handshake (its enrolment id), so it may use its own
// device's topics and no other device's. The hub's own services connect to
// the plain listener from the loopback address and use every device's
// topics; a plain client from elsewhere has proved nothing and uses none.
// Every other topic is left to the rest of the broker.
class DeviceScope {
 public:
  // Every device topic.
  DeviceScope() = default;
  static DeviceScope None();
  // The topics of the device whose id the identity is; none when it is not a UUID.
  static DeviceScope Own(std::string_view identity);
  // The scope of an admitted connection: by its PSK identity when it has
  // one; else every device topic from a loopback address and none from any
  // other (or an unknown) address.
  static DeviceScope ForConnection(std::optional<std::string_view> pskIdentity, std::string_view remoteIP);

  // A topic name of a PUBLISH or a will.
  bool MayPublish(std::string_view topic) const;
  // A topic filter of a SUBSCRIBE, shared ("$share/<group>/<filter>") or not:
  // refused when it could match a device topic outside the scope.
  bool MaySubscribe(std::string_view filter) const;

  bool operator==(const DeviceScope&) const = default;

 private:
  enum class Kind : std::uint8_t { kAll, kNone, kOwn };
  bool MayUseDevice(std::string_view id) const;

  std::array<std::uint8_t, 16> id_{};
  Kind kind_ = Kind::kAll;
};

}  // namespace hub::quarn::broker
