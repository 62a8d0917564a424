/*
 * Decides which device topics a connection may publish on or subscribe to. ForConnection turns the
 * PSK identity or remote address into a scope of all, none or one device id, and MayPublish and
 * MaySubscribe then test topics against it. Device ids pass through ParseUUID on both sides, so
 * different spellings of one UUID compare equal as 16 bytes. Text that does not parse matches no
 * device.
 */
#include "hub/pkg/quarn/broker/device_scope.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace hub::quarn::broker {

namespace {

constexpr std::string_view kDevices = "$vyl/devices/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The level of `text` that starts at `from`, up to the next slash.
std::string_view Level(std::string_view text, std::size_t from) {
  std::string_view rest = text.substr(from);
  return rest.substr(0, rest.find('/'));
}

bool IsLoopback(std::string_view ip) {
  if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return false;
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) return v6.s6_addr[12] == 127;
  static const std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(v6.s6_addr, kLoopback, sizeof kLoopback) == 0;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> ParseUUID(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // 45 is the 9-character prefix plus 36; 38 is 36 plus two braces. Both wrap only the hyphenated
  // form, and the prefix must be lower case.
  if (text.size() == 45) {
    if (text.substr(0, kUrn.size()) != kUrn) return std::nullopt;
    text.remove_prefix(kUrn.size());
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  bool hyphens = text.size() == 36;
  if (!hyphens && text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Offsets of the hyphens in 8-4-4-4-12. The length check above keeps text[at + 1] in range for
    // all 16 bytes.
    if (hyphens && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    int hi = HexValue(text[at]);
    int lo = HexValue(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return out;
}

std::string ConnectionOwner(std::optional<std::string_view> pskIdentity) {
  if (!pskIdentity) return {};
  // The "u" and "t" tags keep a 16-character text identity from equalling the raw bytes of a UUID,
  // and an empty identity ("t") from equalling none at all.
  if (auto id = ParseUUID(*pskIdentity)) return "u" + std::string(id->begin(), id->end());
  return "t" + std::string(*pskIdentity);
}

DeviceScope DeviceScope::None() {
  DeviceScope scope;
  scope.kind_ = Kind::kNone;
  return scope;
}

DeviceScope DeviceScope::Own(std::string_view identity) {
  auto id = ParseUUID(identity);
  if (!id) return None();
  DeviceScope scope;
  scope.kind_ = Kind::kOwn;
  scope.id_ = *id;
  return scope;
}

DeviceScope DeviceScope::ForConnection(std::optional<std::string_view> pskIdentity,
                                       std::string_view remoteIP) {
  // An identity outranks the address: a non-UUID one gets no device topics even from loopback.
  if (pskIdentity) return Own(*pskIdentity);
  return IsLoopback(remoteIP) ? DeviceScope() : None();
}

bool DeviceScope::MayUseDevice(std::string_view id) const {
  if (kind_ == Kind::kAll) return true;
  if (kind_ == Kind::kNone) return false;
  auto parsed = ParseUUID(id);
  return parsed && *parsed == id_;
}

bool DeviceScope::MayPublish(std::string_view topic) const {
  if (kind_ == Kind::kAll || !topic.starts_with(kDevices)) return true;
  // A bare "$vyl/devices/" gives an empty level, which is no UUID and is refused.
  return MayUseDevice(Level(topic, kDevices.size()));
}

bool DeviceScope::MaySubscribe(std::string_view filter) const {
  if (kind_ == Kind::kAll) return true;
  if (filter.starts_with("$share/")) {
    // The topic trees match the filter after the group name.
    std::string_view rest = filter.substr(7);
    std::size_t slash = rest.find('/');
    // "$share/g" carries no filter after the group.
    if (slash == std::string_view::npos) return false;
    filter = rest.substr(slash + 1);
  }
  // A wildcard never matches a first level that begins with "$", so only a
  // filter that names "$vyl" can reach a device topic.
  std::size_t first = filter.find('/');
  if (first == std::string_view::npos || filter.substr(0, first) != "$vyl") return true;
  std::size_t second = filter.find('/', first + 1);
  std::string_view level2 = filter.substr(first + 1, second - (first + 1));
  if (level2 == "#") return false;
  // "+" also matches "devices", so "$vyl/+/<id>/x" goes on to the same id check as
  // "$vyl/devices/<id>/x".
  if (level2 != "+" && level2 != "devices") return true;
  if (second == std::string_view::npos) return true;  // two levels: no device topic
  std::string_view device = Level(filter, second + 1);
  if (device == "+" || device == "#") return false;
  return MayUseDevice(device);
}

}  // namespace hub::quarn::broker
