#pragma once

// A server-side WebSocket connection over a connection taken over from the
// HTTP server (common::http::Context::Hijack). It answers pings, takes part
// in the closing handshake, bounds what a client may send and what may wait
// for a slow client, and lets any thread send text messages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/websocket/frame.hpp"

namespace common::http {
struct Hijacked;
}

namespace common::websocket {

struct ConnOptions {
  // Largest message (all its fragments) accepted from the client; a larger
  // one closes the connection with 1009.
  std::size_t maxMessage = 64 * 1024;
  // Bytes that may wait to be written; a send that would go past this drops
  // the connection (the client does not keep up).
  std::size_t maxQueuedBytes = 1 << 20;
  // One write (the handshake answer included) must finish within this.
  std::chrono::milliseconds writeTimeout{5000};
  // After our close frame, the client has this long to answer it.
  std::chrono::milliseconds closeTimeout{5000};
  // Complete messages from the client; ignored when unset. Runs on a server thread.
  std::function<void(std::string_view message, bool text)> onMessage;
  // Once, on a server thread, when the connection is over for any reason.
  std::function<void()> onClose;
};

class Conn {
 public:
  // Writes the 101 answer (`accept` from CheckUpgrade) on the taken-over
  // connection and serves it.
  static std::shared_ptr<Conn> Accept(http::Hijacked&& taken, std::string_view accept, ConnOptions options);
  // Drops the connection. Must go before the server whose threads serve it.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Queues one text message; false once the connection is closing or over,
  // and when the queue limit is exceeded (the connection is then dropped).
  // Any thread.
  bool SendText(std::string text);
  // Starts the closing handshake. Any thread.
  void Close(std::uint16_t code = kCloseNormal, std::string reason = {});
  bool Closed() const;

  struct Impl;

 private:
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::websocket
