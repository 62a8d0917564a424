#pragma once

// One client connection of the front server: TLS, then requests one after
// the other. Its parts live in several translation units, one idea each:
// connection.cpp (the connection and request heads), files.cpp, auth.cpp,
// proxy.cpp and tunnel.cpp. Private to the front server.

#include <array>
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
#include "common/front/worker.hpp"

namespace common::front::detail {

namespace http = boost::beast::http;

// A copied answer field of a passed check: its name and value, or nothing
// when the check's answer lacked it (the client's own field goes too).
using CheckCopies = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Sets the configuration's fixed response fields.
void SetFixed(const Shared& shared, http::fields& fields);

class ClientConnection {
 public:
  ClientConnection(Worker& worker, tcp::socket socket);

  awaitable<void> Run();

 private:
  using Stream = beast::ssl_stream<beast::tcp_stream>;
  using Parser = http::request_parser<http::buffer_body>;

  // Keep and Close: what becomes of the client connection. Stale,
  // UpstreamDown and UpstreamSlow: the client has been told nothing yet.
  enum class Outcome { Keep, Close, Stale, UpstreamDown, UpstreamSlow };
  enum class RelayError { None, Read, Write };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // connection.cpp: one request; false ends the connection.
  awaitable<bool> ServeOne();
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
  template <class Up>
  awaitable<Outcome> Ask(Up& up, UpstreamConn& conn, http::request<http::empty_body>& sub,
                         http::response_parser<http::string_body>& answer);

  // proxy.cpp
  awaitable<bool> Forward(Parser& parser, const Proxy& proxy, const RequestInfo& info, const CheckCopies& copies,
                          bool keep);
  template <class Up>
  awaitable<Outcome> Exchange(Up& up, UpstreamConn& conn, Parser& parser, unsigned version, bool keep, bool expects,
                              bool upgrade, bool& upstreamKeep);
  template <bool isRequest, class In, class Out>
  awaitable<RelayError> Relay(In& in, beast::flat_buffer& inBuffer, http::parser<isRequest, http::buffer_body>& p,
                              Out& out, http::serializer<isRequest, http::buffer_body>& sr,
                              std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout);

  // tunnel.cpp: after a 101 from the upstream; always ends the connection.
  template <class Up>
  awaitable<Outcome> Tunnel(Up& up, UpstreamConn& conn, http::response<http::buffer_body>& res, unsigned version);
  template <class From, class To, class Stop>
  awaitable<void> Pump(From& from, To& to, Stop& stop);

  Worker& w_;
  const Shared& s_;
  const ServerOptions& o_;
  const std::string peer_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::array<char, kRelayChunk> relay_;
};

// Serves one accepted client connection to its end, counted in
// Shared::connections meanwhile.
awaitable<void> RunConnection(Worker& worker, tcp::socket socket);

}  // namespace common::front::detail
