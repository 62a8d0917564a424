#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace hub::common {

// Decodes `text` as standard base64 and decrypts it with AES in ECB mode (every
// 16-byte block on its own, no IV); the key length of 16, 24 or 32 bytes picks
// AES-128, -192 or -256. The last byte n of the plaintext then says how many
// bytes to drop ("unpad error" when n exceeds the length; the padding bytes
// themselves are not checked).
std::expected<std::vector<std::uint8_t>, std::string> DecryptData(std::span<const std::uint8_t> key,
                                                                  std::string_view text);

}  // namespace hub::common
