#pragma once

// One HTTP/1.1 client connection of the front server: TLS, then requests
// one after the other, each served as an Exchange (exchange.hpp) by the
// shared serving logic. connection.cpp holds the connection and its request
// heads, h1_exchange.cpp the exchange, tunnel.cpp the Upgrade tunnels.
// Private to the front server.

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/front/exchange.hpp"
#include "common/front/head.hpp"
#include "common/front/serve.hpp"
#include "common/front/transport.hpp"
#include "common/front/worker.hpp"

namespace common::front::detail {

namespace http = boost::beast::http;

// The pace of a request body: every window spent waiting for it must bring
// ServerOptions::bodyMinBytes (or its end), so that a body sent a byte at a
// time ends as surely as one that stops. Time spent writing to the upstream
// does not count. When the time is up, the read in progress is cancelled
// and the connection stays open for the answer.
class BodyPace {
 public:
  BodyPace(const ServerOptions& o, tcp::socket& socket);
  ~BodyPace();
  BodyPace(const BodyPace&) = delete;
  BodyPace& operator=(const BodyPace&) = delete;

  // Before each read of the body.
  void Arm();
  // After it, with what it brought; true when the time was up.
  bool Late(std::size_t bytes);

 private:
  struct Alarm {
    unsigned tick = 0;
    bool rang = false;
  };

  const std::size_t minBytes_;
  const Clock::duration window_;
  const Clock::duration readTimeout_;
  tcp::socket& socket_;
  net::steady_timer timer_;
  std::shared_ptr<Alarm> alarm_;
  std::size_t got_ = 0;
  Clock::duration waited_{};
  Clock::time_point armed_;
};

class H1Exchange;

class ClientConnection {
 public:
  ClientConnection(Worker& worker, tcp::socket socket, std::string peer);

  // Handshakes within `handshakeTime`, then serves requests until one ends
  // the connection; a client that chose HTTP/2 by ALPN is served by
  // H2Connection instead.
  awaitable<void> Run(Clock::duration handshakeTime);

 private:
  friend class H1Exchange;
  using Parser = http::request_parser<http::buffer_body>;

  beast::tcp_stream& Lowest() { return stream_.Tcp(); }

  // connection.cpp: one request; false ends the connection.
  awaitable<bool> ServeOne();
  // Reads a whole request head into buffer_ and parses it; false when the
  // connection has to end (answered already where there is an answer).
  awaitable<bool> ReadHead(Parser& parser);
  // An answer of the connection's own, before a request could be served.
  awaitable<bool> SendText(http::status status);

  // tunnel.cpp
  template <class Stop>
  awaitable<void> Pump(Transport& from, Transport& to, Stop& stop);

  Worker& w_;
  const Shared& s_;
  const ServerOptions& o_;
  const std::string peer_;
  Transport stream_;
  // What the client sent and no one took yet; emptied buffers are freed
  // between requests, so that an idle connection holds little.
  beast::flat_buffer buffer_;
};

// One request on an HTTP/1.1 connection.
class H1Exchange final : public Exchange {
 public:
  H1Exchange(ClientConnection& c, ClientConnection::Parser& parser);

  // Whether the connection serves another request after this one.
  bool Keep() const { return keep_; }

  http::request_header<>& Head() override { return parser_.get().base(); }
  std::string_view Peer() const override { return c_.peer_; }
  std::string_view Scheme() const override { return "https"; }
  unsigned Version() const override { return version_; }
  bool BodyDone() const override { return parser_.is_done(); }
  std::optional<std::uint64_t> BodyLength() const override;
  awaitable<BodyPiece> ReadBody(std::span<char> room) override;
  awaitable<bool> Discard() override;
  awaitable<bool> Continue() override;
  void CloseAfter() override { keep_ = false; }
  awaitable<bool> WriteHead(http::response_header<>& head, bool end) override;
  awaitable<bool> WriteBody(std::span<const char> piece, bool end) override;
  awaitable<bool> WriteAnswer(http::response_header<>& head, std::string_view body) override;
  bool MayUpgrade() const override { return version_ >= 11; }
  awaitable<void> Tunnel(UpstreamConn& upstream, http::response_header<>& head) override;

 private:
  // Takes the head for the answer and frames it for this connection.
  void Frame(http::response_header<>& head, bool open);

  ClientConnection& c_;
  ClientConnection::Parser& parser_;
  const unsigned version_;
  bool keep_;
  std::optional<BodyPace> pace_;
  std::optional<http::response<http::buffer_body>> res_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
};

// Serves one accepted client connection from `peer` (counted already in
// Shared::connections and Shared::perAddress) to its end, and uncounts it.
awaitable<void> RunConnection(Worker& worker, tcp::socket socket, std::string peer);

// A client's address as text (IPv4 for a mapped address).
std::string PeerText(const tcp::endpoint& peer);

}  // namespace common::front::detail
