// The listener: TLS set-up, the threads, and accepting connections.
#include "common/front/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "common/front/connection.hpp"
#include "common/front/h3exchange.hpp"
#include "common/front/quic.hpp"
#include "common/front/worker.hpp"

namespace common::front {

using namespace detail;

namespace {

// Offers HTTP/2, then HTTP/1.1, by ALPN when the client asks for either.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                   void*) {
  static const unsigned char kOffered[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOffered, sizeof(kOffered), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A proof field must be a token and its value plain visible text, or the
// heads it goes into would not say what they should.
bool ValidProof(const ServerOptions& o) {
  if (o.proofField.empty()) return true;
  if (o.proofValue.empty() || o.proofField.size() > 256 || o.proofValue.size() > 4096) return false;
  for (char ch : o.proofField) {
    bool token = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!token) return false;
  }
  for (char ch : o.proofValue) {
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// Every connection may hold a descriptor to its upstream as well as its
// own, and the process needs some for the rest of its work: the connection
// limit stays below what the descriptor limit allows, raised first to the
// hard limit, so that the listener never runs out and stalls for everyone.
std::size_t FitToDescriptors(const Shared& shared, unsigned threads) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return shared.options.maxConnections;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return shared.options.maxConnections;
  std::size_t upstreams = 0;
  for (const auto& route : shared.config.routes) upstreams += (route.proxy ? 1 : 0) + (route.auth ? 1 : 0);
  const std::size_t reserve = 512 + shared.options.poolSize * threads * upstreams;
  const std::size_t total = limit.rlim_cur;
  const std::size_t room = total > reserve ? total - reserve : total / 2;
  const std::size_t fit = std::max<std::size_t>(1, room / 2);
  if (fit < shared.options.maxConnections) {
    shared.Log("descriptor limit " + std::to_string(total) + ": serving at most " + std::to_string(fit) +
               " connections at once");
    return fit;
  }
  return shared.options.maxConnections;
}

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  return text;
}

}  // namespace

struct Server::Impl {
  Impl(Config c, ServerOptions o) : shared(std::move(c), std::move(o)) {}

  std::expected<void, std::string> SetUpTls() {
    const TlsConfig& t = shared.config.tls;
    SSL_CTX* ctx = shared.serverTls.native_handle();
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_min_proto_version(ctx, t.minVersion) != 1 || SSL_CTX_set_max_proto_version(ctx, t.maxVersion) != 1) {
      return std::unexpected("setting the TLS versions: " + OpenSSLError());
    }
    if (!t.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, t.cipherList.c_str()) != 1) {
      return std::unexpected("setting the cipher suites: " + OpenSSLError());
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, t.certificateFile.c_str()) != 1) {
      return std::unexpected("loading the certificate " + t.certificateFile + ": " + OpenSSLError());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, t.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return std::unexpected("loading the key " + t.keyFile + ": " + OpenSSLError());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return std::unexpected("the key " + t.keyFile + " does not match the certificate " + t.certificateFile);
    }
    // OpenSSL's record buffers go back while a connection waits.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
    SSL_CTX* up = shared.upstreamTls.native_handle();
    SSL_CTX_set_min_proto_version(up, TLS1_2_VERSION);
    SSL_CTX_set_verify(up, SSL_VERIFY_NONE, nullptr);
    return {};
  }

  awaitable<void> AcceptLoop() {
    std::size_t next = 0;
    net::steady_timer retry(acceptor->get_executor());
    for (;;) {
      Worker& worker = *workers[next++ % workers.size()];
      auto [ec, socket] = co_await acceptor->async_accept(worker.ioc, kTuple);
      if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors, typically: try again shortly instead of spinning.
        shared.Log("accept failed: " + ec.message());
        retry.expires_after(std::chrono::milliseconds(50));
        co_await retry.async_wait(kTuple);
        continue;
      }
      // Over a limit the connection is closed at once: the client learns
      // straight away, and the backlog keeps moving for everyone else.
      beast::error_code ignored;
      if (shared.connections.load() >= shared.connectionLimit) {
        socket.close(ignored);
        continue;
      }
      auto endpoint = socket.remote_endpoint(ignored);
      std::string peer = ignored ? std::string() : PeerText(endpoint);
      if (peer.empty() || !shared.perAddress.TryAdd(peer)) {
        socket.close(ignored);
        continue;
      }
      shared.Opened();
      net::co_spawn(worker.ioc, RunConnection(worker, std::move(socket), std::move(peer)), net::detached);
    }
  }

  Shared shared;
  std::mutex mutex;  // guards everything below (Start, Stop, Port)
  bool started = false;
  bool stopped = false;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<tcp::acceptor> acceptor;  // on the first worker
  std::unique_ptr<QuicServer> quic;         // HTTP/3, when on
};

