#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lwm2m-server/internal/app/db/inject.hpp"
#include "lwm2m-server/internal/app/lwm2m/conn.hpp"

// A CoAP server over DTLS 1.2 with pre-shared keys (libcoap). One thread
// runs all of libcoap; handlers run on it and must not block. Requests to
// devices (app::Conn) may come from any thread: they are handed to the CoAP
// thread and their callers wait for the answer.
namespace lwm2m::server {

struct IncomingRequest {
  std::uint8_t code = 0;
  int type = 0;  // 0 CON, 1 NON
  std::string path;  // "/rd/abc" (empty segments kept out)
  std::vector<std::string> segments;
  std::vector<std::string> queries;
  std::string payload;
  std::string clientId;  // empty when the connection has none
  std::shared_ptr<app::Conn> conn;
  // What middlewares hand down to the handlers (no deadline, handles or
  // cancellation as the listener makes it).
  db::Context ctx;
};

struct Answer {
  std::uint8_t code = 0;  // 0: no answer from the handler (an empty ACK)
  std::vector<std::string> locationPath;
  std::optional<std::uint16_t> contentFormat;
};

struct ListenerOptions {
  std::string host = "0.0.0.0";
  std::string port = "5688";
  // A connection that exchanges nothing for this long is closed.
  std::chrono::seconds idle{20};
  // Handshakes under way (a session that has answered the cookie exchange
  // and not finished), per source address and in all: past either, the
  // oldest of them is dropped, so that peers that never finish cannot hold
  // the memory of sessions without end.
  std::size_t halfOpenPerAddress = 32;
  std::size_t halfOpenTotal = 1024;
  // The most a device may send while one of our requests waits for its
  // answer (an answer in blocks, above all): past it the request fails and
  // the connection is closed, so that no device makes us fetch without end.
  // A request of the device's own in blocks is refused (4.13) past it too.
  std::size_t maxAnswer = 8 * 1024 * 1024;
  // The key for a PSK identity; an error refuses the handshake.
  std::function<std::expected<std::string, std::string>(std::string_view identity)> psk;
  // The client id of a new connection from its PSK identity; nullopt: none.
  std::function<std::optional<std::string>(std::string_view identity)> onNewConn;
  // Once per connection with a client id, when it is closed. On the CoAP thread.
  std::function<void(const std::string& clientId, std::shared_ptr<app::Conn> conn)> onClose;
  std::function<Answer(const IncomingRequest&)> handle;
  std::function<void(const std::string& error)> transportError;
};

class Listener {
 public:
  explicit Listener(ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and starts the CoAP thread; fails with the reason.
  std::expected<void, std::string> Start();
  void Stop();
  // The bound port.
  std::uint16_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lwm2m::server
