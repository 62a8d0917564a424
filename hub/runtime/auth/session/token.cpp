/*
 * Builds and checks signed tokens made of three base64url segments joined by dots: header, payload
 * and signature. Signing and verifying share one HMAC helper, run over the encoded header and
 * payload with the dot between them. Verification goes from shape to meaning: size and dots, JSON
 * objects and claim types, algorithm, signature, and last the time limits. The failures it detects
 * come back as values, and nothing is kept between calls.
 */
#include "hub/runtime/auth/session/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>

#include "common/json/encode.hpp"

namespace hub::auth::session {

namespace {

// A character's index is its 6-bit value. Sextet is the inverse, so the two must change together.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The header's segment, always the same text.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Gives -1 outside kAlphabet, so Base64URLDecode refuses '=', '+' and '/'. As an example, '0'
// gives 52.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::expected<std::array<unsigned char, 32>, std::string> Hmac(std::span<const std::uint8_t> key,
                                                               std::string_view data) {
  std::array<unsigned char, 32> mac{};
  unsigned int len = 0;
  // The length is compared as well, so a caller gets a full 32 bytes or an error.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len) == nullptr ||
      len != mac.size()) {
    return std::unexpected("HMAC-SHA256 failed");
  }
  return mac;
}

// The span borrows the text's memory, so the text must outlive it.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A JSON object from a base64url segment.
std::expected<nlohmann::json, TokenError> Segment(std::string_view text) {
  auto raw = Base64URLDecode(text);
  if (!raw) return std::unexpected(TokenError::Malformed);
  // With exceptions turned off, a parse failure yields a discarded value. Valid JSON that is no
  // object, such as [1,2], is refused too.
  auto value = nlohmann::json::parse(*raw, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(TokenError::Malformed);
  return value;
}

// A NumericDate claim in seconds; absent is nullopt, another type malformed.
std::expected<std::optional<double>, TokenError> NumericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // JSON null counts as absent, so a null "exp" sets no limit.
  if (it == claims.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return std::unexpected(TokenError::Malformed);
  double v = it->get<double>();
  // NaN would make both time comparisons in VerifyHS256 false.
  if (!std::isfinite(v)) return std::unexpected(TokenError::Malformed);
  return v;
}

}  // namespace

std::string Base64URLEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4 and 32 give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The tail is filled with zero bits, which Base64URLDecode insists on. The single byte 0xFF
  // splits into 63 and 48, giving "_w".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> Base64URLDecode(std::string_view text) {
  // One character over a multiple of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected("illegal base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Sextet(c);
    if (v < 0) return std::unexpected("illegal base64url character");
    // Old bits may shift out at the top, as fewer than 8 are still pending. Over four characters
    // the pending count runs 6, 4, 2, 0.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, so that every token has one text only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected("non-canonical base64url");
  return out;
}

std::expected<std::string, std::string> SignHS256(const nlohmann::ordered_json& payload,
                                                  std::span<const std::uint8_t> key) {
  std::string signingInput =
      Base64URLEncode(Bytes(kHeader)) + "." + Base64URLEncode(Bytes(common::json::Encode(payload)));
  auto mac = Hmac(key, signingInput);
  if (!mac) return std::unexpected(mac.error());
  return signingInput + "." + Base64URLEncode(*mac);
}

std::expected<nlohmann::json, TokenError> VerifyHS256(std::string_view token,
                                                      std::span<const std::uint8_t> key,
                                                      std::chrono::system_clock::time_point now) {
  // Tested before any decoding, so oversized input costs no parsing.
  if (token.size() > kMaxTokenSize) return std::unexpected(TokenError::Malformed);
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::unexpected(TokenError::Malformed);
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(TokenError::Malformed);
  }
  auto header = Segment(token.substr(0, first));
  if (!header) return std::unexpected(header.error());
  auto claims = Segment(token.substr(first + 1, second - first - 1));
  if (!claims) return std::unexpected(claims.error());
  // Only the claim types are checked here, so a wrong type is Malformed whatever the signature.
  // The values wait until the signature has matched.
  auto exp = NumericDate(*claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  auto nbf = NumericDate(*claims, "nbf");
  if (!nbf) return std::unexpected(nbf.error());

  // The match is exact and case-sensitive. The string test must precede get_ref, which throws on
  // another type.
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") {
    return std::unexpected(TokenError::Invalid);
  }
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!signature) return std::unexpected(TokenError::Invalid);
  // The MAC covers the received text as it stands, so the sender's JSON spacing and key order need
  // not be reproduced.
  auto mac = Hmac(key, token.substr(0, second));
  if (!mac) return std::unexpected(TokenError::Invalid);
  // Sizes are compared first because CRYPTO_memcmp reads mac->size() bytes from both buffers.
  if (signature->size() != mac->size() || CRYPTO_memcmp(signature->data(), mac->data(), mac->size()) != 0) {
    return std::unexpected(TokenError::Invalid);
  }

  double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  // A token is already expired at the very second of "exp", but valid at the very second of "nbf".
  if (*exp && seconds >= **exp) return std::unexpected(TokenError::Expired);
  if (*nbf && seconds < **nbf) return std::unexpected(TokenError::NotValidYet);
  return std::move(*claims);
}

}  // namespace hub::auth::session
