#pragma once

// One client connection of the front server: TLS, then requests one after
// the other. Its parts live in several translation units, one idea each:
// connection.cpp (the connection and request heads), files.cpp, auth.cpp,
// proxy.cpp and tunnel.cpp. Private to the front server.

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

#include "common/front/head.hpp"
#include "common/front/transport.hpp"
#include "common/front/worker.hpp"

namespace common::front::detail {

namespace http = boost::beast::http;

// A copied answer field of a passed check: its name and value, or nothing
// when the check's answer lacked it (the client's own field goes too).
using CheckCopies = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Sets the configuration's fixed response fields.
void SetFixed(const Shared& shared, http::fields& fields);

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

class ClientConnection {
 public:
  ClientConnection(Worker& worker, tcp::socket socket, std::string peer);

  // Handshakes within `handshakeTime`, then serves requests until one ends the connection.
  awaitable<void> Run(Clock::duration handshakeTime);

 private:
  using Parser = http::request_parser<http::buffer_body>;

  // Keep and Close: what becomes of the client connection. Stale,
  // UpstreamDown and UpstreamSlow: the client has been told nothing yet.
  // ClientSlow: the request body came too slowly, nothing answered yet.
  enum class Outcome { Keep, Close, Stale, UpstreamDown, UpstreamSlow, ClientSlow };
  enum class RelayError { None, Read, Slow, Write };

  beast::tcp_stream& Lowest() { return stream_.Tcp(); }

  // connection.cpp: one request; false ends the connection.
  awaitable<bool> ServeOne();
  // Reads a whole request head into buffer_ and parses it; false when the
  // connection has to end (answered already where there is an answer).
  awaitable<bool> ReadHead(Parser& parser);
  // Room for one piece of a body on its way through, made when first needed.
  char* RelayBuffer();
  template <class Body>
  awaitable<bool> Send(http::response<Body>& res);
  awaitable<bool> SendText(http::status status, unsigned version, bool keep);
  // An upstream's answer passed on whole.
  awaitable<bool> SendAnswer(http::response<http::string_body>& res, unsigned version, bool keep);
  // Reads and drops what is left of a request body; false when it is too
  // long or the client fails, so that the connection has to end.
  awaitable<bool> Drain(Parser& parser);

  // files.cpp
  awaitable<bool> ServeFile(const http::request<http::buffer_body>& req, const std::string& path, const Files& files,
                            bool keep);

  // auth.cpp: Keep when the check answered (`denied` holds a refusal).
  awaitable<Outcome> Check(const ForwardAuth& auth, const http::request<http::buffer_body>& req,
                           const RequestInfo& info, CheckCopies& copies,
                           std::optional<http::response<http::string_body>>& denied);
  awaitable<Outcome> Ask(UpstreamConn& conn, http::request<http::empty_body>& sub,
                         http::response_parser<http::string_body>& answer);

  // proxy.cpp
  awaitable<bool> Forward(Parser& parser, const Proxy& proxy, const RequestInfo& info, const CheckCopies& copies,
                          bool keep);
  awaitable<Outcome> Exchange(UpstreamConn& conn, Parser& parser, unsigned version, bool keep, bool expects,
                              bool upgrade, bool& upstreamKeep);
  // `pace` bounds the reads of a request body; an answer's reads wait readTimeout each.
  template <bool isRequest>
  awaitable<RelayError> Relay(Transport& in, beast::flat_buffer& inBuffer, http::parser<isRequest, http::buffer_body>& p,
                              Transport& out, http::serializer<isRequest, http::buffer_body>& sr, BodyPace* pace,
                              std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout);

  // tunnel.cpp: after a 101 from the upstream; always ends the connection.
  awaitable<Outcome> Tunnel(UpstreamConn& conn, http::response<http::buffer_body>& res, unsigned version);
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
  std::unique_ptr<char[]> relay_;
};

// Serves one accepted client connection from `peer` (counted already in
// Shared::connections and Shared::perAddress) to its end, and uncounts it.
awaitable<void> RunConnection(Worker& worker, tcp::socket socket, std::string peer);

// A client's address as text (IPv4 for a mapped address).
std::string PeerText(const tcp::endpoint& peer);

}  // namespace common::front::detail
