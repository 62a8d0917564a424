#include "common/front/server.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/front/head.hpp"

namespace common::front {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using net::awaitable;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kRelayChunk = 16 * 1024;
// What is read and dropped of a request body that no one takes, so that the
// connection can serve the next request.
constexpr std::uint64_t kDrainLimit = 1 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool IEquals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string_view ContentType(const fs::path& file) {
  static const std::unordered_map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".wasm", "application/wasm"},
      {".map", "application/json"},          {".pdf", "application/pdf"}};
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = kTypes.find(ext);
  return found == kTypes.end() ? std::string_view("application/octet-stream") : found->second;
}

// A regular file under `root` for the path `rel` (starting with '/'), with
// links resolved: nothing outside the directory is ever served.
std::optional<fs::path> ResolveFile(const std::string& root, std::string_view rel) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  auto inside = [&](const fs::path& p) {
    auto r = p.lexically_relative(base);
    return !r.empty() && r.native().rfind("..", 0) != 0;
  };
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  fs::path candidate = fs::canonical(base / fs::path(rel), ec);
  if (ec || !inside(candidate)) return std::nullopt;
  if (fs::is_directory(candidate, ec)) {
    candidate = fs::canonical(candidate / "index.html", ec);
    if (ec || !inside(candidate)) return std::nullopt;
  }
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::string PeerText(const tcp::socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// ---- shared state

struct Shared {
  Shared(Config c, ServerOptions o)
      : config(std::move(c)),
        options(std::move(o)),
        serverTls(ssl::context::tls_server),
        upstreamTls(ssl::context::tls_client) {}

  void Log(std::string_view line) const {
    if (!options.errorLog) return;
    try {
      options.errorLog(line);
    } catch (...) {
    }
  }

  template <class Message>
  void SetFixed(Message& m) const {
    for (const auto& [name, value] : config.headers) m.set(name, value);
  }

  const Config config;
  const ServerOptions options;
  ssl::context serverTls;
  ssl::context upstreamTls;
  std::atomic<std::size_t> connections{0};
};

struct UpstreamConn {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
  bool reused = false;

  beast::tcp_stream& Tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};
using UpstreamPtr = std::unique_ptr<UpstreamConn>;

// One thread with its connections and its upstream pool: nothing here is
// shared between threads, so nothing needs a lock.
struct Worker {
  explicit Worker(Shared& s) : shared(s) {}

  awaitable<UpstreamPtr> Acquire(const Upstream& upstream) {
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

  void Release(const Upstream& upstream, UpstreamPtr conn) {
    auto& idle = pool[&upstream];
    if (idle.size() >= shared.options.poolSize || conn->buffer.size() != 0) return;
    conn->Tcp().expires_never();
    conn->idleSince = Clock::now();
    idle.push_back(std::move(conn));
  }

  // An idle connection the upstream has closed (or written to unasked) is no use.
  static bool Alive(UpstreamConn& conn) {
    char c;
    ssize_t n = ::recv(conn.Tcp().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // A TLS upstream may send session tickets after the handshake.
    return n > 0 && conn.secure.has_value();
  }

  awaitable<UpstreamPtr> Connect(const Upstream& upstream) {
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
    auto conn = std::make_unique<UpstreamConn>();
    if (!upstream.tlsInsecure) {
      conn->plain.emplace(std::move(tcp));
      co_return conn;
    }
    conn->secure.emplace(std::move(tcp), shared.upstreamTls);
    net::ip::make_address(upstream.host, ec);
    if (ec) {
      SSL_set_tlsext_host_name(conn->secure->native_handle(), upstream.host.c_str());
    }
    conn->Tcp().expires_after(shared.options.upstreamConnectTimeout);
    auto [he] = co_await conn->secure->async_handshake(ssl::stream_base::client, kTuple);
    if (he) {
      shared.Log("upstream " + upstream.host + ":" + std::to_string(upstream.port) + ": TLS: " + he.message());
      co_return nullptr;
    }
    co_return conn;
  }

  Shared& shared;
  net::io_context ioc{1};
  // Declared after the context: its sockets go first.
  std::unordered_map<const Upstream*, std::vector<UpstreamPtr>> pool;
  std::jthread thread;
};

// ---- one client connection

class ClientConnection {
 public:
  ClientConnection(Worker& worker, tcp::socket socket)
      : w_(worker),
        s_(worker.shared),
        o_(worker.shared.options),
        peer_(PeerText(socket)),
        stream_(beast::tcp_stream(std::move(socket)), worker.shared.serverTls),
        buffer_(o_.headerLimit + kRelayChunk) {}

  awaitable<void> Run() {
    beast::error_code ignored;
    Lowest().socket().set_option(tcp::no_delay(true), ignored);
    Lowest().expires_after(o_.handshakeTimeout);
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return Lowest().close();
    while (co_await ServeOne()) {
    }
    // A close_notify for the client, briefly; then the socket goes whatever happened.
    if (Lowest().socket().is_open()) {
      Lowest().expires_after(std::chrono::seconds(1));
      co_await stream_.async_shutdown(kTuple);
    }
    Lowest().close();
  }

 private:
  using Stream = beast::ssl_stream<beast::tcp_stream>;
  using Parser = http::request_parser<http::buffer_body>;

  enum class Outcome { Keep, Close, Stale, UpstreamDown, UpstreamSlow };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // ---- one request; false ends the connection

  awaitable<bool> ServeOne() {
    Parser parser;
    parser.header_limit(o_.headerLimit);
    parser.body_limit(o_.bodyLimit);
    if (buffer_.size() == 0) {
      Lowest().expires_after(o_.idleTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kRelayChunk), kTuple);
      if (ec) co_return false;
      buffer_.commit(n);
    }
    Lowest().expires_after(o_.readTimeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await SendText(http::status::request_header_fields_too_large, 11, false);
      } else if (ec == http::error::body_limit) {
        co_await SendText(http::status::payload_too_large, 11, false);
      } else if (IsParseError(ec)) {
        co_await SendText(http::status::bad_request, 11, false);
      }
      co_return false;
    }
    auto& req = parser.get();
    const unsigned version = req.version();
    bool keep = parser.keep_alive();
    auto path = RoutePath(req.target());
    if (!path) {
      co_await SendText(http::status::bad_request, version, false);
      co_return false;
    }
    const Route* route = MatchRoute(s_.config.routes, *path);
    if (route == nullptr) {
      keep = keep && co_await Drain(parser);
      co_return co_await SendText(http::status::not_found, version, keep) && keep;
    }
    if (route->files) {
      keep = keep && co_await Drain(parser);
      co_return co_await ServeFile(req, *path, *route->files, keep) && keep;
    }

    std::string host(HostWithoutPort(req[http::field::host]));
    RequestInfo info{peer_, req.method_string(), req.target(), host, "https"};
    std::vector<std::pair<std::string, std::optional<std::string>>> copies;
    if (route->auth) {
      std::optional<http::response<http::string_body>> denied;
      auto verdict = co_await Check(*route->auth, req, info, copies, denied);
      if (verdict != Outcome::Keep) {
        co_await SendText(verdict == Outcome::UpstreamSlow ? http::status::gateway_timeout : http::status::bad_gateway,
                          version, false);
        co_return false;
      }
      if (denied) {
        // Turned away: the client's body is of no use, and a client waiting
        // for "100 Continue" sends none.
        bool expects = IEquals(req[http::field::expect], "100-continue");
        keep = keep && !expects && co_await Drain(parser);
        co_return co_await SendAnswer(*denied, version, keep) && keep;
      }
    }
    co_return co_await Forward(parser, *route->proxy, info, copies, keep);
  }

  // ---- answers of our own

  template <class Body>
  awaitable<bool> Send(http::response<Body>& res) {
    s_.SetFixed(res);
    Lowest().expires_after(o_.writeTimeout);
    auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
    co_return !ec;
  }

  awaitable<bool> SendText(http::status status, unsigned version, bool keep) {
    http::response<http::string_body> res{status, version < 10 ? 11u : version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
    res.keep_alive(keep);
    res.prepare_payload();
    co_return co_await Send(res);
  }

  // An upstream's answer passed on whole.
  awaitable<bool> SendAnswer(http::response<http::string_body>& res, unsigned version, bool keep) {
    StripHopByHop(res);
    res.erase(http::field::content_length);
    res.version(version);
    res.keep_alive(keep);
    res.prepare_payload();
    co_return co_await Send(res);
  }

  // Reads and drops what is left of a request body; false when it is too
  // long or the client fails, so that the connection has to end.
  awaitable<bool> Drain(Parser& parser) {
    std::uint64_t dropped = 0;
    while (!parser.is_done()) {
      parser.get().body().data = relay_.data();
      parser.get().body().size = relay_.size();
      Lowest().expires_after(o_.readTimeout);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
      if (ec && ec != http::error::need_buffer) co_return false;
      dropped += relay_.size() - parser.get().body().size;
      if (dropped > kDrainLimit) co_return false;
    }
    co_return true;
  }

  // ---- static files

  awaitable<bool> ServeFile(const http::request<http::buffer_body>& req, const std::string& path, const Files& files,
                            bool keep) {
    const unsigned version = req.version();
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      http::response<http::string_body> res{http::status::method_not_allowed, version};
      res.set(http::field::allow, "GET, HEAD");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "405 Method Not Allowed";
      res.keep_alive(keep);
      res.prepare_payload();
      co_return co_await Send(res);
    }
    std::string_view rel = path;
    if (!files.stripPrefix.empty() && rel.starts_with(files.stripPrefix)) rel.remove_prefix(files.stripPrefix.size());
    auto file = ResolveFile(files.root, rel);
    beast::error_code ec;
    http::file_body::value_type body;
    if (file) body.open(file->c_str(), beast::file_mode::scan, ec);
    if (!file || ec) co_return co_await SendText(http::status::not_found, version, keep);
    std::uint64_t size = body.size();
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res{http::status::ok, version};
      res.set(http::field::content_type, ContentType(*file));
      res.content_length(size);
      res.keep_alive(keep);
      co_return co_await Send(res);
    }
    http::response<http::file_body> res{http::status::ok, version, std::move(body)};
    res.set(http::field::content_type, ContentType(*file));
    res.content_length(size);
    res.keep_alive(keep);
    co_return co_await Send(res);
  }

  // ---- forward authentication

  awaitable<Outcome> Check(const ForwardAuth& auth, const http::request<http::buffer_body>& req,
                           const RequestInfo& info,
                           std::vector<std::pair<std::string, std::optional<std::string>>>& copies,
                           std::optional<http::response<http::string_body>>& denied) {
    http::request<http::empty_body> sub;
    static_cast<http::fields&>(sub) = CheckFields(req, info, auth.set);
    sub.method(http::verb::get);
    sub.target(auth.uri);
    sub.version(11);
    sub.keep_alive(true);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UpstreamPtr conn = co_await w_.Acquire(auth.upstream);
      if (!conn) co_return Outcome::UpstreamDown;
      http::response_parser<http::string_body> answer;
      answer.header_limit(o_.headerLimit);
      answer.body_limit(o_.checkAnswerLimit);
      Outcome outcome = conn->secure ? co_await Ask(*conn->secure, *conn, sub, answer)
                                     : co_await Ask(*conn->plain, *conn, sub, answer);
      if (outcome == Outcome::Stale) continue;
      if (outcome != Outcome::Keep) co_return outcome;
      auto& res = answer.get();
      if (answer.keep_alive()) w_.Release(auth.upstream, std::move(conn));
      if (res.result_int() >= 200 && res.result_int() < 300) {
        for (const auto& name : auth.copy) {
          auto found = res.find(name);
          copies.emplace_back(name, found == res.end() ? std::nullopt : std::optional<std::string>(found->value()));
        }
      } else {
        denied.emplace(std::move(res));
      }
      co_return Outcome::Keep;
    }
    co_return Outcome::UpstreamDown;
  }

  template <class Up>
  awaitable<Outcome> Ask(Up& up, UpstreamConn& conn, http::request<http::empty_body>& sub,
                         http::response_parser<http::string_body>& answer) {
    conn.Tcp().expires_after(o_.writeTimeout);
    auto [we, wn] = co_await http::async_write(up, sub, kTuple);
    if (!we) {
      conn.Tcp().expires_after(o_.upstreamTimeout);
      auto [re, rn] = co_await http::async_read(up, conn.buffer, answer, kTuple);
      if (!re) co_return Outcome::Keep;
      if (re == beast::error::timeout) co_return Outcome::UpstreamSlow;
      if (conn.reused && !answer.got_some()) co_return Outcome::Stale;
      s_.Log("authentication check: " + re.message());
      co_return Outcome::UpstreamDown;
    }
    if (conn.reused) co_return Outcome::Stale;
    co_return Outcome::UpstreamDown;
  }

  // ---- proxying

  awaitable<bool> Forward(Parser& parser, const Proxy& proxy, const RequestInfo& info,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& copies, bool keep) {
    auto& req = parser.get();
    const unsigned version = req.version();
    std::string upgrade;
    if (version >= 11 && req.count(http::field::upgrade) != 0 &&
        http::token_list(req[http::field::connection]).exists("upgrade")) {
      upgrade = std::string(req[http::field::upgrade]);
    }
    bool expects = IEquals(req[http::field::expect], "100-continue");
    bool chunked = parser.chunked();
    // The fields that info points into stay; only others change below.
    StripHopByHop(req);
    req.erase(http::field::expect);
    SetForwardedFields(req, info, proxy.set);
    for (const auto& [name, value] : copies) {
      req.erase(name);
      if (value) req.set(name, *value);
    }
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
      if (conn->secure) {
        outcome = co_await Exchange(*conn->secure, *conn, parser, version, keep, expects, !upgrade.empty(), upstreamKeep);
      } else {
        outcome = co_await Exchange(*conn->plain, *conn, parser, version, keep, expects, !upgrade.empty(), upstreamKeep);
      }
      if (outcome == Outcome::Stale && bodyless) continue;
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

  // Passes one request to the upstream and its answer back. Keep and Close
  // say whether the client connection goes on; Stale, UpstreamDown and
  // UpstreamSlow that the client has been told nothing yet.
  template <class Up>
  awaitable<Outcome> Exchange(Up& up, UpstreamConn& conn, Parser& parser, unsigned version, bool keep,
                              bool expects, bool upgrade, bool& upstreamKeep) {
    auto& req = parser.get();
    http::request_serializer<http::buffer_body> out{req};
    conn.Tcp().expires_after(o_.writeTimeout);
    auto [he, hn] = co_await http::async_write_header(up, out, kTuple);
    if (he) co_return conn.reused ? Outcome::Stale : Outcome::UpstreamDown;
    if (expects && !parser.is_done()) {
      Lowest().expires_after(o_.writeTimeout);
      auto [ce, cn] = co_await net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (ce) co_return Outcome::Close;
    }
    RelayError sent = co_await Relay<true>(stream_, buffer_, parser, up, out, o_.readTimeout, o_.writeTimeout);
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
      co_return co_await Tunnel(up, conn, res, version);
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
    s_.SetFixed(res);
    http::response_serializer<http::buffer_body> back{res};
    Lowest().expires_after(o_.writeTimeout);
    auto [we, wn] = co_await http::async_write_header(stream_, back, kTuple);
    if (we) {
      upstreamKeep = false;
      co_return Outcome::Close;
    }
    RelayError got = co_await Relay<false>(up, conn.buffer, *in, stream_, back, o_.upstreamTimeout, o_.writeTimeout);
    if (got != RelayError::None) {
      upstreamKeep = false;
      co_return Outcome::Close;
    }
    upstreamKeep = upstreamKeep && in->is_done();
    co_return clientKeep ? Outcome::Keep : Outcome::Close;
  }

  enum class RelayError { None, Read, Write };

  // Copies a body from `in` to `out` as it arrives (the header has been
  // written): long downloads and event streams pass through as they come.
  template <bool isRequest, class In, class Out>
  awaitable<RelayError> Relay(In& in, beast::flat_buffer& inBuffer, http::parser<isRequest, http::buffer_body>& p,
                              Out& out, http::serializer<isRequest, http::buffer_body>& sr,
                              std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout) {
    auto& body = p.get().body();
    while (!p.is_done()) {
      body.data = relay_.data();
      body.size = relay_.size();
      beast::get_lowest_layer(in).expires_after(readTimeout);
      auto [re, rn] = co_await http::async_read_some(in, inBuffer, p, kTuple);
      if (re == http::error::need_buffer) re = {};
      if (re) co_return RelayError::Read;
      std::size_t produced = relay_.size() - body.size;
      body.data = relay_.data();
      body.size = produced;
      body.more = !p.is_done();
      if (produced == 0 && !p.is_done()) continue;
      beast::get_lowest_layer(out).expires_after(writeTimeout);
      auto [we, wn] = co_await http::async_write(out, sr, kTuple);
      if (we == http::error::need_buffer) we = {};
      if (we) co_return RelayError::Write;
    }
    if (!sr.is_done()) {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
      beast::get_lowest_layer(out).expires_after(writeTimeout);
      auto [we, wn] = co_await http::async_write(out, sr, kTuple);
      if (we == http::error::need_buffer) we = {};
      if (we) co_return RelayError::Write;
    }
    co_return RelayError::None;
  }

  // ---- Upgrade tunnels

  template <class Up>
  awaitable<Outcome> Tunnel(Up& up, UpstreamConn& conn, http::response<http::buffer_body>& res, unsigned version) {
    std::string protocol(res[http::field::upgrade]);
    StripHopByHop(res);
    res.set(http::field::upgrade, protocol);
    res.set(http::field::connection, "Upgrade");
    res.version(version);
    s_.SetFixed(res);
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
      beast::get_lowest_layer(up).close();
      Lowest().cancel();
    };
    using namespace net::experimental::awaitable_operators;
    co_await (Pump(stream_, up, stop) && Pump(up, stream_, stop));
    co_return Outcome::Close;
  }

  template <class From, class To, class Stop>
  awaitable<void> Pump(From& from, To& to, Stop& stop) {
    std::array<char, kRelayChunk> data;
    auto timeout = o_.upstreamTimeout;
    for (;;) {
      beast::get_lowest_layer(from).expires_after(timeout);
      auto [re, n] = co_await from.async_read_some(net::buffer(data), kTuple);
      if (re) break;
      beast::get_lowest_layer(to).expires_after(timeout);
      auto [we, wn] = co_await net::async_write(to, net::buffer(data.data(), n), kTuple);
      if (we) break;
    }
    stop();
  }

  Worker& w_;
  const Shared& s_;
  const ServerOptions& o_;
  const std::string peer_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::array<char, kRelayChunk> relay_;
};

