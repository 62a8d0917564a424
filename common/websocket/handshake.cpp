/*
 * Decides whether an HTTP request may become a WebSocket connection and builds the answer that
 * accepts it. CheckUpgrade tests the headers and the method, then the origin, then the key, and
 * the first failure sets the status and message. On success it returns the value from AcceptKey,
 * which the caller passes to SwitchingProtocols for the 101 response. No state is kept between
 * calls.
 */
#include "common/websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/base64/base64.hpp"

namespace common::websocket {

namespace {

// Fixed by RFC 6455: the client appends the same text to its key and compares the hash, so any
// change here makes clients reject the handshake.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter because std::tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header holds the token, in any of its values.
bool HasToken(const http::Request& r, std::string_view name, std::string_view token) {
  for (std::string_view value : r.headers().Values(name)) {
    while (!value.empty()) {
      // For "keep-alive, Upgrade" the first round compares "keep-alive", the second " Upgrade"
      // after trimming. Without a comma, substr takes the whole rest and the loop ends.
      auto comma = value.find(',');
      if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A valid key decodes to exactly 16 bytes: 24 characters ending in "==".
bool ValidKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  // The last character before the padding carries 4 bits; the rest must be 0.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 22 characters carry 132 bits for 128 bits of key, so 4 are left over. 'Q' has index 16 and
  // passes, 'R' has 17 and fails. The loop above ensures that find succeeds.
  return (kAlphabet.find(key[21]) & 0x0F) == 0;
}

// The host and port of an origin ("https://hub.example:8443" gives
// "hub.example:8443"); empty when it is not of that form.
std::string_view OriginHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  rest = rest.substr(0, end);
  // User information before the host is dropped, so only what follows the last '@' is compared.
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

}  // namespace

std::expected<std::string, UpgradeError> CheckUpgrade(const http::Request& r) {
  constexpr std::string_view kNotWebSocket = "websocket: the client is not using the websocket protocol: ";
  if (!HasToken(r, "Connection", "upgrade")) {
    return std::unexpected(
        UpgradeError{400, std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header"});
  }
  if (!HasToken(r, "Upgrade", "websocket")) {
    return std::unexpected(
        UpgradeError{400, std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header"});
  }
  if (r.method() != http::Method::Get) {
    return std::unexpected(UpgradeError{405, std::string(kNotWebSocket) + "request method is not GET"});
  }
  if (!HasToken(r, "Sec-WebSocket-Version", "13")) {
    return std::unexpected(
        UpgradeError{400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"});
  }
  std::string_view origin = r.headers().Get("Origin");
  if (!r.headers().Values("Origin").empty() &&
      (OriginHost(origin).empty() || !EqualsIgnoreCase(OriginHost(origin), r.headers().Get("Host")))) {
    return std::unexpected(
        UpgradeError{403, "websocket: request origin not allowed by Upgrader.CheckOrigin"});
  }
  std::string_view key = Trim(r.headers().Get("Sec-WebSocket-Key"));
  if (!ValidKey(key)) {
    return std::unexpected(UpgradeError{
        400,
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
        "16-byte in length"});
  }
  return AcceptKey(key);
}

std::string AcceptKey(std::string_view key) {
  // The key is hashed as its base64 text, not as the 16 bytes it decodes to.
  std::string input(key);
  input.append(kGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return common::base64::Encode({digest.data(), digest.size()});
}

std::string SwitchingProtocols(std::string_view accept) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: ";
  out.append(accept);
  // The first line break ends the accept header, the second is the empty line that closes the
  // response head.
  out.append("\r\n\r\n");
  return out;
}

}  // namespace common::websocket
