// An HTTP/1.1 client connection: its TLS handshake, its request heads one
// after the other, and each request as an Exchange.
#include "common/front/connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include "common/front/h2.hpp"

namespace common::front::detail {

namespace {

// What is read and dropped of a request body that no one takes, so that the
// connection can serve the next request.
constexpr std::uint64_t kDrainLimit = 1 << 20;
// The first read of a request: most heads fit, and an idle connection
// waiting on it holds no more.
constexpr std::size_t kFirstRead = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), kTuple);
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
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kTuple);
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
  auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
  co_return !ec;
}

H1Exchange::H1Exchange(ClientConnection& c, ClientConnection::Parser& parser)
    : c_(c), parser_(parser), version_(parser.get().version()), keep_(parser.keep_alive()) {}

std::optional<std::uint64_t> H1Exchange::BodyLength() const {
  auto length = parser_.content_length();
  if (!length) return std::nullopt;
  return *length;
}

awaitable<Exchange::BodyPiece> H1Exchange::ReadBody(std::span<char> room) {
  if (!pace_) pace_.emplace(c_.o_, c_.Lowest().socket());
  auto& body = parser_.get().body();
  for (;;) {
    body.data = room.data();
    body.size = room.size();
    c_.Lowest().expires_never();
    pace_->Arm();
    auto [ec, n] = co_await http::async_read_some(c_.stream_, c_.buffer_, parser_, kTuple);
    std::size_t got = room.size() - body.size;
    if (pace_->Late(got)) co_return BodyPiece{Read::Slow, 0};
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return BodyPiece{Read::Failed, 0};
    if (got == 0 && !parser_.is_done()) continue;
    co_return BodyPiece{Read::Data, got};
  }
}

awaitable<bool> H1Exchange::Discard() {
  if (parser_.is_done()) co_return true;
  auto room = c_.w_.TakeRoom();
  std::uint64_t dropped = 0;
  BodyPace pace(c_.o_, c_.Lowest().socket());
  bool ok = true;
  while (!parser_.is_done()) {
    parser_.get().body().data = room.get();
    parser_.get().body().size = kRelayChunk;
    c_.Lowest().expires_never();
    pace.Arm();
    auto [ec, n] = co_await http::async_read_some(c_.stream_, c_.buffer_, parser_, kTuple);
    std::size_t got = kRelayChunk - parser_.get().body().size;
    if (pace.Late(got) || (ec && ec != http::error::need_buffer)) {
      ok = false;
      break;
    }
    dropped += got;
    if (dropped > kDrainLimit) {
      ok = false;
      break;
    }
  }
  c_.w_.GiveRoom(std::move(room));
  co_return ok;
}

awaitable<bool> H1Exchange::Continue() {
  if (parser_.is_done()) co_return true;
  c_.Lowest().expires_after(c_.o_.writeTimeout);
  auto [ec, n] = co_await net::async_write(c_.stream_, net::buffer(kContinue.data(), kContinue.size()), kTuple);
  co_return !ec;
}

void H1Exchange::Frame(http::response_header<>& head, bool open) {
  res_.emplace(std::move(head));
  res_->version(version_);
  if (open && !res_->has_content_length()) {
    if (version_ >= 11) {
      res_->chunked(true);
    } else {
      keep_ = false;  // an HTTP/1.0 client learns the end by the close
    }
  }
  keep_ = keep_ && parser_.is_done();
  res_->keep_alive(keep_);
  SetFixed(c_.s_, *res_, true);
}

awaitable<bool> H1Exchange::WriteHead(http::response_header<>& head, bool end) {
  Frame(head, !end);
  c_.Lowest().expires_after(c_.o_.writeTimeout);
  if (end) {
    auto& body = res_->body();
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    auto [ec, n] = co_await http::async_write(c_.stream_, *res_, kTuple);
    co_return !ec;
  }
  sr_.emplace(*res_);
  auto [ec, n] = co_await http::async_write_header(c_.stream_, *sr_, kTuple);
  co_return !ec;
}

awaitable<bool> H1Exchange::WriteBody(std::span<const char> piece, bool end) {
  if (!sr_) co_return false;
  if (piece.empty() && !end) co_return true;
  auto& body = res_->body();
  body.data = const_cast<char*>(piece.data());
  body.size = piece.size();
  body.more = !end;
  c_.Lowest().expires_after(c_.o_.writeTimeout);
  auto [ec, n] = co_await http::async_write(c_.stream_, *sr_, kTuple);
  if (ec == http::error::need_buffer) ec = {};
  co_return !ec;
}

awaitable<bool> H1Exchange::WriteAnswer(http::response_header<>& head, std::string_view text) {
  Frame(head, false);
  res_->content_length(text.size());
  auto& body = res_->body();
  body.data = const_cast<char*>(text.data());
  body.size = text.size();
  body.more = false;
  c_.Lowest().expires_after(c_.o_.writeTimeout);
  auto [ec, n] = co_await http::async_write(c_.stream_, *res_, kTuple);
  if (ec == http::error::need_buffer) ec = {};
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