awaitable<void> RunConnection(Worker& worker, tcp::socket socket) {
  struct Count {
    explicit Count(std::atomic<std::size_t>& c) : count(c) { ++count; }
    ~Count() { --count; }
    std::atomic<std::size_t>& count;
  } counted(worker.shared.connections);
  try {
    auto connection = std::make_unique<ClientConnection>(worker, std::move(socket));
    co_await connection->Run();
  } catch (const std::exception& e) {
    worker.shared.Log(std::string("connection failed: ") + e.what());
  }
}

// Offers HTTP/1.1 by ALPN when the client asks for it, and nothing else.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                   void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof(kHttp11), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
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
      if (shared.connections.load() >= shared.options.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      net::co_spawn(worker.ioc, RunConnection(worker, std::move(socket)), net::detached);
    }
  }

  Shared shared;
  std::mutex mutex;  // guards everything below (Start, Stop, Port)
  bool started = false;
  bool stopped = false;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<tcp::acceptor> acceptor;  // on the first worker
};

Server::Server(Config config, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options))) {}

Server::~Server() { Stop(); }

std::expected<void, std::string> Server::Start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->stopped) return std::unexpected("server already started");
  if (auto tls = impl_->SetUpTls(); !tls) return tls;
  unsigned count = impl_->shared.options.threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) impl_->workers.push_back(std::make_unique<Worker>(impl_->shared));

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
  impl_->acceptor = std::move(acceptor);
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
  for (auto& worker : impl_->workers) worker->pool.clear();
  impl_->workers.clear();
}

}  // namespace common::front
