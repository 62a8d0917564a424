// Proxying: a request passed to its upstream and the answer back, both
// bodies streamed as they come, over pooled upstream connections.
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include "common/front/connection.hpp"

namespace common::front::detail {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

awaitable<bool> ClientConnection::Forward(Parser& parser, const Proxy& proxy, const RequestInfo& info,
                                          const CheckCopies& copies, bool keep) {
  auto& req = parser.get();
  const unsigned version = req.version();
  std::string upgrade;
  if (version >= 11 && req.count(http::field::upgrade) != 0 &&
      http::token_list(req[http::field::connection]).exists("upgrade")) {
    upgrade = std::string(req[http::field::upgrade]);
  }
  bool expects = beast::iequals(req[http::field::expect], "100-continue");
  bool chunked = parser.chunked();
  // The fields that info points into stay; only others change below.
  StripHopByHop(req);
  req.erase(http::field::expect);
  SetForwardedFields(req, info, proxy.set);
  for (const auto& [name, value] : copies) {
    req.erase(name);
    if (value) req.set(name, *value);
  }
  SetProof(req, o_.proofField, o_.proofValue);
  if (chunked) req.chunked(true);
  if (!upgrade.empty()) {
    req.set(http::field::upgrade, upgrade);
    req.set(http::field::connection, "Upgrade");
  }
  req.version(11);
  const bool bodyless = parser.is_done();
  for (int attempt = 0; attempt < 2; ++attempt) {
    UpstreamPtr conn = co_await w_.Acquire(proxy.upstream);
    if (!conn) break;
    Outcome outcome;
    bool upstreamKeep = false;
    outcome = co_await Exchange(*conn, parser, version, keep, expects, !upgrade.empty(), upstreamKeep);
    if (outcome == Outcome::Stale && bodyless) continue;
    if (outcome == Outcome::ClientSlow) {
      // The upstream connection, in the middle of a request, goes with it.
      co_await SendText(http::status::request_timeout, version, false);
      co_return false;
    }
    if (outcome == Outcome::Stale || outcome == Outcome::UpstreamDown || outcome == Outcome::UpstreamSlow) {
      co_await SendText(outcome == Outcome::UpstreamSlow ? http::status::gateway_timeout : http::status::bad_gateway,
                        version, false);
      co_return false;
    }
    if (upstreamKeep) w_.Release(proxy.upstream, std::move(conn));
    co_return outcome == Outcome::Keep;
  }
  co_await SendText(http::status::bad_gateway, version, false);
  co_return false;
}

awaitable<ClientConnection::Outcome> ClientConnection::Exchange(UpstreamConn& conn, Parser& parser,
                                                                unsigned version, bool keep, bool expects,
                                                                bool upgrade, bool& upstreamKeep) {
  auto& req = parser.get();
  Transport& up = *conn.stream;
  http::request_serializer<http::buffer_body> out{req};
  conn.Tcp().expires_after(o_.writeTimeout);
  auto [he, hn] = co_await http::async_write_header(up, out, kTuple);
  if (he) co_return conn.reused ? Outcome::Stale : Outcome::UpstreamDown;
  if (expects && !parser.is_done()) {
    Lowest().expires_after(o_.writeTimeout);
    auto [ce, cn] = co_await net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), kTuple);
    if (ce) co_return Outcome::Close;
  }
  BodyPace pace(o_, Lowest().socket());
  RelayError sent = co_await Relay<true>(stream_, buffer_, parser, up, out, &pace, o_.readTimeout, o_.writeTimeout);
  if (sent == RelayError::Slow) co_return Outcome::ClientSlow;
  if (sent == RelayError::Read) co_return Outcome::Close;
  if (sent == RelayError::Write) co_return Outcome::UpstreamDown;

  std::optional<http::response_parser<http::buffer_body>> in;
  for (;;) {
    in.emplace();
    in->header_limit(o_.headerLimit);
    in->body_limit(boost::none);
    if (req.method() == http::verb::head) in->skip(true);
    conn.Tcp().expires_after(o_.upstreamTimeout);
    auto [re, rn] = co_await http::async_read_header(up, conn.buffer, *in, kTuple);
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
    co_return co_await Tunnel(conn, res, version);
  }
  upstreamKeep = in->keep_alive();
  bool chunked = in->chunked();
  bool hasLength = in->content_length().has_value();
  StripHopByHop(res);
  bool clientKeep = keep && parser.is_done();
  if (!in->is_done()) {
    if (chunked || !hasLength) {
      if (version >= 11) {
        res.chunked(true);
      } else {
        clientKeep = false;  // an HTTP/1.0 client learns the end by the close
      }
    }
  }
  res.version(version);
  res.keep_alive(clientKeep);
  SetFixed(s_, res);
  http::response_serializer<http::buffer_body> back{res};
  Lowest().expires_after(o_.writeTimeout);
  auto [we, wn] = co_await http::async_write_header(stream_, back, kTuple);
  if (we) {
    upstreamKeep = false;
    co_return Outcome::Close;
  }
  RelayError got =
      co_await Relay<false>(up, conn.buffer, *in, stream_, back, nullptr, o_.upstreamTimeout, o_.writeTimeout);
  if (got != RelayError::None) {
    upstreamKeep = false;
    co_return Outcome::Close;
  }
  upstreamKeep = upstreamKeep && in->is_done();
  co_return clientKeep ? Outcome::Keep : Outcome::Close;
}

// Copies a body from `in` to `out` as it arrives (the header has been
// written): long downloads and event streams pass through as they come.
template <bool isRequest>
awaitable<ClientConnection::RelayError> ClientConnection::Relay(Transport& in, beast::flat_buffer& inBuffer,
                                                                http::parser<isRequest, http::buffer_body>& p,
                                                                Transport& out,
                                                                http::serializer<isRequest, http::buffer_body>& sr,
                                                                BodyPace* pace, std::chrono::milliseconds readTimeout,
                                                                std::chrono::milliseconds writeTimeout) {
  auto& body = p.get().body();
  char* room = RelayBuffer();
  while (!p.is_done()) {
    body.data = room;
    body.size = kRelayChunk;
    if (pace) {
      in.Tcp().expires_never();
      pace->Arm();
    } else {
      in.Tcp().expires_after(readTimeout);
    }
    auto [re, rn] = co_await http::async_read_some(in, inBuffer, p, kTuple);
    std::size_t produced = kRelayChunk - body.size;
    if (pace && pace->Late(produced)) co_return RelayError::Slow;
    if (re == http::error::need_buffer) re = {};
    if (re) co_return RelayError::Read;
    body.data = room;
    body.size = produced;
    body.more = !p.is_done();
    if (produced == 0 && !p.is_done()) continue;
    out.Tcp().expires_after(writeTimeout);
    auto [we, wn] = co_await http::async_write(out, sr, kTuple);
    if (we == http::error::need_buffer) we = {};
    if (we) co_return RelayError::Write;
  }
  if (!sr.is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    out.Tcp().expires_after(writeTimeout);
    auto [we, wn] = co_await http::async_write(out, sr, kTuple);
    if (we == http::error::need_buffer) we = {};
    if (we) co_return RelayError::Write;
  }
  co_return RelayError::None;
}

}  // namespace common::front::detail
