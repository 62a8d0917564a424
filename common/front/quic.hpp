#pragma once

// HTTP/3 over QUIC for the front server: one UDP socket, connections found
// by their connection ids and each kept on one of the server's threads,
// requests handed over as H3Stream objects. Private to the front server
// (heavy on Asio and Beast; no ngtcp2, nghttp3 or GnuTLS here).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/front/h2_head.hpp"
#include "common/front/h3fields.hpp"

namespace common::front::detail {

using namespace std::chrono_literals;

struct QuicOptions {
  std::string address;  // empty: every interface, both address families
  std::uint16_t port = 0;
  std::string certificateFile;
  std::string keyFile;
  // Connections at once, handshakes included; and from one address.
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerAddress = 64;
  // With this many handshakes in progress, a new client first proves its
  // address with a Retry; below it, clients go straight on.
  std::size_t retryAbove = 32;
  // How long a Retry token is good for.
  std::chrono::milliseconds tokenLifetime = 10s;
  std::chrono::milliseconds handshakeTimeout = 10s;
  std::chrono::milliseconds idleTimeout = 60s;
  // From a request's first field to the end of its head.
  std::chrono::milliseconds headerTimeout = 30s;
  // Requests at once on one connection.
  std::uint64_t maxStreams = 100;
  // Flow-control windows: what a client may send ahead on one request, and
  // on the whole connection.
  std::uint64_t streamWindow = 256 * 1024;
  std::uint64_t connectionWindow = 1024 * 1024;
  // The request head as HTTP/3 counts it; more answers 431.
  std::uint64_t headerLimit = 64 * 1024;
  // Told of failures no client hears of.
  std::function<void(std::string_view)> errorLog;
};

class QuicConnection;

// One request: its head, its body as it comes, and its answer. Every call
// is made on the thread of its connection (where the handler runs).
class H3Stream {
 public:
  H3Stream(QuicConnection* connection, std::int64_t id, std::size_t context,
           boost::asio::any_io_executor executor);
  ~H3Stream();
  H3Stream(const H3Stream&) = delete;
  H3Stream& operator=(const H3Stream&) = delete;

  // The checked head (the mapping is HTTP/2's: the field rules are the
  // same); the handler may take it apart.
  boost::beast::http::request_header<>& Head() { return head_.head; }
  std::optional<std::uint64_t> ContentLength() const { return head_.contentLength; }
  // The client's address as text.
  const std::string& Peer() const { return peer_; }
  // Which of the server's contexts runs the stream (their order at construction).
  std::size_t Context() const { return context_; }
  // The client reset the stream, or its connection ended.
  bool Gone() const { return !Alive(); }
  // Called once when the stream goes while its answer is unfinished, so
  // that whatever the handler waits on can be let go.
  std::function<void()> onAbort;

  // Up to `into.size()` bytes of the body, 0 at its end; nothing when the
  // stream failed or nothing came within `timeout`.
  boost::asio::awaitable<std::optional<std::size_t>> Read(std::span<char> into,
                                                          std::chrono::milliseconds timeout);
  // Whether the whole body has been read.
  bool BodyEnded() const { return inEnded_ && inBytes_ == 0; }

  // The answer's head; the field names go out in lower case. False when the
  // stream is gone.
  bool Respond(unsigned status, const std::vector<std::pair<std::string, std::string>>& fields);
  // A piece of the answer's body; waits while too much of it is
  // unacknowledged, up to `timeout`.
  boost::asio::awaitable<bool> Write(std::string data, std::chrono::milliseconds timeout);
  // The end of the answer.
  bool End();
  bool Ended() const { return outEnded_; }
  // An informational answer (100 Continue) ahead of the real one.
  bool Inform(unsigned status);
  // Tells the client to send no more of the body.
  void StopReading();
  // Gives the request up (an answer no longer possible).
  void Reset();

 private:
  friend class QuicConnection;

  bool Alive() const { return connection_ != nullptr && !failed_; }
  void Wake();
  void Detach();
  void Abort();

  QuicConnection* connection_;
  const std::int64_t id_;
  const std::size_t context_;
  std::string peer_;
  H2Request head_;
  // The head's fields as they come.
  H3FieldSection fields_;
  bool headDone_ = false;
  bool failed_ = false;
  bool reset_ = false;  // by this side

  std::deque<std::string> in_;
  std::size_t inFront_ = 0;  // read of in_.front()
  std::size_t inBytes_ = 0;  // unread
  bool inEnded_ = false;
  bool stopped_ = false;  // we asked the client to send no more of the body

  // Handed to nghttp3 and waiting for acknowledgement (it reads them in
  // place), and not handed over yet.
  std::deque<std::string> inflight_;
  std::size_t inflightAcked_ = 0;  // of inflight_.front()
  std::deque<std::string> pending_;
  std::size_t outBytes_ = 0;
  bool responded_ = false;
  bool outEnded_ = false;

  // The handler runs; a stream that closes meanwhile gives its place among
  // the connection's streams back only when the handler ends.
  bool handling_ = false;
  bool placeOwed_ = false;

  boost::asio::steady_timer signal_;
};

// Serves a request; runs on its connection's thread.
using H3Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<H3Stream>)>;

class QuicServer {
 public:
  // `contexts` run the connections (the first also the socket); they must
  // outlive the server's use of them, and run on their own threads.
  QuicServer(QuicOptions options, std::vector<boost::asio::io_context*> contexts, H3Handler handler);
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  // Loads the certificate and key and binds the socket; or says why not.
  std::expected<void, std::string> Start();
  std::uint16_t Port() const;
  // Connections at once, handshakes included.
  std::size_t Connections() const;
  // Closes the socket and drops every connection; call it once the
  // contexts no longer run.
  void Stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace common::front::detail
