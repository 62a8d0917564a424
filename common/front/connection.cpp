// A client connection: its TLS handshake, its request heads one after the
// other, and the answers the front server gives itself.
#include "common/front/connection.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace common::front::detail {

namespace {

// What is read and dropped of a request body that no one takes, so that the
// connection can serve the next request.
constexpr std::uint64_t kDrainLimit = 1 << 20;

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string PeerText(const tcp::socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

void SetFixed(const Shared& shared, http::fields& fields) {
  for (const auto& [name, value] : shared.config.headers) fields.set(name, value);
}

ClientConnection::ClientConnection(Worker& worker, tcp::socket socket)
    : w_(worker),
      s_(worker.shared),
      o_(worker.shared.options),
      peer_(PeerText(socket)),
      stream_(beast::tcp_stream(std::move(socket)), worker.shared.serverTls),
      buffer_(o_.headerLimit + kRelayChunk) {}

awaitable<void> ClientConnection::Run() {
  beast::error_code ignored;
  Lowest().socket().set_option(tcp::no_delay(true), ignored);
  Lowest().expires_after(o_.handshakeTimeout);
  auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return Lowest().close();
  while (co_await ServeOne()) {
  }
  // A close_notify for the client, briefly; then the socket goes whatever happened.
  if (Lowest().socket().is_open()) {
    Lowest().expires_after(std::chrono::seconds(1));
    co_await stream_.async_shutdown(kTuple);
  }
  Lowest().close();
}

awaitable<bool> ClientConnection::ServeOne() {
  Parser parser;
  parser.header_limit(o_.headerLimit);
  parser.body_limit(o_.bodyLimit);
  if (buffer_.size() == 0) {
    Lowest().expires_after(o_.idleTimeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kRelayChunk), kTuple);
    if (ec) co_return false;
    buffer_.commit(n);
  }
  Lowest().expires_after(o_.readTimeout);
  auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await SendText(http::status::request_header_fields_too_large, 11, false);
    } else if (ec == http::error::body_limit) {
      co_await SendText(http::status::payload_too_large, 11, false);
    } else if (IsParseError(ec)) {
      co_await SendText(http::status::bad_request, 11, false);
    }
    co_return false;
  }
  auto& req = parser.get();
  const unsigned version = req.version();
  bool keep = parser.keep_alive();
  auto path = RoutePath(req.target());
  if (!path) {
    co_await SendText(http::status::bad_request, version, false);
    co_return false;
  }
  const Route* route = MatchRoute(s_.config.routes, *path);
  if (route == nullptr) {
    keep = keep && co_await Drain(parser);
    co_return co_await SendText(http::status::not_found, version, keep) && keep;
  }
  if (route->files) {
    keep = keep && co_await Drain(parser);
    co_return co_await ServeFile(req, *path, *route->files, keep) && keep;
  }

  std::string host(HostWithoutPort(req[http::field::host]));
  RequestInfo info{peer_, req.method_string(), req.target(), host, "https"};
  CheckCopies copies;
  if (route->auth) {
    std::optional<http::response<http::string_body>> denied;
    auto verdict = co_await Check(*route->auth, req, info, copies, denied);
    if (verdict != Outcome::Keep) {
      co_await SendText(verdict == Outcome::UpstreamSlow ? http::status::gateway_timeout : http::status::bad_gateway,
                        version, false);
      co_return false;
    }
    if (denied) {
      // Turned away: the client's body is of no use, and a client waiting
      // for "100 Continue" sends none.
      bool expects = beast::iequals(req[http::field::expect], "100-continue");
      keep = keep && !expects && co_await Drain(parser);
      co_return co_await SendAnswer(*denied, version, keep) && keep;
    }
  }
  co_return co_await Forward(parser, *route->proxy, info, copies, keep);
}

template <class Body>
awaitable<bool> ClientConnection::Send(http::response<Body>& res) {
  SetFixed(s_, res);
  Lowest().expires_after(o_.writeTimeout);
  auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
  co_return !ec;
}

// The bodies of the answers the server makes itself.
template awaitable<bool> ClientConnection::Send(http::response<http::string_body>&);
template awaitable<bool> ClientConnection::Send(http::response<http::empty_body>&);
template awaitable<bool> ClientConnection::Send(http::response<http::file_body>&);

awaitable<bool> ClientConnection::SendText(http::status status, unsigned version, bool keep) {
  http::response<http::string_body> res{status, version < 10 ? 11u : version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  res.keep_alive(keep);
  res.prepare_payload();
  co_return co_await Send(res);
}

awaitable<bool> ClientConnection::SendAnswer(http::response<http::string_body>& res, unsigned version, bool keep) {
  StripHopByHop(res);
  res.erase(http::field::content_length);
  res.version(version);
  res.keep_alive(keep);
  res.prepare_payload();
  co_return co_await Send(res);
}

awaitable<bool> ClientConnection::Drain(Parser& parser) {
  std::uint64_t dropped = 0;
  while (!parser.is_done()) {
    parser.get().body().data = relay_.data();
    parser.get().body().size = relay_.size();
    Lowest().expires_after(o_.readTimeout);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
    if (ec && ec != http::error::need_buffer) co_return false;
    dropped += relay_.size() - parser.get().body().size;
    if (dropped > kDrainLimit) co_return false;
  }
  co_return true;
}

awaitable<void> RunConnection(Worker& worker, tcp::socket socket) {
  struct Count {
    explicit Count(std::atomic<std::size_t>& c) : count(c) { ++count; }
    ~Count() { --count; }
    std::atomic<std::size_t>& count;
  } counted(worker.shared.connections);
  try {
    auto connection = std::make_unique<ClientConnection>(worker, std::move(socket));
    co_await connection->Run();
  } catch (const std::exception& e) {
    worker.shared.Log(std::string("connection failed: ") + e.what());
  }
}

}  // namespace common::front::detail
