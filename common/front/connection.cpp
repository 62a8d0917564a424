// An HTTP/1.1 client connection: its TLS handshake and its request heads one
// after the other, each request then served as an H1Exchange (h1_exchange.cpp).
#include "common/front/connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/ssl.h>

#include "common/front/h2.hpp"
#include "common/front/io.hpp"

namespace common::front::detail {

namespace {

// The first read of a request: most heads fit, and an idle connection
// waiting on it holds no more.
constexpr std::size_t kFirstRead = 4096;

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

std::string PeerText(const tcp::endpoint& peer) {
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

BodyPace::BodyPace(const ServerOptions& o, tcp::socket& socket)
    : minBytes_(o.bodyMinBytes),
      window_(o.bodyRateWindow),
      readTimeout_(o.readTimeout),
      socket_(socket),
      timer_(socket.get_executor()),
      alarm_(std::make_shared<Alarm>()) {}

BodyPace::~BodyPace() { ++alarm_->tick; }

void BodyPace::Arm() {
  armed_ = Clock::now();
  unsigned tick = ++alarm_->tick;
  timer_.expires_after(std::max(Clock::duration::zero(), std::min(readTimeout_, window_ - waited_)));
  // The handler may run after the read ended, even after this pace is gone:
  // it acts only for the read it was set for.
  timer_.async_wait([alarm = std::weak_ptr<Alarm>(alarm_), tick, socket = &socket_](const beast::error_code& ec) {
    auto held = alarm.lock();
    if (ec || !held || held->tick != tick) return;
    held->rang = true;
    beast::error_code ignored;
    socket->cancel(ignored);
  });
}

bool BodyPace::Late(std::size_t bytes) {
  ++alarm_->tick;
  timer_.cancel();
  if (alarm_->rang) return true;
  waited_ += Clock::now() - armed_;
  got_ += bytes;
  if (got_ >= minBytes_) {
    got_ = 0;
    waited_ = {};
  }
  return false;
}

ClientConnection::ClientConnection(Worker& worker, tcp::socket socket, std::string peer)
    : w_(worker),
      s_(worker.shared),
      o_(worker.shared.options),
      peer_(std::move(peer)),
      stream_(beast::tcp_stream(std::move(socket)), worker.shared.serverTls),
      buffer_(o_.headerLimit + kRelayChunk) {}

awaitable<void> ClientConnection::Run(Clock::duration handshakeTime) {
  beast::error_code ignored;
  Lowest().socket().set_option(tcp::no_delay(true), ignored);
  Lowest().expires_after(handshakeTime);
  auto ec = co_await stream_.Handshake(ssl::stream_base::server);
  if (ec) co_return Lowest().close();
  const unsigned char* alpn = nullptr;
  unsigned alpnLength = 0;
  SSL_get0_alpn_selected(stream_.NativeHandle(), &alpn, &alpnLength);
  if (alpnLength == 2 && alpn[0] == 'h' && alpn[1] == '2') {
    buffer_ = beast::flat_buffer();
    co_await ServeH2(w_, stream_, peer_);
  } else {
    while (co_await ServeOne()) {
      // Between requests a connection keeps no buffers it does not need.
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
    }
  }
  // A close_notify for the client, briefly; then the socket goes whatever happened.
  if (Lowest().socket().is_open()) {
    Lowest().expires_after(std::chrono::seconds(1));
    co_await stream_.Shutdown();
  }
  Lowest().close();
}

awaitable<bool> ClientConnection::ServeOne() {
  Parser parser;
  parser.header_limit(o_.headerLimit);
  parser.body_limit(o_.bodyLimit);
  if (!co_await ReadHead(parser)) co_return false;
  H1Exchange ex(*this, parser);
  bool ok = co_await Serve(w_, ex);
  co_return ok && ex.Keep();
}

awaitable<bool> ClientConnection::ReadHead(Parser& parser) {
  if (buffer_.size() == 0) {
    Lowest().expires_after(o_.idleTimeout);
    auto [ec, n] = co_await ReadBytes(stream_, buffer_.prepare(kFirstRead));
    if (ec) co_return false;
    buffer_.commit(n);
  }
  // The whole head is gathered before it is parsed, so that its raw lines
  // can be judged; a client that stops within it meets the read time.
  Lowest().expires_after(o_.readTimeout);
  std::size_t scanned = 0;
  std::size_t end = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    end = HeadLength(data, scanned);
    if (end != 0) break;
    if (data.size() >= o_.headerLimit) break;
    scanned = data.size();
    std::size_t room = std::min(kRelayChunk, buffer_.max_size() - buffer_.size());
    auto [ec, n] = co_await ReadBytes(stream_, buffer_.prepare(room));
    if (ec) co_return false;
    buffer_.commit(n);
  }
  if (end == 0 || end > o_.headerLimit) {
    co_await SendText(http::status::request_header_fields_too_large);
    co_return false;
  }
  std::string_view head(static_cast<const char*>(buffer_.data().data()), end);
  if (HasFoldedLine(head)) {
    co_await SendText(http::status::bad_request);
    co_return false;
  }
  beast::error_code ec;
  std::size_t used = parser.put(net::buffer(head.data(), head.size()), ec);
  if (!ec && !parser.is_header_done()) ec = http::error::bad_version;  // cannot be: the head is whole
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await SendText(http::status::request_header_fields_too_large);
    } else if (ec == http::error::body_limit) {
      co_await SendText(http::status::payload_too_large);
    } else if (IsParseError(ec)) {
      co_await SendText(http::status::bad_request);
    }
    co_return false;
  }
  buffer_.consume(used);
  co_return true;
}

awaitable<bool> ClientConnection::SendText(http::status status) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  res.prepare_payload();
  SetFixed(s_, res, true);
  Lowest().expires_after(o_.writeTimeout);
  auto [ec, n] = co_await Write(stream_, res);
  co_return !ec;
}

awaitable<void> RunConnection(Worker& worker, tcp::socket socket, std::string peer) {
  Shared& shared = worker.shared;
  struct Uncount {
    ~Uncount() {
      shared.perAddress.Remove(peer);
      shared.Closed();
    }
    Shared& shared;
    const std::string& peer;
  } uncount{shared, peer};
  try {
    // No TLS state until the client says something: a connection that only
    // opens costs its descriptor and this frame, for the handshake time at most.
    auto deadline = Clock::now() + shared.options.handshakeTimeout;
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    net::steady_timer timer(worker.ioc);
    timer.expires_at(deadline);
    timer.async_wait([held](const beast::error_code& ec) {
      beast::error_code ignored;
      if (!ec) held->cancel(ignored);
    });
    auto [ec] = co_await held->async_wait(tcp::socket::wait_read, kTuple);
    timer.cancel();
    if (ec || Clock::now() >= deadline) co_return;
    auto connection = std::make_unique<ClientConnection>(worker, std::move(*held), peer);
    co_await connection->Run(deadline - Clock::now());
  } catch (const std::exception& e) {
    shared.Log(std::string("connection failed: ") + e.what());
  }
}

}  // namespace common::front::detail
