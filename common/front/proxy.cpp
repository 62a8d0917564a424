// Proxying: a request passed to its upstream over HTTP/1.1 and the answer
// back, both bodies streamed as they come, over pooled upstream connections.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "common/front/io.hpp"
#include "common/front/serving.hpp"
#include "common/front/transport.hpp"

namespace common::front::detail {

awaitable<bool> Serving::Forward(const Proxy& proxy, const RequestInfo& info, const CheckCopies& copies) {
  auto& head = ex_.Head();
  std::string upgrade;
  if (ex_.MayUpgrade() && head.count(http::field::upgrade) != 0 &&
      http::token_list(head[http::field::connection]).exists("upgrade")) {
    upgrade = std::string(head[http::field::upgrade]);
  }
  bool expects = beast::iequals(head[http::field::expect], "100-continue");
  // The fields that info points into stay; only others change below.
  StripHopByHop(head);
  head.erase(http::field::expect);
  SetForwardedFields(head, info, proxy.set);
  for (const auto& [name, value] : copies) {
    head.erase(name);
    if (value) head.set(name, *value);
  }
  SetProof(head, o_.proofField, o_.proofValue);
  if (!upgrade.empty()) {
    head.set(http::field::upgrade, upgrade);
    head.set(http::field::connection, "Upgrade");
  }
  // The head moves into the forwarded request; what info points into moves
  // with it and stays where it is.
  http::request<http::buffer_body> req(std::move(head));
  req.version(11);
  const bool bodyless = ex_.BodyDone();
  // A body of unknown length (HTTP/1.1 chunked, an HTTP/2 or HTTP/3 stream
  // without Content-Length) goes upstream chunked.
  if (!bodyless && !req.has_content_length()) req.chunked(true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UpstreamPtr conn = co_await w_.Acquire(proxy.upstream);
    if (!conn) break;
    if (ex_.abandoned) {
      w_.Release(proxy.upstream, std::move(conn));
      ex_.CloseAfter();
      co_return false;
    }
    bool upstreamKeep = false;
    ex_.upstream = conn.get();
    Outcome outcome = co_await Pass(*conn, req, expects, !upgrade.empty(), upstreamKeep);
    ex_.upstream = nullptr;
    if (outcome == Outcome::Stale && bodyless && !ex_.abandoned) continue;
    if (outcome == Outcome::ClientSlow) {
      // The upstream connection, in the middle of a request, goes with it.
      ex_.CloseAfter();
      co_await SendText(http::status::request_timeout);
      co_return false;
    }
    if (outcome == Outcome::Stale || outcome == Outcome::UpstreamDown || outcome == Outcome::UpstreamSlow) {
      ex_.CloseAfter();
      co_await SendText(outcome == Outcome::UpstreamSlow ? http::status::gateway_timeout : http::status::bad_gateway);
      co_return false;
    }
    if (upstreamKeep) w_.Release(proxy.upstream, std::move(conn));
    co_return outcome == Outcome::Keep;
  }
  ex_.CloseAfter();
  co_await SendText(http::status::bad_gateway);
  co_return false;
}

awaitable<Serving::Outcome> Serving::Pass(UpstreamConn& conn, http::request<http::buffer_body>& req, bool expects,
                                          bool upgrade, bool& upstreamKeep) {
  Transport& up = *conn.stream;
  http::request_serializer<http::buffer_body> out{req};
  conn.Tcp().expires_after(o_.writeTimeout);
  auto [he, hn] = co_await WriteHeader(up, out);
  if (he) co_return conn.reused ? Outcome::Stale : Outcome::UpstreamDown;
  if (expects && !ex_.BodyDone() && !co_await ex_.Continue()) co_return Outcome::Close;

  // The request body, each piece on to the upstream as it comes.
  auto& body = req.body();
  while (!ex_.BodyDone()) {
    std::span<char> room = Room();
    auto piece = co_await ex_.ReadBody(room);
    if (piece.result == Exchange::Read::Slow) co_return Outcome::ClientSlow;
    if (piece.result != Exchange::Read::Data) co_return Outcome::Close;
    if (piece.bytes == 0 && !ex_.BodyDone()) continue;
    body.data = room.data();
    body.size = piece.bytes;
    body.more = !ex_.BodyDone();
    conn.Tcp().expires_after(o_.writeTimeout);
    auto [we, wn] = co_await Write(up, out);
    if (we == http::error::need_buffer) we = {};
    if (we) co_return Outcome::UpstreamDown;
  }
  if (!out.is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    conn.Tcp().expires_after(o_.writeTimeout);
    auto [we, wn] = co_await Write(up, out);
    if (we == http::error::need_buffer) we = {};
    if (we) co_return Outcome::UpstreamDown;
  }

  std::optional<http::response_parser<http::buffer_body>> in;
  for (;;) {
    in.emplace();
    in->header_limit(o_.headerLimit);
    in->body_limit(boost::none);
    if (req.method() == http::verb::head) in->skip(true);
    conn.Tcp().expires_after(o_.upstreamTimeout);
    auto [re, rn] = co_await ReadHeader(up, conn.buffer, *in);
    if (re) {
      if (re == beast::error::timeout) co_return Outcome::UpstreamSlow;
      if (conn.reused && !in->got_some()) co_return Outcome::Stale;
      s_.Log("upstream answer: " + re.message());
      co_return Outcome::UpstreamDown;
    }
    unsigned status = in->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers are this hop's
    break;
  }
  auto& res = in->get();
  if (res.result() == http::status::switching_protocols) {
    if (!upgrade) co_return Outcome::UpstreamDown;
    co_await ex_.Tunnel(conn, res.base());
    co_return Outcome::Close;
  }
  upstreamKeep = in->keep_alive();
  StripHopByHop(res);
  if (in->is_done()) {
    // HEAD, 204, 304 or an empty body: the head is the whole answer.
    upstreamKeep = upstreamKeep && in->is_done();
    co_return co_await ex_.WriteHead(res.base(), true) ? Outcome::Keep : Outcome::Close;
  }
  if (!co_await ex_.WriteHead(res.base(), false)) {
    upstreamKeep = false;
    co_return Outcome::Close;
  }
  // The answer's body as it comes: long downloads and event streams pass
  // through piece by piece.
  auto& answer = res.body();
  std::span<char> room = Room();
  while (!in->is_done()) {
    answer.data = room.data();
    answer.size = room.size();
    up.Tcp().expires_after(o_.upstreamTimeout);
    auto [re, rn] = co_await ReadSome(up, conn.buffer, *in);
    std::size_t produced = room.size() - answer.size;
    if (re == http::error::need_buffer) re = {};
    if (re) {
      upstreamKeep = false;
      co_return Outcome::Close;
    }
    bool last = in->is_done();
    if (produced == 0 && !last) continue;
    if (!co_await ex_.WriteBody(room.first(produced), last)) {
      upstreamKeep = false;
      co_return Outcome::Close;
    }
  }
  co_return Outcome::Keep;
}

}  // namespace common::front::detail
