#pragma once

// The server side of the RFC 6455 opening handshake.

#include <expected>
#include <string>
#include <string_view>

#include "common/http/request.hpp"

namespace common::websocket {

struct UpgradeError {
  int status;           // the HTTP status to answer with
  std::string message;  // the answer's text
};

// Checks that the request asks for a WebSocket (GET, "Connection: Upgrade",
// "Upgrade: websocket", version 13, a key of 16 bytes in base64) from the
// page's own origin (no Origin header, or one whose host and port equal the
// Host header). Gives the Sec-WebSocket-Accept value.
std::expected<std::string, UpgradeError> CheckUpgrade(const http::Request& request);

// base64(SHA-1(key + the RFC's GUID)).
std::string AcceptKey(std::string_view key);

// The 101 answer that completes the handshake.
std::string SwitchingProtocols(std::string_view accept);

}  // namespace common::websocket
