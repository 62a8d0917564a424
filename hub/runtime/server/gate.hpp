#pragma once

// What the API server demands of every request before the engine sees it.
// Any program on this host reaches the server's loopback port, so being
// local proves nothing: a request passes with the same check the front
// server asks for on GET /auth (a session's bearer token or login cookie,
// or a one-shot token on a WebSocket upgrade), tested on the request's own
// method and target, or with the process's own loopback token. Open are
// only what the front server lets through unchecked: /auth (login and the
// check itself) and /_/ping; the provisioning routes whose handlers
// demand and check the caller's API key themselves; and reading one of
// the files staged for prax devices under /temp/ (devices have no login).

#include <string>
#include <string_view>

namespace hub::api {
class Context;
}
namespace hub::auth::session {
class SessionManager;
}
namespace hub::auth::middleware {
class WebSocketTokens;
}

namespace hub::runtime::server {

class Gate {
 public:
  // `loopbackToken`: the bearer token of the process's own requests (never
  // empty in use: an empty one lets nothing in). `authDisabled`: the hub
  // runs without access control (runtime.auth.disableAuth), as its check
  // on GET /auth then lets everything through.
  Gate(std::string loopbackToken, bool authDisabled, auth::session::SessionManager& sessions,
       auth::middleware::WebSocketTokens& webSocketTokens);

  // Returns when the request may go on; otherwise raises its HTTP error
  // (401 "unknown token" or "invalid token", 403 "forbidden").
  void Check(api::Context& c) const;

  // Whether the "Authorization" field carries the loopback token, compared
  // in constant time.
  bool IsLoopback(std::string_view authorization) const;

 private:
  const std::string loopbackToken_;
  const bool authDisabled_;
  auth::session::SessionManager& sessions_;
  auth::middleware::WebSocketTokens& webSocketTokens_;
};

// A fresh loopback token: 32 bytes of the secure random source in
// hexadecimal, or nothing when the source fails.
std::string NewLoopbackToken();

}  // namespace hub::runtime::server
