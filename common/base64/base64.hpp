#pragma once
// Standard base64 (RFC 4648 section 4, with padding) of bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common::base64 {

std::string Encode(std::span<const std::uint8_t> bytes);

inline std::string Encode(std::string_view text) {
  return Encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace common::base64
