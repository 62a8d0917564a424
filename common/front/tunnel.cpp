// Upgrade tunnels (WebSocket and the like): after the upstream's 101 the
// bytes pass both ways untouched until either side ends.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "common/front/connection.hpp"

namespace common::front::detail {

awaitable<ClientConnection::Outcome> ClientConnection::Tunnel(UpstreamConn& conn,
                                                              http::response<http::buffer_body>& res,
                                                              unsigned version) {
  Transport& up = *conn.stream;
  std::string protocol(res[http::field::upgrade]);
  StripHopByHop(res);
  res.set(http::field::upgrade, protocol);
  res.set(http::field::connection, "Upgrade");
  res.version(version);
  SetFixed(s_, res);
  http::response_serializer<http::buffer_body> back{res};
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  Lowest().expires_after(o_.writeTimeout);
  auto [we, wn] = co_await http::async_write(stream_, back, kTuple);
  if (we) co_return Outcome::Close;
  // Bytes that came with the heads belong to the tunnel.
  if (conn.buffer.size() != 0) {
    auto [e, n] = co_await net::async_write(stream_, conn.buffer.data(), kTuple);
    if (e) co_return Outcome::Close;
    conn.buffer.consume(conn.buffer.size());
  }
  if (buffer_.size() != 0) {
    auto [e, n] = co_await net::async_write(up, buffer_.data(), kTuple);
    if (e) co_return Outcome::Close;
    buffer_.consume(buffer_.size());
  }
  // Either side gone ends the tunnel: the upstream connection closes and
  // the client's waits end, so that the client still gets a TLS close.
  auto stop = [&] {
    up.Tcp().close();
    Lowest().cancel();
  };
  using namespace net::experimental::awaitable_operators;
  co_await (Pump(stream_, up, stop) && Pump(up, stream_, stop));
  co_return Outcome::Close;
}

template <class Stop>
awaitable<void> ClientConnection::Pump(Transport& from, Transport& to, Stop& stop) {
  std::array<char, kRelayChunk> data;
  auto timeout = o_.upstreamTimeout;
  for (;;) {
    from.Tcp().expires_after(timeout);
    auto [re, n] = co_await from.async_read_some(net::buffer(data), kTuple);
    if (re) break;
    to.Tcp().expires_after(timeout);
    auto [we, wn] = co_await net::async_write(to, net::buffer(data.data(), n), kTuple);
    if (we) break;
  }
  stop();
}

}  // namespace common::front::detail