Server::Server(Config config, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options))) {}

Server::~Server() { Stop(); }

std::expected<void, std::string> Server::Start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->stopped) return std::unexpected("server already started");
  if (!ValidProof(impl_->shared.options)) return std::unexpected("invalid proof field");
  if (auto tls = impl_->SetUpTls(); !tls) return tls;
  unsigned count = impl_->shared.options.threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) impl_->workers.push_back(std::make_unique<Worker>(impl_->shared));
  impl_->shared.connectionLimit = FitToDescriptors(impl_->shared, count);

  const Config& c = impl_->shared.config;
  std::string where = "listen tcp " + (c.address.find(':') != std::string::npos ? "[" + c.address + "]" : c.address) +
                      ":" + std::to_string(c.port) + ": ";
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->workers[0]->ioc);
  beast::error_code ec;
  auto listen = [&](const net::ip::address& address, bool dual) {
    ec = {};
    beast::error_code ignored;
    acceptor->close(ignored);
    acceptor->open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec && dual) acceptor->set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(address, c.port), ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  };
  if (c.address.empty()) {
    // Every interface: IPv6 and IPv4 on one socket, or IPv4 alone where the host has no IPv6.
    listen(net::ip::address_v6::any(), true);
    if (ec) listen(net::ip::address_v4::any(), false);
  } else {
    auto address = net::ip::make_address(c.address, ec);
    if (ec) return std::unexpected(where + "invalid address");
    listen(address, false);
  }
  if (ec) return std::unexpected(where + ec.message());
  impl_->port = acceptor->local_endpoint(ec).port();
  if (impl_->shared.options.http3) impl_->shared.altSvc = "h3=\":" + std::to_string(impl_->port) + "\"; ma=86400";
  impl_->acceptor = std::move(acceptor);
  if (impl_->shared.options.http3) {
    auto quic = StartHttp3(impl_->workers, impl_->port);
    if (!quic) return std::unexpected(quic.error());
    impl_->quic = std::move(*quic);
  }
  net::co_spawn(impl_->workers[0]->ioc, impl_->AcceptLoop(), net::detached);
  for (auto& worker : impl_->workers) {
    worker->thread = std::jthread([w = worker.get()] {
      auto guard = net::make_work_guard(w->ioc);
      for (;;) {
        try {
          w->ioc.run();
          break;
        } catch (const std::exception& e) {
          w->shared.Log(std::string("server thread: ") + e.what());
        }
      }
    });
  }
  impl_->started = true;
  return {};
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

void Server::Stop() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (!impl_->started) return;
  for (auto& worker : impl_->workers) worker->ioc.stop();
  for (auto& worker : impl_->workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  // Sockets first, while their contexts still exist; then the contexts drop
  // the suspended connections.
  impl_->acceptor.reset();
  if (impl_->quic) impl_->quic->Stop();
  impl_->quic.reset();
  for (auto& worker : impl_->workers) worker->pool.clear();
  impl_->workers.clear();
}

}  // namespace common::front
