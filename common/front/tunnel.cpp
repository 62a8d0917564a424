// Upgrade tunnels (WebSocket and the like): after the upstream's 101 the
// bytes pass both ways untouched until either side ends.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/front/connection.hpp"
#include "common/front/io.hpp"

namespace common::front::detail {

awaitable<void> H1Exchange::Tunnel(UpstreamConn& conn, http::response_header<>& head) {
  Transport& up = *conn.stream;
  std::string protocol(head[http::field::upgrade]);
  StripHopByHop(head);
  head.set(http::field::upgrade, protocol);
  head.set(http::field::connection, "Upgrade");
  head.version(version_);
  SetFixed(c_.s_, head, true);
  http::response<http::empty_body> res(std::move(head));
  keep_ = false;
  c_.Lowest().expires_after(c_.o_.writeTimeout);
  auto [we, wn] = co_await Write(c_.stream_, res);
  if (we) co_return;
  // Bytes that came with the heads belong to the tunnel.
  if (conn.buffer.size() != 0) {
    auto [e, n] = co_await WriteBytes(c_.stream_, conn.buffer.data());
    if (e) co_return;
    conn.buffer.consume(conn.buffer.size());
  }
  if (c_.buffer_.size() != 0) {
    auto [e, n] = co_await WriteBytes(up, c_.buffer_.data());
    if (e) co_return;
    c_.buffer_.consume(c_.buffer_.size());
  }
  // Either side gone ends the tunnel: the upstream connection closes and
  // the client's waits end, so that the client still gets a TLS close.
  auto stop = [&] {
    up.Tcp().close();
    c_.Lowest().cancel();
  };
  using namespace net::experimental::awaitable_operators;
  co_await (c_.Pump(c_.stream_, up, stop) && c_.Pump(up, c_.stream_, stop));
}

template <class Stop>
awaitable<void> ClientConnection::Pump(Transport& from, Transport& to, Stop& stop) {
  std::array<char, kRelayChunk> data;
  auto timeout = o_.upstreamTimeout;
  for (;;) {
    from.Tcp().expires_after(timeout);
    auto [re, n] = co_await ReadBytes(from, net::buffer(data));
    if (re) break;
    to.Tcp().expires_after(timeout);
    auto [we, wn] = co_await WriteBytes(to, net::buffer(data.data(), n));
    if (we) break;
  }
  stop();
}

}  // namespace common::front::detail
