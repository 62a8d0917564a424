#pragma once

// The front server's own pieces, shared by its translation units only: what
// all threads read (Shared), an upstream connection and the thread that owns
// a set of client connections with its pool of upstream connections (Worker).
// Heavy on Beast and Asio: never include it from a public header.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/front/config.hpp"
#include "common/front/server.hpp"

namespace common::front::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using Clock = std::chrono::steady_clock;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);
inline constexpr std::size_t kRelayChunk = 16 * 1024;

// Connections per client address, so that one address cannot take every
// connection the server has.
class AddressCounts {
 public:
  explicit AddressCounts(std::size_t limit) : limit_(limit) {}
  // Counts one more connection from `address`; false (and not counted) at the limit.
  bool TryAdd(const std::string& address);
  void Remove(const std::string& address);

 private:
  const std::size_t limit_;
  std::mutex mutex_;  // guards counts_
  std::unordered_map<std::string, std::size_t> counts_;
};

struct Shared {
  Shared(Config c, ServerOptions o);

  // Never throws: a failing log must not end a connection.
  void Log(std::string_view line) const;

  // A client connection begins and ends. After a flood has drained, the
  // memory its connections took goes back to the system.
  void Opened();
  void Closed();

  const Config config;
  const ServerOptions options;
  ssl::context serverTls;
  ssl::context upstreamTls;
  // Set once by Start before any connection.
  std::size_t connectionLimit = 0;
  // The Alt-Svc value of answers over TCP; empty without HTTP/3.
  std::string altSvc;
  std::atomic<std::size_t> connections{0};
  AddressCounts perAddress;

 private:
  // The most connections at once since memory was last given back, and
  // whether they were a flood whose memory is being given back.
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> flood_{false};
};

class Transport;

struct UpstreamConn {
  explicit UpstreamConn(std::unique_ptr<Transport> t);
  ~UpstreamConn();

  beast::tcp_stream& Tcp();

  std::unique_ptr<Transport> stream;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
  bool reused = false;
};
using UpstreamPtr = std::unique_ptr<UpstreamConn>;

// One thread with its connections and its upstream pool: nothing here is
// shared between threads, so nothing needs a lock.
struct Worker {
  explicit Worker(Shared& s) : shared(s) {}

  // An idle pooled connection to the upstream, else a new one; null when
  // the upstream cannot be reached (logged).
  awaitable<UpstreamPtr> Acquire(const Upstream& upstream);
  // Back into the pool, unless it is full or the connection holds unread bytes.
  void Release(const Upstream& upstream, UpstreamPtr conn);

  // Room for kRelayChunk bytes of a body on its way through: a request
  // takes one while it relays and gives it back, so that busy threads do
  // not allocate one per request and idle ones keep few.
  std::unique_ptr<char[]> TakeRoom();
  void GiveRoom(std::unique_ptr<char[]> room);

  Shared& shared;

 private:
  // Before the context: suspended requests it drops at the end give their rooms back.
  std::vector<std::unique_ptr<char[]>> rooms_;

 public:
  net::io_context ioc{1};
  // Declared after the context: its sockets go first.
  std::unordered_map<const Upstream*, std::vector<UpstreamPtr>> pool;
  std::jthread thread;

 private:
  static bool Alive(UpstreamConn& conn);
  awaitable<UpstreamPtr> Connect(const Upstream& upstream);
};

}  // namespace common::front::detail
