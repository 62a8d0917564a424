#pragma once

// An HTTPS reverse proxy over HTTP/1.1 and HTTP/2 (chosen by ALPN): TLS
// termination, fixed response fields, path routes, forward authentication,
// proxying with pooled keep-alive HTTP/1.1 upstream connections (streamed
// bodies, Upgrade tunnels on HTTP/1.1) and static files, as a Config
// (config.hpp) describes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/front/config.hpp"

namespace common::front {

using namespace std::chrono_literals;

struct ServerOptions {
  // Threads, each running its own connections and upstream pool; 0: one per core.
  unsigned threads = 0;
  // Connections served at once; more are closed as they arrive. Lowered at
  // start when the process may not open twice as many descriptors (each
  // connection may hold one to its upstream).
  std::size_t maxConnections = 8192;
  // Connections from one client address at once, TLS handshakes included;
  // more from that address are closed as they arrive, while other
  // addresses are still served.
  std::size_t maxConnectionsPerAddress = 256;
  // HTTP/2 streams one connection carries at once; more are refused.
  std::uint32_t maxConcurrentStreams = 100;
  // HTTP/3 is served on the same port over UDP: answers over TCP say so
  // (Alt-Svc), so that clients may move to it.
  bool http3 = false;
  // Request line plus header fields (on HTTP/2 the header list as it
  // counts it); more answers 431.
  std::uint32_t headerLimit = 64 * 1024;
  // A request body; more answers 413.
  std::uint64_t bodyLimit = 1ull << 30;
  // An authentication check's answer.
  std::uint32_t checkAnswerLimit = 1 << 20;
  // From connect to the end of the TLS handshake.
  std::chrono::milliseconds handshakeTimeout = 10s;
  // Waiting for the next request on a connection.
  std::chrono::milliseconds idleTimeout = 60s;
  // From a request's first byte to the end of its header; then between
  // reads of its body.
  std::chrono::milliseconds readTimeout = 30s;
  // A request body must bring at least bodyMinBytes (or its end) within
  // every bodyRateWindow spent waiting for it; a slower one is ended (408
  // when nothing was answered yet) and its upstream connection closed.
  std::size_t bodyMinBytes = 4096;
  std::chrono::milliseconds bodyRateWindow = 20s;
  // One write to a client.
  std::chrono::milliseconds writeTimeout = 60s;
  std::chrono::milliseconds upstreamConnectTimeout = 5s;
  // Waiting for an upstream's answer, for the next bytes of a streamed
  // answer, and for either side of an Upgrade tunnel.
  std::chrono::milliseconds upstreamTimeout = 10min;
  // Idle upstream connections kept per upstream and thread, and for how long.
  std::size_t poolSize = 64;
  std::chrono::milliseconds poolIdleTimeout = 30s;
  // A field set on every forwarded request and authentication check, in
  // place of any the client sent, so that an upstream can tell what passed
  // through this server from what a process on its host sent it directly.
  // The value is a secret: it is never logged. None when the name is empty.
  std::string proofField;
  std::string proofValue;
  // Told of failures no client hears of (upstreams failing, accept errors).
  std::function<void(std::string_view)> errorLog;
};

class Server {
 public:
  Server(Config config, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate and key, listens, starts the threads; or says why not.
  std::expected<void, std::string> Start();
  // The port listened on, once started.
  std::uint16_t Port() const;
  // Ends every connection and joins the threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::front
