#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ownerset::model {

// A UUID, written as canonical 36-character lower-case text.
class Uuid {
 public:
  Uuid() = default;         // the nil UUID
  static Uuid NewRandom();  // version 4
  // Canonical form only (hex digits of either case).
  static std::optional<Uuid> Parse(std::string_view text);

  bool IsNil() const;
  std::string String() const;
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ownerset::model
