// One request on an HTTP/1.1 connection as an Exchange: its body read
// through the connection's parser, its answer written with Beast's
// serializer straight from the caller's pieces.
#include <boost/beast/http/error.hpp>

#include "common/front/connection.hpp"
#include "common/front/io.hpp"

namespace common::front::detail {

namespace {

// What is read and dropped of a request body that no one takes, so that the
// connection can serve the next request.
constexpr std::uint64_t kDrainLimit = 1 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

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
    auto [ec, n] = co_await ReadSome(c_.stream_, c_.buffer_, parser_);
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
    auto [ec, n] = co_await ReadSome(c_.stream_, c_.buffer_, parser_);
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
  auto [ec, n] = co_await WriteBytes(c_.stream_, net::buffer(kContinue.data(), kContinue.size()));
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
    auto [ec, n] = co_await Write(c_.stream_, *res_);
    co_return !ec;
  }
  sr_.emplace(*res_);
  auto [ec, n] = co_await WriteHeader(c_.stream_, *sr_);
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
  auto [ec, n] = co_await Write(c_.stream_, *sr_);
  if (ec == http::error::need_buffer) ec = {};
  co_return !ec;
}

awaitable<bool> H1Exchange::WriteAnswer(http::response_header<>& head, std::string_view text) {
  // A HEAD answer announces the body a GET would get and carries none: a
  // body here would be read as the start of the next answer.
  if (Head().method() == http::verb::head) {
    head.set(http::field::content_length, std::to_string(text.size()));
    co_return co_await WriteHead(head, true);
  }
  Frame(head, false);
  res_->content_length(text.size());
  auto& body = res_->body();
  body.data = const_cast<char*>(text.data());
  body.size = text.size();
  body.more = false;
  c_.Lowest().expires_after(c_.o_.writeTimeout);
  auto [ec, n] = co_await Write(c_.stream_, *res_);
  if (ec == http::error::need_buffer) ec = {};
  co_return !ec;
}

}  // namespace common::front::detail
