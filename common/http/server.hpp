#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/body_plan.hpp"
#include "common/http/context.hpp"
#include "common/http/error.hpp"
#include "common/http/multipart.hpp"

namespace common::http {

struct ServerOptions {
  // An IPv4 or IPv6 address literal.
  std::string address = "127.0.0.1";
  // 0 lets the system pick a free port; Port() tells which.
  std::uint16_t port = 0;
  // Threads that run the connections and the handlers. A handler that blocks
  // holds its thread: size the pool for the requests that may wait at once.
  unsigned threads = 4;
  // Request line plus header fields; more answers 431.
  std::uint32_t headerLimit = 64 * 1024;
  // Request body; more answers 413 (before the body is read when the length
  // is declared). With a bodyPlan, the most any plan may allow.
  std::uint64_t bodyLimit = 32 * 1024 * 1024;
  // Runs once the request line and header fields are in, before bodyPlan,
  // before a "100 Continue" and before any body byte is read, so that a
  // request refused for its head alone never costs its body. True lets the
  // request go on; false ends it with the plain response written to the
  // context (status, fields, body). A refused request that announced a body
  // closes the connection after the answer, its body unread (what the client
  // still sends is dropped for a moment, up to a small bound); one without a
  // body keeps the connection as any answer does. What the check Set on the
  // context is still there when the handler runs. Called on server threads;
  // an exception out of it answers 500.
  std::function<bool(Context&)> admit;
  // Decides each request's body limit (cut to bodyLimit) and whether the body
  // goes to a temporary file, once the header fields are in; unset: every
  // body up to bodyLimit, in memory. Called on server threads; an exception
  // out of it answers 500.
  BodyPlanFunc bodyPlan;
  // Bodies spooled to files, being received or handled at once; one more
  // answers 503 "503 Service Unavailable" before its body is read, so that a
  // client may try again later (a wait would hold a connection and a thread
  // for someone else's upload).
  unsigned maxSpooledBodies = 4;
  // Connections open at once; 0: no limit. One more is closed as soon as it
  // is accepted, before anything is read from it, so that clients that
  // connect and wait cannot take every descriptor and all memory.
  std::size_t maxConnections = 0;
  // See Context::MultipartForm.
  std::size_t multipartMemoryLimit = kMultipartMemoryLimit;
  // See StreamWriter::Write.
  std::size_t streamBufferLimit = kDefaultStreamBufferLimit;
  // Time-outs; zero means no limit.
  // A connection that waits for a request (new, or kept alive after a
  // response) is closed after this long.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // A request must arrive completely within this long of its first byte,
  // else the connection is closed.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
  // The request line and header fields must arrive within this long of the
  // request's first byte (the rest of readTimeout is left for the body), so
  // that a client trickling header bytes cannot hold a connection for the
  // whole of a long body time-out.
  std::chrono::milliseconds headerTimeout = std::chrono::milliseconds::zero();
  // Sending a response, or one write of a stream, may take this long.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // Stop lets responses in progress finish for this long before it ends
  // every connection.
  std::chrono::milliseconds stopTimeout = std::chrono::seconds(5);
  // Told of failures no client hears of: an exception out of the handler
  // (the client gets 500), accept errors. Called on server threads.
  std::function<void(std::string_view)> errorLog;
  // Whose X-Forwarded-For and X-Real-IP Context::ClientIP believes, by the
  // TCP peer's address. Unset: peers on a loopback address only (a proxy on
  // the same host), so that a client elsewhere cannot choose the address
  // that logs and bans see.
  TrustedProxyFunc trustedProxy;
  // When its field is set, a trusted peer's forwarding headers are believed
  // only on requests that carry the proof; the field never reaches handlers.
  ForwardProof forwardProof;
};

// An HTTP/1.1 server over TCP. Every request goes to `handler` (typically a
// lambda calling Router::Dispatch) on one of the server's threads; the
// connection's requests are handled one after another, connections in
// parallel. Connections are kept alive unless the client or the handler
// (with a "Connection: close" response header) asks otherwise.
//
// The server never dies of a handler: an exception out of it answers 500
// "500 Internal Server Error" and the server goes on. Malformed requests
// answer 400, oversized ones 431 or 413, and close the connection.
class Server {
 public:
  // `handler` must stay callable until Stop returned.
  Server(ServerOptions options, HandlerFunc handler);
  // Stops.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads. Fails (status 500) with e.g.
  // "listen tcp 127.0.0.1:80: Permission denied" (Start may then be tried
  // again), "server already started" or, after Stop, "server stopped".
  std::expected<void, Error> Start();
  // The port listened on, once started.
  std::uint16_t Port() const;
  // Stops accepting, closes idle connections, lets responses in progress
  // finish (up to stopTimeout), ends streams (their close callbacks run),
  // then ends every connection and joins the threads. A handler still
  // running is waited for. Idempotent; must not be called from a handler.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::http
