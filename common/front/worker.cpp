// Upstream connections: opened on demand, kept per thread for reuse.
#include "common/front/worker.hpp"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>

#include "common/front/transport.hpp"

namespace common::front::detail {

namespace {

// From this many connections at once on, what they free is worth giving
// back, until fewer than kTrimFloor are left.
constexpr std::size_t kTrimPeak = 1024;
constexpr std::size_t kTrimFloor = 64;
// Spare relay rooms a thread keeps.
constexpr std::size_t kSpareRooms = 16;

}  // namespace

bool AddressCounts::TryAdd(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto& count = counts_[address];
  if (count >= limit_) {
    if (count == 0) counts_.erase(address);
    return false;
  }
  ++count;
  return true;
}

void AddressCounts::Remove(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(address);
  if (found == counts_.end()) return;
  if (--found->second == 0) counts_.erase(found);
}

Shared::Shared(Config c, ServerOptions o)
    : config(std::move(c)),
      options(std::move(o)),
      serverTls(ssl::context::tls_server),
      upstreamTls(ssl::context::tls_client),
      connectionLimit(options.maxConnections),
      perAddress(options.maxConnectionsPerAddress) {}

void Shared::Opened() {
  std::size_t now = ++connections;
  std::size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  if (now >= kTrimPeak) flood_.store(true);
}

void Shared::Closed() {
  std::size_t now = --connections;
  if (!flood_.load()) return;
  // Each time a flood has halved, the allocator's free pages (buffers, TLS
  // states, coroutine frames of thousands of connections) go back to the
  // system, down to a few connections; glibc keeps them otherwise. One
  // thread wins the exchange.
  std::size_t peak = peak_.load();
  if (now > peak / 2 || !peak_.compare_exchange_strong(peak, now)) return;
  if (now < kTrimFloor) flood_.store(false);
  malloc_trim(0);
}

void Shared::Log(std::string_view line) const {
  if (!options.errorLog) return;
  try {
    options.errorLog(line);
  } catch (...) {
  }
}

UpstreamConn::UpstreamConn(std::unique_ptr<Transport> t) : stream(std::move(t)) {}

UpstreamConn::~UpstreamConn() = default;

beast::tcp_stream& UpstreamConn::Tcp() { return stream->Tcp(); }

awaitable<UpstreamPtr> Worker::Acquire(const Upstream& upstream) {
  auto& idle = pool[&upstream];
  auto now = Clock::now();
  while (!idle.empty()) {
    UpstreamPtr conn = std::move(idle.back());
    idle.pop_back();
    if (now - conn->idleSince > shared.options.poolIdleTimeout || !Alive(*conn)) continue;
    conn->reused = true;
    co_return conn;
  }
  co_return co_await Connect(upstream);
}

void Worker::Release(const Upstream& upstream, UpstreamPtr conn) {
  auto& idle = pool[&upstream];
  if (idle.size() >= shared.options.poolSize || conn->buffer.size() != 0) return;
  conn->Tcp().expires_never();
  conn->idleSince = Clock::now();
  idle.push_back(std::move(conn));
}

std::unique_ptr<char[]> Worker::TakeRoom() {
  if (rooms_.empty()) return std::make_unique_for_overwrite<char[]>(kRelayChunk);
  auto room = std::move(rooms_.back());
  rooms_.pop_back();
  return room;
}

void Worker::GiveRoom(std::unique_ptr<char[]> room) {
  if (room && rooms_.size() < kSpareRooms) rooms_.push_back(std::move(room));
}

// An idle connection the upstream has closed (or written to unasked) is no use.
bool Worker::Alive(UpstreamConn& conn) {
  char c;
  ssize_t n = ::recv(conn.Tcp().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // A TLS upstream may send session tickets after the handshake.
  return n > 0 && conn.stream->Secure();
}

awaitable<UpstreamPtr> Worker::Connect(const Upstream& upstream) {
  beast::tcp_stream tcp(ioc);
  beast::error_code ec;
  auto address = net::ip::make_address(upstream.host, ec);
  tcp.expires_after(shared.options.upstreamConnectTimeout);
  if (!ec) {
    auto [e] = co_await tcp.async_connect(tcp::endpoint(address, upstream.port), kTuple);
    ec = e;
  } else {
    tcp::resolver resolver(ioc);
    auto [e, results] = co_await resolver.async_resolve(upstream.host, std::to_string(upstream.port), kTuple);
    ec = e;
    if (!ec) {
      tcp.expires_after(shared.options.upstreamConnectTimeout);
      auto [e2, endpoint] = co_await tcp.async_connect(results, kTuple);
      ec = e2;
    }
  }
  if (ec) {
    shared.Log("upstream " + upstream.host + ":" + std::to_string(upstream.port) + ": " + ec.message());
    co_return nullptr;
  }
  tcp.socket().set_option(tcp::no_delay(true), ec);
  if (!upstream.tlsInsecure) co_return std::make_unique<UpstreamConn>(std::make_unique<Transport>(std::move(tcp)));
  auto conn = std::make_unique<UpstreamConn>(std::make_unique<Transport>(std::move(tcp), shared.upstreamTls));
  net::ip::make_address(upstream.host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(conn->stream->NativeHandle(), upstream.host.c_str());
  }
  conn->Tcp().expires_after(shared.options.upstreamConnectTimeout);
  auto he = co_await conn->stream->Handshake(ssl::stream_base::client);
  if (he) {
    shared.Log("upstream " + upstream.host + ":" + std::to_string(upstream.port) + ": TLS: " + he.message());
    co_return nullptr;
  }
  co_return conn;
}

}  // namespace common::front::detail
