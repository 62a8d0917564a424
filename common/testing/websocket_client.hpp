#pragma once

// A WebSocket client for end-to-end tests, compiled once: the stream
// templates of Beast cost a test unit many seconds of compile time each time
// they are instantiated.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace common::testing {

struct WebSocketOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::string host;    // Host of the upgrade request; empty: address:port
  bool tls = false;    // TLS without verification (the programs' own certificates)
  std::string origin;  // sent as Origin when not empty
  // A read that gets nothing for this long fails instead of hanging the test;
  // zero: no limit.
  std::chrono::seconds readLimit{0};
};

class WebSocketClient {
 public:
  explicit WebSocketClient(WebSocketOptions options);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and asks for the upgrade to `target`. False when the connection,
  // the TLS handshake or the upgrade failed; Status() holds the answer's
  // status when one came, Error() what went wrong.
  bool Open(const std::string& target);
  unsigned Status() const;
  const std::string& Error() const;

  // The next message, or nothing when the read failed (Error() says why).
  std::optional<std::string> Read();
  // Sends a normal close and waits for the peer's.
  bool Close();
  // The close code the peer sent, 0 when none came.
  int CloseCode() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::testing
