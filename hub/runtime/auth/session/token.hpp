#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace hub::auth::session {

// Signed tokens of RFC 7519 with HMAC-SHA256 ("HS256") only.

// Why a token was refused.
enum class TokenError {
  Malformed,    // not three segments of base64url JSON objects
  Invalid,      // another algorithm, or a signature that does not verify
  Expired,      // "exp" has passed
  NotValidYet,  // "nbf" lies ahead
};

// Longest token text taken for verification.
inline constexpr size_t kMaxTokenSize = 64 * 1024;

// The token of the payload, with the header {"alg":"HS256","typ":"JWT"}.
std::expected<std::string, std::string> SignHS256(const nlohmann::ordered_json& payload,
                                                  std::span<const std::uint8_t> key);

// The payload of a token whose signature verifies with the key; its "exp"
// and "nbf" (seconds since 1970) are then tested against `now`. The
// signature is compared in constant time and checked before any claim.
std::expected<nlohmann::json, TokenError> VerifyHS256(std::string_view token,
                                                      std::span<const std::uint8_t> key,
                                                      std::chrono::system_clock::time_point now);

std::string Base64URLEncode(std::span<const std::uint8_t> bytes);
// Unpadded base64url in its canonical form only.
std::expected<std::string, std::string> Base64URLDecode(std::string_view text);

}  // namespace hub::auth::session
