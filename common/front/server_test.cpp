// The proxy on loopback between real clients (curl, openssl s_client, a
// Beast TLS client) and upstreams of our own: the HTTP server of common/http
// with a check route, echo routes, an event stream and an Upgrade echo.
#include "common/front/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <malloc.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__)
// Drives a front server over loopback and judges it from both ends: by what a client gets back,
// and by what an upstream in the same process saw. A test composes configuration text from route
// helpers, starts the proxy on a port the kernel picks, then talks to it with curl, openssl, a TLS
// stream or hand-made HTTP/2 frames. The upstream writes what it received into its answer and into
// a shared, mutex-guarded record, so a test can tell a forwarded request from a refused one. Event
// streams and tunnels run on threads that the fixture releases and joins before the upstream
// stops. As client, proxy and upstream share one process, its heap and CPU figures cover them
// together.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <nlohmann/json.hpp>

#include "common/http/hijack.hpp"
#include "common/http/server.hpp"
#include "common/http/stream.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace common::front {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// What the upstream saw of requests, by path.
struct Seen {
  // Guards the fields below, which the upstream's handler writes while the test thread may be
  // reading. Add and Count lock it themselves, so code that already holds it must read the fields
  // directly: a std::mutex cannot be locked twice by one thread.
  std::mutex mutex;
  // Requests in order of arrival, without those to /check, which are counted apart. The query is
  // not part of an entry, so "/open?1" and "/open?2" both count as "/open".
  std::vector<std::string> paths;
  int checks = 0;
  std::map<std::string, std::string> lastCheck;  // fields of the last check
  // Each request's path and the values of its X-Proof fields, joined by "|".
  std::vector<std::pair<std::string, std::string>> proofs;

  // Called for each request that is not a check, before the upstream answers it: once a client has
  // its answer, the entry is there to be counted.
  void Add(std::string path) {
    std::lock_guard lock(mutex);
    paths.push_back(std::move(path));
  }
  // Counts exact matches, so a path that reached the upstream in another spelling, such as
  // "/users/../open", is not counted under "/open".
  int Count(const std::string& path) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(paths.begin(), paths.end(), path));
  }
};

// The fields that the upstream's default answer repeats in its body as "Name: value" lines. A
// field has to be listed here before a test can see through that answer whether the proxy set,
// replaced or dropped it.
constexpr const char* kEchoed[] = {"X-Real-IP",  "X-Forwarded-For", "X-Real-Method", "X-Original-URI",
                                   "X-Host",     "X-Scheme",        "Remote-User",   "Remote-Groups",
                                   "Remote-Name", "Authorization",  "Connection",    "Content-Length"};

// A plain TCP connection to the proxy from a chosen loopback address.
net::ip::tcp::socket Connect(net::io_context& io, const std::string& from, std::uint16_t port) {
  // Binding before connecting is what chooses the source address, which the server's per-address
  // limit counts by; port 0 leaves the source port to the kernel. These calls take no error code,
  // so a failure throws and ends the test.
  net::ip::tcp::socket socket(io);
  socket.open(net::ip::tcp::v4());
  socket.bind({net::ip::make_address(from), 0});
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Whether the peer closed the connection within the time (read gives EOF or a reset).
bool ClosedWithin(net::ip::tcp::socket& socket, std::chrono::milliseconds time) {
  // A socket becomes readable on data as well as on a close, so poll alone cannot tell them apart:
  // the one-byte read that follows can. If it brings a byte the peer is still there, and that byte
  // is consumed. With a time of 0 ms this only asks how things stand now.
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(time.count())) <= 0) return false;
  char c;
  boost::system::error_code ec;
  socket.read_some(net::buffer(&c, 1), ec);
  return static_cast<bool>(ec);
}

// Bytes allocated and not freed in this process.
std::size_t LiveHeap() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer replaces malloc, so glibc's own statistics would not describe the heap here; its
  // allocator is asked instead.
  return __sanitizer_get_current_allocated_bytes();
#else
  // Blocks handed out from the arenas, plus the large ones that malloc maps on their own: without
  // hblkhd, big buffers would be missing from the sum.
  auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The resident size of this process, in KiB.
long RssKiB() {
  // Picks the line that reads like "VmRSS:   5120 kB". The six characters of the label are cut
  // off, and stol skips the blanks and stops at the unit, which gives 5120. The result is -1 when
  // there is no such line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// An HTTP/2 client of raw frames over TLS, for what no well-behaved client
// sends: floods of frames that carry no request.
class RawH2 {
 public:
  // One frame as ReadUntil decodes it: the stream number has the reserved top bit cleared, and the
  // payload is without the nine header bytes.
  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
  };
  // What one call of ReadUntil gathered. A GOAWAY appears both in `frames` and, decoded, in
  // `goaway`; that the connection then really closed is told apart by `ended`.
  struct Read {
    std::vector<Frame> frames;
    bool ended = false;  // the server closed the connection
    std::optional<std::uint32_t> goaway;  // the error code of its GOAWAY

    std::size_t Count(std::uint8_t type) const {
      return static_cast<std::size_t>(
          std::count_if(frames.begin(), frames.end(), [type](const Frame& f) { return f.type == type; }));
    }
  };
  // Frame types by their numbers in the HTTP/2 standard. The flags in the next enum are bits to be
  // combined, and their meaning depends on the type: bit 1 is END_STREAM on HEADERS and DATA, but
  // ACK on SETTINGS and PING.
  enum : std::uint8_t { kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                        kContinuation = 9 };
  enum : std::uint8_t { kEndStream = 1, kEndHeaders = 4 };

  // Connects and finishes the handshake before it returns, and throws if either fails. The ALPN
  // list is length-prefixed (2, then "h2") and has to be set before the handshake, since it
  // travels in the client's hello; without it the server would have no sign that HTTP/2 is wanted.
  explicit RawH2(std::uint16_t port) : ctx_(net::ssl::context::tls_client), tls_(io_, ctx_) {
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(tls_.native_handle(), kAlpn, sizeof(kAlpn));
    tls_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    tls_.handshake(net::ssl::stream_base::client);
    // HTTP/2 demands this fixed preface as the client's first bytes and a SETTINGS frame right
    // after it. The empty one keeps the defaults, among them frames of at most 16384 bytes. Tests
    // can then send request frames at once.
    Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Encode(kSettings, 0, 0, ""));
  }

  // Writes the nine-byte header, numbers with the high byte first: three bytes of length, type,
  // flags, four bytes of stream. A payload of 16384 bytes (0x4000) gives the length bytes 00 40
  // 00. Nothing is checked, so a test can build frames that break the rules; the length must fit
  // in 24 bits.
  static std::string Encode(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(payload.size() >> 16));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(stream >> shift));
    out.append(payload);
    return out;
  }

  // A header block of literal fields, neither indexed nor Huffman-coded.
  static std::string Block(const std::vector<std::pair<std::string, std::string>>& fields) {
    // HPACK's integer with a 7-bit prefix. Below 127 the number is one byte; otherwise 127, then
    // the rest in groups of seven bits, lowest first, with the top bit set on all but the last. So
    // 300 leaves 173 and becomes 127, 173, 1, as 173 % 128 + 128 = 173 and 173 / 128 = 1. The top
    // bit of the first byte stays clear, which means no Huffman coding.
    auto length = [](std::size_t n) {
      std::string out;
      if (n < 127) return std::string(1, static_cast<char>(n));
      out.push_back(127);
      for (n -= 127; n >= 128; n /= 128) out.push_back(static_cast<char>(n % 128 + 128));
      out.push_back(static_cast<char>(n));
      return out;
    };
    std::string out;
    // The leading zero byte marks a literal with a new name that the decoder must not put into its
    // table. Blocks made here therefore leave the server's HPACK table as it was, which the header
    // expansion test relies on. Names go out as given, and HTTP/2 wants them in lower case.
    for (const auto& [name, value] : fields) out += std::string(1, '\0') + length(name.size()) + name + length(value.size()) + value;
    return out;
  }

  static std::string Get(const std::string& path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The pseudo fields come first because HTTP/2 requires them before all ordinary ones; `extra`
    // is appended after them for that reason.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return Block(fields);
  }

  // Write errors are ignored: the server may end the connection midway.
  void Send(const std::string& bytes) {
    // The error code overload keeps a closed connection from throwing. What became of the
    // connection shows in the next ReadUntil, through `ended` and `goaway`.
    boost::system::error_code ec;
    net::write(tls_, net::buffer(bytes), ec);
  }

  // Frames until the server ends the connection, `enough` says so, or the time is up.
  template <class Enough>
  Read ReadUntil(std::chrono::milliseconds time, Enough enough) {
    // `enough` sees everything gathered so far, before each read and so once on an empty result; a
    // predicate that returns false makes the call run until the connection ends or the time is up.
    // Frames are decoded a whole read at a time, so the result may hold more than `enough` asked
    // for.
    Read got;
    auto deadline = std::chrono::steady_clock::now() + time;
    std::string data;
    char chunk[16384];
    while (!enough(got)) {
      // Asio's TLS stream keeps bytes it read from the socket to itself: the
      // time limit is the context's, not the socket's.
      auto left = deadline - std::chrono::steady_clock::now();
      // The limit is for the whole call, not for one read: a server that keeps sending small
      // frames cannot stretch it.
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // Filled by the completion handler. If it is still empty after run_for, the read has not
      // finished, and that is the sign that the time ran out.
      std::optional<std::pair<boost::system::error_code, std::size_t>> result;
      tls_.async_read_some(net::buffer(chunk),
                           [&](boost::system::error_code e, std::size_t n) { result.emplace(e, n); });
      // A context that ran out of work stays stopped, and run_for would return at once without
      // doing the read. The restart is needed before each round.
      io_.restart();
      io_.run_for(left);
      if (!result) {
        // The pending read still refers to `chunk` and `result`, which live on this stack frame.
        // Cancelling and then running the context lets its handler finish first; returning
        // straight away would leave it to write into dead memory later.
        boost::system::error_code ignored;
        tls_.next_layer().cancel(ignored);
        io_.restart();
        io_.run();
        break;
      }
      auto [ec, n] = *result;
      if (ec) {
        // Any read error counts as the end, be it an orderly close, a reset or a TLS stream cut
        // short: a server that drops a client may cause any of them.
        got.ended = true;
        break;
      }
      data.append(chunk, n);
      // Takes the complete frames off the front of `data`. One read may bring several frames or
      // part of one; a partial frame stays for the next round, and nine bytes are the least needed
      // to learn a length.
      while (data.size() >= 9) {
        // Each byte goes through unsigned char first: char may be signed, and a byte of 0x80 or
        // above would otherwise spread its sign over the higher bits of the sum.
        std::size_t length = (static_cast<unsigned char>(data[0]) << 16) | (static_cast<unsigned char>(data[1]) << 8) |
                             static_cast<unsigned char>(data[2]);
        if (data.size() < 9 + length) break;
        Frame f;
        f.type = static_cast<std::uint8_t>(data[3]);
        f.flags = static_cast<std::uint8_t>(data[4]);
        // The top bit of the stream field is reserved and has no meaning on receipt, so 0x7f masks
        // it out.
        f.stream = ((static_cast<unsigned char>(data[5]) & 0x7f) << 24) | (static_cast<unsigned char>(data[6]) << 16) |
                   (static_cast<unsigned char>(data[7]) << 8) | static_cast<unsigned char>(data[8]);
        f.payload = data.substr(9, length);
        data.erase(0, 9 + length);
        // A GOAWAY payload starts with four bytes for the last stream handled, then four for the
        // error code, hence the offsets 4 to 7 and the least size of 8. Debug text may follow and
        // is left in the payload.
        if (f.type == kGoaway && f.payload.size() >= 8) {
          got.goaway = (static_cast<unsigned char>(f.payload[4]) << 24) | (static_cast<unsigned char>(f.payload[5]) << 16) |
                       (static_cast<unsigned char>(f.payload[6]) << 8) | static_cast<unsigned char>(f.payload[7]);
        }
        got.frames.push_back(std::move(f));
      }
    }
    return got;
  }

 private:
  // The order matters: the stream is built on the two above it and has to be destroyed before
  // them, which reverse destruction of the members ensures.
  net::io_context io_;
  net::ssl::context ctx_;
  net::ssl::stream<net::ip::tcp::socket> tls_;
};

// Gives each test a fresh directory, certificate and upstream. The proxy itself is not started
// here: a test calls Start with the routes and limits it is about.
class FrontServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A self-signed certificate with an unencrypted key (-nodes), which the server can load
    // without a passphrase. No client has it among its trusted ones, hence curl's -k and TLS
    // contexts that do not verify.
    auto made = RunProgram({.program = "/usr/bin/openssl",
                            .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Test", "-days", "2",
                                     "-keyout", (dir_ / "server.key").string(), "-out",
                                     (dir_ / "server.crt").string(), "-addext", "subjectAltName=IP:127.0.0.1"}});
    ASSERT_EQ(made.status, 0) << made.output;
    // Port 0 lets the kernel choose, so tests can run side by side. The number is read back
    // through Port() when the configuration text is put together, so the upstream has to be
    // running before that.
    upstream_ = std::make_unique<http::Server>(http::ServerOptions{.port = 0}, [this](http::Context& c) { Upstream(c); });
    ASSERT_TRUE(upstream_->Start());
  }

  void TearDown() override {
    // The proxy goes first: stopping it closes its upstream connections, which ends the blocking
    // read of a tunnel's echo thread. Joining before that would wait forever. It is null in a test
    // that builds its own Server.
    if (front_) front_->Stop();
    {
      // Frees event streams that a test left open. The flag changes under the mutex so that a
      // thread between its check and its wait cannot miss the notification.
      std::lock_guard lock(streamMutex_);
      release_ = true;
    }
    streamCv_.notify_all();
    // The threads are moved out under the lock and joined without it, so that a handler calling
    // Spawn meanwhile is not held up behind the join.
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(threadsMutex_);
      threads.swap(threads_);
    }
    threads.clear();  // joins: the tunnel's echo ends with the proxy's connection
    upstream_->Stop();
  }

  template <class F>
  void Spawn(F f) {
    // Called from the upstream's handlers, which may run on several threads. What is passed in has
    // to end through release_ or through the closing of its connection, as those are what TearDown
    // uses before it joins.
    std::lock_guard lock(threadsMutex_);
    threads_.emplace_back(std::move(f));
  }

  void Upstream(http::Context& c) {
    // Answers by path: /check decides about a token, /stream, /hop and /ws play special upstreams,
    // and anything else is echoed. The handler must not block, so whatever waits is handed to
    // Spawn.
    const auto& r = c.request();
    std::string path(r.path());
    {
      // Noted before the path is looked at, so that checks and forwarded requests stand in one
      // list in their order of arrival. Joining the values makes a field sent twice visible: "a|b"
      // instead of "a".
      std::string proofs;
      for (auto value : r.headers().Values("X-Proof"))
        proofs += (proofs.empty() ? "" : "|") + std::string(value);
      std::lock_guard lock(seen_.mutex);
      seen_.proofs.emplace_back(path, std::move(proofs));
    }
    // Returns before seen_.Add, so checks never appear among the paths: a count of zero for a path
    // means that the request itself was held back, even though it was checked.
    if (path == "/check") {
      std::lock_guard lock(seen_.mutex);
      ++seen_.checks;
      // Without the clearing, a field from an earlier check would still be there, and a test could
      // take it for part of the latest one.
      seen_.lastCheck.clear();
      for (auto [name, value] : r.headers()) seen_.lastCheck[std::string(name)] = std::string(value);
      // The method is stored under a key of its own beside the header fields, so a test can look
      // it up in the same map.
      seen_.lastCheck["method"] = std::string(r.methodName());
      // One exact value passes. Remote-Name is left out of the approval on purpose of the tests:
      // the configuration lists it as copied, so a client's own Remote-Name has to vanish although
      // the check supplies none.
      if (c.GetHeader("Authorization") == "Bearer good") {
        c.Header("Remote-User", "alice");
        c.Header("Remote-Groups", "admins");
        c.String(200, "ok");
      } else {
        // A field and a body that the proxy does not make itself: finding them at the client shows
        // that the check's answer was handed on, not replaced by one of the proxy's.
        c.Header("X-Denied-By", "check");
        c.JSON(401, nlohmann::json{{"error", {{"code", 401}, {"message", "unknown token"}}}});
      }
      return;
    }
    seen_.Add(path);
    if (path == "/stream") {
      // The first event goes out at once and the second waits for release_. A proxy that collected
      // the answer before passing it on would show the client nothing in between. The thread holds
      // its own copy of `stream`, as the handler has returned by then.
      auto stream = c.Stream(200, "text/event-stream");
      stream->Write("data: first\n\n");
      Spawn([this, stream] {
        std::unique_lock lock(streamMutex_);
        // The predicate covers a release that came before this thread began to wait, as well as
        // spurious wake-ups.
        streamCv_.wait(lock, [this] { return release_; });
        stream->Write("data: second\n\n");
        stream->Close();
      });
      return;
    }
    if (path == "/hop") {
      // Fields of this hop only, which no client of the proxy may see.
      c.Header("Keep-Alive", "timeout=5");
      c.Header("Upgrade", "h2c");
      c.String(200, "hop");
      return;
    }
    if (path == "/ws") {
      // Takes the connection away from the HTTP server, so the 101 head is written by hand here.
      // The stream moves into a shared pointer because the echo thread goes on using it after this
      // callback has returned.
      c.Hijack([this](http::Hijacked taken) {
        auto stream = std::make_shared<boost::beast::tcp_stream>(std::move(taken.stream));
        std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
        boost::system::error_code ec;
        net::write(stream->socket(), net::buffer(head), ec);
        // Sends back whatever arrives until a read or a write fails. That happens when the proxy
        // closes its side, and it is what lets TearDown join this thread.
        Spawn([stream] {
          char data[256];
          boost::system::error_code e;
          for (;;) {
            std::size_t n = stream->socket().read_some(net::buffer(data), e);
            if (e) break;
            net::write(stream->socket(), net::buffer(data, n), e);
            if (e) break;
          }
        });
      });
      return;
    }
    // The echo: method and target on the first line, then the listed fields, then the body. A PUT
    // of "hello" to /users/1?a=b begins "PUT /users/1?a=b" and ends "body: hello". Each part ends
    // in a newline, so tests can match whole lines such as "\nX-Scheme: https\n".
    std::string body = std::string(r.methodName()) + " " + std::string(r.target()) + "\n";
    for (const char* name : kEchoed) {
      auto value = c.GetHeader(name);
      // An empty value is left out like a missing field, so the echo does not tell the two apart.
      if (!value.empty()) body += std::string(name) + ": " + std::string(value) + "\n";
    }
    body += "body: " + std::string(c.Body()) + "\n";
    // Clashes with the fixed field of the same name in the configuration. If "upstream" turns up
    // at the client, the proxy has added its own value without replacing this one.
    c.Header("Access-Control-Allow-Origin", "upstream");
    c.String(200, body);
  }

  std::string Config(std::string routes) {
    // The routes go inside the site block and have to bring their own indentation and line ends.
    // The two snippets take effect where a route imports them. Port 0 in the site line gives every
    // server a free port, so several can run in one test.
    return R"(# test
options {
	admin off
	redirect_http off
}
snippet checked {
	forward_auth 127.0.0.1:)" +
           std::to_string(upstream_->Port()) + R"( {
		uri /check
		set X-Real-IP {client_ip}
		set X-Real-Method {method}
		set X-Original-URI {uri}
		set X-Host {host}
		set X-Scheme {scheme}
		copy Remote-User Remote-Groups Remote-Name Remote-Email
	}
}
snippet insecure {
	transport {
		tls_insecure_skip_verify
	}
}
site 127.0.0.1:0 {
	header Access-Control-Allow-Origin "*"
	header Access-Control-Allow-Methods "GET, POST, OPTIONS, PUT, DELETE"
	tls {
		certificate )" +
           (dir_ / "server.crt").string() + R"(
		key )" + (dir_ / "server.key").string() +
           R"(
		protocols tls1.2 tls1.3
		ciphers TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
		client_auth off
	}
)" + routes + "}\n";
  }

  std::string Proxy(const std::string& pattern, bool checked, int port = 0, bool insecure = false) {
    // Port 0 stands for the fixture's upstream; another number points the route at a dead port, a
    // bare acceptor or a second proxy. `checked` puts the forward_auth in front, and `insecure`
    // makes the proxy speak TLS to the upstream without verifying it.
    if (port == 0) port = upstream_->Port();
    return "\troute " + pattern + " {\n" + (checked ? "\t\timport checked\n" : "") + "\t\tproxy 127.0.0.1:" +
           std::to_string(port) +
           " {\n\t\t\tset X-Real-IP {client_ip}\n\t\t\tset X-Real-Method {method}\n\t\t\tset X-Original-URI "
           "{uri}\n\t\t\tset X-Host {host}\n\t\t\tset X-Scheme {scheme}\n" +
           (insecure ? "\t\t\timport insecure\n" : "") + "\t\t}\n\t}\n";
  }

  // The routes most tests use: /open goes straight through, and everything else needs the check.
  // That makes /open the path an unapproved request would like to be taken for.
  std::string Builtin() { return Proxy("/open", false) + Proxy("/*", true); }

  void Start(const std::string& routes, ServerOptions options = {}) {
    // Turns the text into a Config and starts a server on it, with two threads whatever `options`
    // says. A server already in front_ is destroyed by the assignment, and so stopped, unless the
    // test moved it out first.
    auto adapted = Adapt(Config(routes));
    // An ASSERT in a helper returns from the helper alone. The test goes on after a failed Start,
    // with front_ still as it was or not listening.
    ASSERT_TRUE(adapted) << adapted.error();
    options.threads = 2;
    front_ = std::make_unique<Server>(adapted->config, options);
    ASSERT_TRUE(front_->Start());
  }

  std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(front_->Port()) + path; }

  // curl's answer with its head (-i) over HTTP/1.1; extra arguments before
  // the URL ("--http2" among them asks for HTTP/2 instead).
  common::testing::RunResult Curl(const std::string& path, std::vector<std::string> extra = {}) {
    // -i puts the answer's head into the output and -k accepts the self-signed certificate.
    // --http1.1 stands before `extra`, so that a later --http2 overrides it.
    std::vector<std::string> args = {"-sSki", "--http1.1", "--resolve",
                                     "localhost:" + std::to_string(front_->Port()) + ":127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Url(path));
    return RunProgram({.program = "/usr/bin/curl", .args = args});
  }

  common::testing::RunResult SClient(std::vector<std::string> extra) {
    // The "Q" on standard input makes s_client leave after the handshake. The arguments pass
    // through a shell joined by blanks and unquoted, so they must not contain anything the shell
    // would interpret.
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(front_->Port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram({.program = "/bin/sh",
                       .args = {"-c", "echo Q | /usr/bin/openssl " + Join(args) + " 2>&1"}});
  }

  static std::string Join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  }

  // Destruction runs from the bottom up: leftover threads are joined first, then the proxy goes,
  // then the upstream, and after it the record its handlers write to.
  TempDir dir_;
  Seen seen_;
  std::unique_ptr<http::Server> upstream_;
  std::unique_ptr<Server> front_;
  // Guards release_, the flag that every open event stream waits for. It is set once and not taken
  // back, so a stream opened after the release ends at once.
  std::mutex streamMutex_;
  std::condition_variable streamCv_;
  bool release_ = false;
  // Guards threads_ between handlers that add to it and TearDown, which empties it.
  std::mutex threadsMutex_;
  std::vector<std::jthread> threads_;
};

TEST_F(FrontServerTest, OnlyTls12WithTheListedSuitesAndTls13AreSpoken) {
  Start(Builtin());
  // One openssl handshake: its arguments, whether it should succeed, and the suite it should then
  // settle on. The refused TLS 1.2 suites lack the ECDHE key exchange, the GCM or ChaCha20 cipher,
  // or are not in the configured list.
  struct Case {
    std::vector<std::string> args;
    bool accepted;
    std::string cipher;
  } cases[] = {
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true, "ECDHE-RSA-AES128-GCM-SHA256"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true, "ECDHE-RSA-AES256-GCM-SHA384"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true, "ECDHE-RSA-CHACHA20-POLY1305"},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false, ""},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false, ""},
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false, ""},
      {{"-tls1_3"}, true, "TLS_AES_256_GCM_SHA384"},
      {{"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, false, ""},
      {{"-tls1", "-cipher", "ALL:@SECLEVEL=0"}, false, ""},
  };
  // The old versions are tried with SECLEVEL=0, or the openssl client might refuse them by itself
  // and the server would not be tested. The TLS 1.3 case names no suite: the configured list
  // applies to versions up to 1.2, and 1.3 has suites of its own.
  for (const auto& c : cases) {
    auto r = SClient(c.args);
    if (c.accepted) {
      EXPECT_THAT(r.output, HasSubstr("Cipher is " + c.cipher)) << Join(c.args) << "\n" << r.output;
      // s_client prints this when the server asked for no client certificate, which is what
      // "client_auth off" calls for.
      EXPECT_THAT(r.output, HasSubstr("No client certificate CA names sent")) << r.output;
    } else {
      EXPECT_THAT(r.output, Not(HasSubstr("Cipher is ECDHE"))) << Join(c.args) << "\n" << r.output;
      EXPECT_THAT(r.output, Not(HasSubstr("Cipher is TLS_"))) << Join(c.args) << "\n" << r.output;
    }
  }
  EXPECT_EQ(Curl("/open").status, 0);  // and it still serves
}

TEST_F(FrontServerTest, AnOpenRouteIsReachedWithoutACheckAndCarriesTheProxysFields) {
  Start(Builtin());
  auto r = Curl("/open?x=1", {"-H", "X-Real-IP: 6.6.6.6", "-H", "X-Forwarded-For: 6.6.6.6", "-H",
                              "X-Scheme: http", "-H", "X-Host: evil"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(r.output, HasSubstr("GET /open?x=1\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Real-IP: 127.0.0.1\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Forwarded-For: 127.0.0.1\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Real-Method: GET\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Original-URI: /open?x=1\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Host: localhost\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Scheme: https\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("6.6.6.6")));
  // /open has no forward_auth, so the check route is not asked at all, not even with its answer
  // ignored.
  EXPECT_EQ(seen_.checks, 0);
  // The fixed fields replace the upstream's own.
  EXPECT_THAT(r.output, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
  // Looks through the whole answer, not just for the field, because a second
  // Access-Control-Allow-Origin beside the right one would be a mistake too: browsers reject the
  // pair.
  EXPECT_THAT(r.output, Not(HasSubstr("upstream")));
  EXPECT_THAT(r.output, HasSubstr("Access-Control-Allow-Methods: GET, POST, OPTIONS, PUT, DELETE\r\n"));
}

TEST_F(FrontServerTest, AFailedCheckGoesBackUnchangedAndTheRequestNeverReachesTheUpstream) {
  Start(Builtin());
  auto r = Curl("/users", {"-X", "DELETE", "-H", "Authorization: Bearer bad"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 401 Unauthorized"));
  EXPECT_THAT(r.output, HasSubstr("X-Denied-By: check\r\n"));
  EXPECT_THAT(r.output, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
  EXPECT_THAT(r.output, HasSubstr(R"({"error":{"code":401,"message":"unknown token"}})"));
  // Both counts are needed: one check shows that the proxy asked, and no entry for the path shows
  // that it acted on the refusal.
  EXPECT_EQ(seen_.Count("/users"), 0);
  EXPECT_EQ(seen_.checks, 1);
  // A body sent along is not passed on either.
  r = Curl("/users", {"-d", "{\"name\":\"x\"}"});
  // With a body in play the proxy has to read or drop what the client still sends and yet deliver
  // the 401, without opening the way to the upstream.
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 401 Unauthorized"));
  EXPECT_EQ(seen_.Count("/users"), 0);
}

// The server's own answers (a failed check, no route) to HEAD announce their
// body and carry none: over HTTP/1.1 a body would be read as the start of
// the next answer on the connection, over HTTP/2 the client resets a stream
// whose HEAD answer brings DATA.
TEST_F(FrontServerTest, OwnAnswersToHeadCarryNoBody) {
  Start(Builtin());
  // Both protocols take part because the harm differs: stray bytes desynchronise an HTTP/1.1
  // connection, while in HTTP/2 they break one stream.
  for (const char* version : {"--http1.1", "--http2"}) {
    for (const char* path : {"/users", "/other"}) {
      // Twice on one connection: the second answer must parse as one too.
      auto r = RunProgram({.program = "/usr/bin/curl",
                           .args = {"-sSkI", version, "--max-time", "10", "-H", "Authorization: Bearer bad",
                                    "--resolve", "localhost:" + std::to_string(front_->Port()) + ":127.0.0.1",
                                    Url(path), Url(path)}});
      // curl exits with an error when an answer does not parse, a stream is reset or the ten
      // seconds run out, for example because it waits for a body that was announced.
      EXPECT_EQ(r.status, 0) << version << " " << path << ": " << r.output;
      EXPECT_THAT(r.output, Not(HasSubstr("unknown token"))) << version << " " << path;
      EXPECT_THAT(r.output, Not(HasSubstr("Not Found\r\n\r\n404"))) << version << " " << path;
      std::size_t answers = 0;
      // Counts the status lines in the output, moving one character past each find. Two URLs
      // should give exactly two: a body taken for a head, or a lost second answer, would change
      // the number.
      for (std::size_t at = 0; (at = r.output.find(std::string(version) == "--http2" ? "HTTP/2 " : "HTTP/1.1 ", at)) !=
                               std::string::npos;
           ++at) {
        ++answers;
      }
      EXPECT_EQ(answers, 2u) << version << " " << path << ": " << r.output;
    }
  }
  EXPECT_EQ(seen_.Count("/users"), 0);
}

TEST_F(FrontServerTest, ThePassingCheckSeesTheClientFieldsAndItsAnswerFieldsReachTheUpstream) {
  Start(Builtin());
  // The client tries to be "mallory" through the very fields that the check fills in. Remote-User
  // is replaced by the check's value; Remote-Name has no counterpart in the check's answer and has
  // to be dropped all the same.
  auto r = Curl("/users/1?a=b", {"-X", "PUT", "-d", "hello", "-H", "Authorization: Bearer good", "-H",
                                 "Cookie: c=1", "-H", "X-Real-IP: 6.6.6.6", "-H", "X-Real-Method: OPTIONS", "-H",
                                 "Remote-User: mallory", "-H", "Remote-Name: Mallory", "-H",
                                 "Sec-WebSocket-Version: 13"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(r.output, HasSubstr("PUT /users/1?a=b\n"));
  EXPECT_THAT(r.output, HasSubstr("\nRemote-User: alice\n"));
  EXPECT_THAT(r.output, HasSubstr("\nRemote-Groups: admins\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("Mallory")));
  EXPECT_THAT(r.output, Not(HasSubstr("mallory")));
  EXPECT_THAT(r.output, HasSubstr("\nX-Real-Method: PUT\n"));
  EXPECT_THAT(r.output, HasSubstr("body: hello\n"));
  // The rest looks at the same exchange from the check's side: the client's credentials and cookie
  // must be there for it to decide on, next to the proxy's own account of the request.
  std::lock_guard lock(seen_.mutex);
  auto& check = seen_.lastCheck;
  // The check is a GET even for a PUT, and the client's method reaches it in X-Real-Method. The
  // body goes to the upstream alone.
  EXPECT_EQ(check["method"], "GET");
  EXPECT_EQ(check["Authorization"], "Bearer good");
  EXPECT_EQ(check["Cookie"], "c=1");
  EXPECT_EQ(check["Sec-WebSocket-Version"], "13");
  EXPECT_EQ(check["X-Real-IP"], "127.0.0.1");
  EXPECT_EQ(check["X-Forwarded-For"], "127.0.0.1");
  EXPECT_EQ(check["X-Real-Method"], "PUT");
  EXPECT_EQ(check["X-Original-URI"], "/users/1?a=b");
  EXPECT_EQ(check["X-Host"], "localhost");
  EXPECT_EQ(check["X-Scheme"], "https");
  EXPECT_EQ(check.count("X-Auth-Content-Length"), 0u);
}

TEST_F(FrontServerTest, BodiesPassWholeWithLengthOrChunked) {
  Start(Builtin());
  // Large enough that the body cannot pass in one small read, so that the relay loop has to run
  // several times in both directions, as the echo sends it back.
  std::string big(300000, 'x');
  common::testing::WriteFile(dir_ / "big", big);
  auto r = Curl("/open", {"--data-binary", "@" + (dir_ / "big").string()});
  // This line comes from the upstream's echo: a length known from the client is passed on, not
  // turned into chunks.
  EXPECT_THAT(r.output, HasSubstr("Content-Length: 300000\n"));
  EXPECT_THAT(r.output, HasSubstr("body: " + big + "\n"));
  r = Curl("/open", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + (dir_ / "big").string()});
  EXPECT_THAT(r.output, HasSubstr("body: " + big + "\n"));
  // Several requests on one connection, each answered in order.
  r = Curl("/open?1", {Url("/open?2"), Url("/open?3")});
  EXPECT_THAT(r.output, HasSubstr("GET /open?1\n"));
  EXPECT_THAT(r.output, HasSubstr("GET /open?2\n"));
  EXPECT_THAT(r.output, HasSubstr("GET /open?3\n"));
  // Two uploads and three GETs. The query is not part of the recorded path, so all five count as
  // /open.
  EXPECT_EQ(seen_.Count("/open"), 5);
}

TEST_F(FrontServerTest, AnUpstreamThatDoesNotAnswerGivesAGatewayError) {
  // A port that nothing listens on.
  net::io_context io;
  // Lets the kernel pick a free port, notes it and closes the acceptor again. A connect to that
  // port is then refused at once, so the test does not have to sit out a connect timeout.
  net::ip::tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
  int dead = probe.local_endpoint().port();
  probe.close();
  Start(Proxy("/down", false, dead) + Proxy("/*", true));
  auto r = Curl("/down");
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 502 Bad Gateway"));
  EXPECT_THAT(r.output, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
  // A route with a dead upstream must not affect the others: this request still passes both the
  // check and the forwarding.
  EXPECT_EQ(Curl("/x", {"-H", "Authorization: Bearer good"}).output.find("200 OK") != std::string::npos, true);
}

TEST_F(FrontServerTest, NoRouteIsNotFound) {
  // With /only as the sole route, /other matches nothing and the proxy answers by itself. The
  // fixed fields belong on such answers too.
  Start(Proxy("/only", false));
  auto r = Curl("/other");
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 404 Not Found"));
  EXPECT_THAT(r.output, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
}

TEST_F(FrontServerTest, AnEventStreamPassesThroughAsItComes) {
  Start(Builtin());
  // curl runs in the background here, as its output has to be looked at while the answer is still
  // open. -N stops it from holding back what it received.
  common::testing::Process curl({.program = "/usr/bin/curl",
                                 .args = {"-sSkN", "--http1.1", "--resolve",
                                          "localhost:" + std::to_string(front_->Port()) + ":127.0.0.1", "-H",
                                          "Authorization: Bearer good", Url("/stream")}});
  // The first event arrives while the upstream still holds the stream open.
  ASSERT_TRUE(curl.WaitForOutput("data: first")) << curl.Output();
  // The upstream has not written the second event yet, so what curl has shown came through while
  // the answer was unfinished.
  EXPECT_THAT(curl.Output(), Not(HasSubstr("second")));
  {
    std::lock_guard lock(streamMutex_);
    release_ = true;
  }
  streamCv_.notify_all();
  // Status 0 means that curl saw a proper end of the answer; a connection that merely broke off
  // would give an error.
  ASSERT_EQ(curl.Wait(), 0) << curl.Output();
  EXPECT_EQ(curl.Output(), "data: first\n\ndata: second\n\n");
}

TEST_F(FrontServerTest, AnUpgradeBecomesATunnel) {
  Start(Builtin());
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<net::ip::tcp::socket> tls(io, ctx);
  tls.next_layer().connect({net::ip::make_address("127.0.0.1"), front_->Port()});
  tls.handshake(net::ssl::stream_base::client);
  // "early" follows the head in the same write, before any 101 has come. The proxy may read it
  // together with the head, and has to carry those bytes into the tunnel instead of losing them or
  // taking them for another request.
  std::string request =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\nAuthorization: Bearer "
      "good\r\n\r\nearly";
  net::write(tls, net::buffer(request));
  std::string got;
  char data[512];
  boost::system::error_code ec;
  // A read may return any part of the head or the echo, so the loop gathers until the echoed bytes
  // are there. An error before that fails the test with what had come so far.
  while (got.find("early") == std::string::npos) {
    std::size_t n = tls.read_some(net::buffer(data), ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << got;
    got.append(data, n);
  }
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(got, HasSubstr("Upgrade: echo\r\n"));
  EXPECT_THAT(got, HasSubstr("Connection: Upgrade\r\n"));
  // A second exchange after the first shows that the tunnel stays open in both directions and did
  // not just flush what was buffered.
  net::write(tls, net::buffer(std::string("ping")));
  got.clear();
  while (got.size() < 4) {
    std::size_t n = tls.read_some(net::buffer(data), ec);
    ASSERT_FALSE(ec) << ec.message();
    got.append(data, n);
  }
  EXPECT_EQ(got, "ping");
  // Without the check's approval there is no tunnel.
  auto r = Curl("/ws", {"-H", "Connection: Upgrade", "-H", "Upgrade: echo"});
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 401 Unauthorized"));
}

// The upstream knows the server's requests by the proof: whatever a client
// or a route's fields put there, every forwarded request, check and Upgrade
// carries the server's value once.
TEST_F(FrontServerTest, TheProofFieldIsTheServersOwnOnEveryRequestCheckAndUpgrade) {
  ServerOptions options;
  options.proofField = "X-Proof";
  options.proofValue = "s3cret-0123";
  // A route whose own `set` names the proof field. The server's value has to win over the
  // configuration as well as over the client.
  std::string own = "\troute /own {\n\t\tproxy 127.0.0.1:" + std::to_string(upstream_->Port()) +
                    " {\n\t\t\tset X-Proof {client_ip}\n\t\t}\n\t}\n";
  Start(own + Builtin(), options);
  for (auto [path, token] : {std::pair{"/users", "good"}, {"/open", ""}, {"/own", ""}}) {
    // Two attempts at once: a forged value, and the right value under a lower-case name. If the
    // second were kept, the field would arrive twice and the record would read
    // "s3cret-0123|s3cret-0123".
    auto r = Curl(path, {"-H", std::string("Authorization: Bearer ") + token, "-H", "X-Proof: forged", "-H",
                         "x-proof: s3cret-0123"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK")) << path;
  }
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<net::ip::tcp::socket> tls(io, ctx);
  tls.next_layer().connect({net::ip::make_address("127.0.0.1"), front_->Port()});
  tls.handshake(net::ssl::stream_base::client);
  std::string request =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\nX-Proof: forged\r\n"
      "Authorization: Bearer good\r\n\r\n";
  net::write(tls, net::buffer(request));
  std::string got;
  char data[512];
  boost::system::error_code ec;
  // Reading to the end of the head is enough: the 101 comes from the upstream, which has noted the
  // request by then.
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::size_t n = tls.read_some(net::buffer(data), ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << got;
    got.append(data, n);
  }
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 101 Switching Protocols\r\n"));
  std::lock_guard lock(seen_.mutex);
  // The checked paths appear as a pair, the check before the request it allowed; /open and /own
  // have none. Comparing the whole list also catches a request too many.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/check", "s3cret-0123"}, {"/users", "s3cret-0123"}, {"/open", "s3cret-0123"},
      {"/own", "s3cret-0123"},   {"/check", "s3cret-0123"}, {"/ws", "s3cret-0123"}};
  EXPECT_EQ(seen_.proofs, want);
}

TEST_F(FrontServerTest, StartFailsOnAProofThatCannotBeAField) {
  auto adapted = Adapt(Config(Builtin()));
  ASSERT_TRUE(adapted) << adapted.error();
  // A blank and a colon cannot stand in a field name; a name needs a value; a line break would
  // smuggle in a second field, and a blank in the value is refused too. An empty name turns the
  // feature off, so the value beside it does not matter and the server starts.
  const std::pair<std::string, std::string> cases[] = {
      {"X Proof", "value"}, {"X:Proof", "value"}, {"X-Proof", ""}, {"X-Proof", "a\r\nX-Real-IP: 192.0.2.1"},
      {"X-Proof", "a b"},   {"", "value"},
  };
  for (const auto& [field, value] : cases) {
    ServerOptions options;
    options.threads = 1;
    options.proofField = field;
    options.proofValue = value;
    // Built directly, because the fixture's Start asserts success and fixes the number of threads.
    Server server(adapted->config, options);
    auto started = server.Start();
    if (field.empty()) {
      EXPECT_TRUE(started) << started.error();
    } else {
      ASSERT_FALSE(started) << field << ": " << value;
      EXPECT_EQ(started.error(), "invalid proof field");
    }
    server.Stop();
  }
}

TEST_F(FrontServerTest, StaticFilesStayInsideTheirDirectory) {
  fs::create_directories(dir_ / "ui" / "sub");
  common::testing::WriteFile(dir_ / "ui" / "index.html", "<p>home</p>");
  common::testing::WriteFile(dir_ / "ui" / "sub" / "app.js", "go()");
  common::testing::WriteFile(dir_ / "secret.txt", "secret");
  // A link inside the root to a file outside it. The path looks harmless, so checking the text of
  // the path would not be enough to keep secret.txt in.
  fs::create_symlink(dir_ / "secret.txt", dir_ / "ui" / "link.txt");
  Start("\tfiles /ui/* {\n\t\tstrip_prefix /ui\n\t\troot " + (dir_ / "ui").string() + "\n\t}\n" + Builtin());
  auto r = Curl("/ui/index.html");
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(r.output, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(r.output, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
  EXPECT_THAT(r.output, HasSubstr("\r\n\r\n<p>home</p>"));
  // A directory is answered with its index.html.
  EXPECT_THAT(Curl("/ui/").output, HasSubstr("<p>home</p>"));
  EXPECT_THAT(Curl("/ui/sub/app.js").output, HasSubstr("\r\n\r\ngo()"));
  // --path-as-is keeps curl from resolving the dot segments itself; without it the server would
  // get a tidy path and the case would test nothing.
  for (std::string path : {"/ui/../secret.txt", "/ui/%2e%2e/secret.txt", "/ui/link.txt", "/ui/missing"}) {
    r = Curl(path, {"--path-as-is"});
    EXPECT_THAT(r.output, Not(HasSubstr("secret\n")));
    EXPECT_THAT(r.output, Not(HasSubstr("\r\n\r\nsecret"))) << path;
  }
  // The link is treated as if nothing were there.
  EXPECT_THAT(Curl("/ui/link.txt").output, HasSubstr("404 Not Found"));
  EXPECT_THAT(Curl("/ui/index.html", {"-X", "POST"}).output, HasSubstr("405 Method Not Allowed"));
  // /ui/../secret.txt resolves to /secret.txt, which the checked route
  // takes, while read as it came it is under /ui: refused either way.
  EXPECT_THAT(Curl("/ui/../secret.txt", {"--path-as-is"}).output, HasSubstr("400 Bad Request"));
}

TEST_F(FrontServerTest, AnUpstreamSpeakingTlsIsReachedWithoutCheckingItsCertificate) {
  Start(Builtin());
  // Moved out so that the second Start does not destroy it. The first proxy now plays the TLS
  // upstream for the second, and its self-signed certificate is one that verification would
  // reject.
  auto inner = std::move(front_);
  int innerPort = inner->Port();
  Start(Proxy("/*", false, innerPort, true));
  auto r = Curl("/open?via=outer");
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(r.output, HasSubstr("GET /open?via=outer\n"));
  // TearDown knows only the proxy in front_, so this one is ended here, before the upstream behind
  // both of them goes.
  inner->Stop();
}

TEST_F(FrontServerTest, APathThatOnlyCleaningMakesAnOpenRouteIsRefused) {
  Start(Builtin());
  // The upstream gets the target as the client sent it: a path that the
  // route table reads as /open only after decoding and resolving dot
  // segments is something else to the upstream (here /users/../open),
  // and must not pass without the check that /users would get.
  struct Case {
    std::string path;
    std::string status;  // the first line of the answer, over HTTP/1.1
  } cases[] = {
      {"/users/..%2fopen", "HTTP/1.1 400 Bad Request"},
      {"/users/%2e%2e/open", "HTTP/1.1 400 Bad Request"},
      {"/users/../open", "HTTP/1.1 400 Bad Request"},
      {"//open", "HTTP/1.1 400 Bad Request"},
      {"/./open", "HTTP/1.1 400 Bad Request"},
      {"/%6fpen", "HTTP/1.1 400 Bad Request"},
      // Read the same both ways: served as before.
      {"/open", "HTTP/1.1 200 OK"},
      {"/open?to=/../users", "HTTP/1.1 200 OK"},
      {"/users/a%2fb", "HTTP/1.1 401 Unauthorized"},
      {"/users/../secret", "HTTP/1.1 401 Unauthorized"},
  };
  // Each path goes through both protocols, as the refusal must not depend on how the request was
  // carried. --path-as-is delivers it to the server unchanged.
  for (const auto& c : cases) {
    for (const char* protocol : {"--http1.1", "--http2"}) {
      auto r = Curl(c.path, {protocol, "--path-as-is"});
      std::string first = r.output.substr(0, r.output.find("\r\n"));
      std::string want = c.status;
      // HTTP/2 has no reason phrase and curl prints a blank after the code: from "HTTP/1.1 400 Bad
      // Request" the three characters at offset 9 give "HTTP/2 400 ".
      if (std::string_view(protocol) == "--http2") want = "HTTP/2 " + want.substr(9, 3) + " ";
      EXPECT_EQ(first, want) << c.path << " " << protocol;
    }
  }
  std::lock_guard lock(seen_.mutex);
  for (const auto& path : seen_.paths) EXPECT_EQ(path.find(".."), std::string::npos) << path;
  // The two cases that expect 200 are sent over two protocols, which makes four; one more would
  // mean that a refused spelling got through.
  EXPECT_EQ(std::count(seen_.paths.begin(), seen_.paths.end(), "/open"), 4);
}

TEST_F(FrontServerTest, BadInputIsRefusedAndTheServerGoesOn) {
  // The short times let the stalled clients below be dropped in under a second instead of after
  // the defaults of 10 and 30 seconds.
  Start(Builtin(), ServerOptions{.headerLimit = 8192, .handshakeTimeout = 300ms, .readTimeout = 300ms});
  // An oversized header.
  auto r = Curl("/open", {"-H", "X-Big: " + std::string(10000, 'a')});
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 431 Request Header Fields Too Large"));
  // Garbage instead of a TLS hello, and a connection that never says anything.
  net::io_context io;
  // Two ways to fail before TLS is up: one client speaks plain HTTP to the TLS port, the other
  // says nothing and is ended by the handshake timeout.
  net::ip::tcp::socket garbage(io), silent(io);
  garbage.connect({net::ip::make_address("127.0.0.1"), front_->Port()});
  silent.connect({net::ip::make_address("127.0.0.1"), front_->Port()});
  net::write(garbage, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  char data[64];
  boost::system::error_code ec;
  while (!ec) garbage.read_some(net::buffer(data), ec);
  // Either is a close as seen from here: a socket closed with unread bytes left in it answers with
  // a reset instead of an orderly end.
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  ec = {};
  while (!ec) silent.read_some(net::buffer(data), ec);  // ends once the handshake time is up
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  // A client that stops in the middle of its header.
  net::ssl::context ctx(net::ssl::context::tls_client);
  net::ssl::stream<net::ip::tcp::socket> slow(io, ctx);
  slow.next_layer().connect({net::ip::make_address("127.0.0.1"), front_->Port()});
  slow.handshake(net::ssl::stream_base::client);
  // The empty line that would end the head is missing, so the server waits for more until the read
  // timeout.
  net::write(slow, net::buffer(std::string("GET /open HTTP/1.1\r\nHost: x\r\n")));
  ec = {};
  while (!ec) slow.read_some(net::buffer(data), ec);
  EXPECT_TRUE(ec) << "the server closes a client that stalls";
  // A malformed request head.
  r = RunProgram({.program = "/bin/sh",
                  .args = {"-c", "printf 'GET /open HTTP/1.1\\r\\nBad Header\\r\\n\\r\\n' | /usr/bin/openssl s_client "
                                 "-quiet -connect 127.0.0.1:" +
                                     std::to_string(front_->Port()) + " 2>/dev/null"}});
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 400 Bad Request"));
  // Still serving.
  r = Curl("/open");
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK"));
}

TEST_F(FrontServerTest, ConnectionsBeyondTheLimitAreClosed) {
  Start(Builtin(), ServerOptions{.maxConnections = 1});
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  net::ssl::stream<net::ip::tcp::socket> first(io, ctx);
  first.next_layer().connect({net::ip::make_address("127.0.0.1"), front_->Port()});
  // After the handshake the server has surely accepted and counted this connection, so the one
  // allowed place is taken when curl comes.
  first.handshake(net::ssl::stream_base::client);
  auto r = Curl("/open");
  EXPECT_THAT(r.output, Not(HasSubstr("200 OK")));
  first.lowest_layer().close();
  // Once the first is gone a new one is served (the count drops as the server notices).
  bool served = false;
  // The server learns of the close in its own time, so the request is repeated, with up to 50
  // pauses of 100 ms, instead of trusting one fixed delay.
  for (int i = 0; i < 50 && !served; ++i) {
    served = Curl("/open").output.find("200 OK") != std::string::npos;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(FrontServerTest, OneAddressCannotTakeTheServerFromOthers) {
  Start(Builtin());
  net::io_context io;
  // A flood of bare connections from one address, held open.
  std::vector<net::ip::tcp::socket> flood;
  // Connected one after the other, so the server accepts them in this order: with the default
  // share of 256, those from index 256 on are the ones over it.
  for (int i = 0; i < 300; ++i) flood.push_back(Connect(io, "127.0.0.2", front_->Port()));
  // Those over the address's share are closed at once; the others wait for
  // their handshake.
  int closed = 0;
  // The 44 connections from 256 to 299 should close promptly; the two seconds are leeway for a
  // busy machine.
  for (std::size_t i = 256; i < flood.size(); ++i) closed += ClosedWithin(flood[i], 2000ms) ? 1 : 0;
  EXPECT_EQ(closed, 300 - 256);
  // The first 256 are looked at without waiting. They are well inside the ten seconds of the
  // handshake timeout, so none may have closed and the count stays at 44.
  for (std::size_t i = 0; i < 256; ++i) closed += ClosedWithin(flood[i], 0ms) ? 1 : 0;
  EXPECT_EQ(closed, 300 - 256);
  // Another address is served meanwhile; the flooding one is not.
  auto r = Curl("/open");
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK"));
  r = Curl("/open", {"--interface", "127.0.0.2"});
  EXPECT_THAT(r.output, Not(HasSubstr("200 OK")));
  // Once its connections are gone, that address is served again.
  flood.clear();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = Curl("/open", {"--interface", "127.0.0.2"}).output.find("200 OK") != std::string::npos;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(FrontServerTest, ARequestBodyBelowTheMinimumPaceEndsWith408) {
  Start(Builtin(), ServerOptions{.readTimeout = 3s, .bodyMinBytes = 1000, .bodyRateWindow = 1s});
  // Against the required 1000 bytes a second, the first two clients bring about 50 and 500, and
  // the third stops after its first piece. The last brings about 5000 and takes some four seconds,
  // longer than the read timeout: a steady upload must not be cut off for its total length.
  struct Case {
    const char* name;
    std::size_t piece;  // bytes sent at a time
    std::chrono::milliseconds every;
    std::size_t total;  // what is sent; the head announces 20000 bytes
    bool answered;      // 200 with the whole body, else 408
  } cases[] = {
      {"a byte at a time", 1, 20ms, 20000, false},
      {"trickling below the pace", 50, 100ms, 20000, false},
      {"stopping halfway", 10000, 10ms, 10000, false},
      {"slow but above the pace", 500, 100ms, 20000, true},
  };
  for (const auto& c : cases) {
    net::io_context io;
    net::ssl::context ctx(net::ssl::context::tls_client);
    // TLS 1.2: no session tickets after the handshake, so that the client
    // reads only when the answer is there.
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    net::ssl::stream<net::ip::tcp::socket> tls(io, ctx);
    tls.next_layer().connect({net::ip::make_address("127.0.0.1"), front_->Port()});
    tls.handshake(net::ssl::stream_base::client);
    // The head promises 20000 bytes in every case, so a client that sends fewer leaves the server
    // waiting for the rest.
    net::write(tls, net::buffer(std::string("POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n")));
    // The body goes out piece by piece until the server answers (the
    // answer comes only once the body ends, or when the server gives up).
    std::string got;
    std::vector<char> data(64 * 1024);
    boost::system::error_code ec;
    std::size_t sent = 0;
    auto started = std::chrono::steady_clock::now();
    // poll serves as the pause between pieces and as the lookout for an early answer: it returns 0
    // after `every`, and more once the server has written or closed, which ends the sending.
    while (!ec && sent < c.total) {
      std::size_t n = std::min(c.piece, c.total - sent);
      net::write(tls, net::buffer(std::string(n, 'b')), ec);
      sent += n;
      pollfd p{tls.next_layer().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(c.every.count())) > 0) break;
    }
    // Then the answer, to its end (the server closes) or whole.
    const std::string whole = "body: " + std::string(20000, 'b') + "\n";
    ec = {};
    // Two ways out: the echo is complete, on a connection that may stay open, or the server
    // closed, which is how a 408 ends.
    while (!ec && got.find(whole) == std::string::npos) {
      std::size_t n = tls.read_some(net::buffer(data), ec);
      got.append(data.data(), n);
    }
    auto took = std::chrono::steady_clock::now() - started;
    if (c.answered) {
      // Matching in the first bytes alone keeps a failure message from printing the whole
      // 20000-byte echo.
      EXPECT_THAT(got.substr(0, 200), HasSubstr("HTTP/1.1 200 OK")) << c.name << " after " << sent << " bytes";
      EXPECT_NE(got.find(whole), std::string::npos) << c.name;
    } else {
      EXPECT_THAT(got.substr(0, 300), HasSubstr("HTTP/1.1 408 Request Timeout\r\n")) << c.name;
      EXPECT_THAT(got, HasSubstr("Connection: close\r\n")) << c.name;
      EXPECT_TRUE(ec) << c.name << ": the connection ends";
      EXPECT_LT(took, 5s) << c.name;
      EXPECT_LT(sent, c.total + 1) << c.name;
    }
  }
}

TEST_F(FrontServerTest, AConnectionOpensItsUpstreamOnlyForARequest) {
  net::io_context io;
  // A bare acceptor takes the upstream's place, since what counts here is connections, not
  // requests. Non-blocking, it lets the helper below accept until nothing is left.
  net::ip::tcp::acceptor upstream(io, {net::ip::make_address("127.0.0.1"), 0});
  upstream.non_blocking(true);
  Start(Proxy("/*", false, upstream.local_endpoint().port()));
  std::vector<net::ip::tcp::socket> bare;
  // Three stages short of a request: bare TCP, a finished handshake, and half a head. An upstream
  // connection for any of them would let idle clients use up the upstream's resources.
  for (int i = 0; i < 20; ++i) bare.push_back(Connect(io, "127.0.0.1", front_->Port()));
  net::ssl::context ctx(net::ssl::context::tls_client);
  std::vector<std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<net::ssl::stream<net::ip::tcp::socket>>(io, ctx));
    idle.back()->next_layer().connect({net::ip::make_address("127.0.0.1"), front_->Port()});
    idle.back()->handshake(net::ssl::stream_base::client);
  }
  // Half a head is no request either.
  net::write(*idle[0], net::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n")));
  // Waits up to `wait` for a first connection, then takes whatever is queued until accept reports
  // that it would block, and returns the number. The accepted sockets close at once.
  auto accepted = [&](std::chrono::milliseconds wait) {
    pollfd p{upstream.native_handle(), POLLIN, 0};
    int count = 0;
    ::poll(&p, 1, static_cast<int>(wait.count()));
    for (;;) {
      boost::system::error_code ec;
      net::ip::tcp::socket s(io);
      upstream.accept(s, ec);
      if (ec) break;
      ++count;
    }
    return count;
  };
  // An absence can only be shown by waiting; half a second is long compared with a connect on
  // loopback.
  EXPECT_EQ(accepted(500ms), 0);
  net::write(*idle[1], net::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The completed head on one of the idle connections brings exactly one upstream connection; the
  // others still cause none.
  EXPECT_EQ(accepted(5000ms), 1);
}

TEST_F(FrontServerTest, AFoldedHeaderLineIsRefused) {
  Start(Builtin());
  // A line that begins with a blank or a tab continues the one before it in old HTTP. Readers
  // differ on that, so the proxy and an upstream could see different fields. The doubled backslash
  // leaves the tab for the shell's printf to produce.
  for (std::string fold : {" b", "\\tb"}) {
    auto r = RunProgram(
        {.program = "/bin/sh",
         .args = {"-c", "printf 'GET /open HTTP/1.1\\r\\nHost: x\\r\\nX-A: a\\r\\n" + fold +
                            "\\r\\n\\r\\n' | /usr/bin/openssl s_client -quiet -connect 127.0.0.1:" +
                            std::to_string(front_->Port()) + " 2>/dev/null"}});
    EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 400 Bad Request\r\n")) << fold;
    // Closing goes with the refusal, as the place where a next request would begin cannot be
    // relied on.
    EXPECT_THAT(r.output, HasSubstr("Connection: close\r\n")) << fold;
  }
  EXPECT_EQ(seen_.Count("/open"), 0);
  // The same head unfolded passes.
  auto r = Curl("/open", {"-H", "X-A: a b"});
  EXPECT_THAT(r.output, HasSubstr("HTTP/1.1 200 OK"));
}

TEST_F(FrontServerTest, AFloodCostsLittleMemoryAndItComesBack) {
  Start(Builtin());
  // One request before measuring, so that what is allocated on first use falls before the baseline
  // and is not charged to the flood.
  ASSERT_THAT(Curl("/open").output, HasSubstr("200 OK"));
  const long rssBefore = RssKiB();
  const std::size_t before = LiveHeap();
  net::io_context io;
  // Bare connections, from several addresses so that all are held: no TLS
  // state is made for a client that says nothing.
  std::vector<net::ip::tcp::socket> bare;
  for (int i = 0; i < 2000; ++i) bare.push_back(Connect(io, "127.0.0." + std::to_string(10 + i / 200), front_->Port()));
  std::this_thread::sleep_for(500ms);
  const std::size_t withBare = LiveHeap();
  // Divides the growth by the number of connections. The client's own socket objects are in it as
  // well, since both ends allocate from the same heap.
  EXPECT_LT((withBare - before) / bare.size(), 8u * 1024) << "bytes per bare connection";
  {
    // Connections that finish the handshake and stop within a head.
    net::ssl::context ctx(net::ssl::context::tls_client);
    std::vector<std::unique_ptr<net::ssl::stream<net::ip::tcp::socket>>> stalled;
    // Three more addresses with 200 each. These do have TLS state and about 6000 bytes of an
    // unfinished head in the server's buffers, so each of them costs more than a bare one.
    for (int i = 0; i < 600; ++i) {
      auto tls = std::make_unique<net::ssl::stream<net::ip::tcp::socket>>(io, ctx);
      tls->next_layer() = Connect(io, "127.0.0." + std::to_string(30 + i / 200), front_->Port());
      tls->handshake(net::ssl::stream_base::client);
      net::write(*tls, net::buffer("GET /open HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(6000, 'p')));
      stalled.push_back(std::move(tls));
    }
    // The bare ones close here and the stalled ones at the end of this block, so by the
    // measurement below both floods are gone.
    bare.clear();
  }
  // As the server notices the closes, what the connections held is freed.
  std::size_t after = LiveHeap();
  // Polls for at most about ten seconds, as the server frees a connection when it notices the
  // close. The 16 MiB of leeway are for caches and pools that may stay.
  for (int i = 0; i < 100 && after > before + 16 * 1024 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    after = LiveHeap();
  }
  EXPECT_LT(after, before + 16 * 1024 * 1024) << "bytes kept after the flood";
#if !defined(__SANITIZE_ADDRESS__)
  // And the allocator gives the pages back (the sanitizer's allocator keeps
  // freed memory on purpose, so this holds for the real one only).
  EXPECT_LT(RssKiB() - rssBefore, 64 * 1024) << "KiB resident after the flood";
#else
  (void)rssBefore;
#endif
  EXPECT_THAT(Curl("/open").output, HasSubstr("200 OK"));
}

TEST_F(FrontServerTest, StartFailsOnABadKey) {
  common::testing::WriteFile(dir_ / "other.key", "not a key");
  auto text = Config(Builtin());
  // Swaps the key's path in the finished text, which leaves the certificate valid: the failure can
  // then only come from the key.
  auto at = text.find((dir_ / "server.key").string());
  text.replace(at, (dir_ / "server.key").string().size(), (dir_ / "other.key").string());
  auto adapted = Adapt(text);
  // Adapting succeeds, so the content of the key file is first looked at by Start, which has to
  // report it.
  ASSERT_TRUE(adapted);
  Server server(adapted->config);
  auto started = server.Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("loading the key " + (dir_ / "other.key").string()));
}

TEST_F(FrontServerTest, Http2ServesTheSameRoutesChecksAndAnswers) {
  Start(Builtin());
  auto r = Curl("/open?x=1", {"--http2", "-H", "X-Real-IP: 6.6.6.6", "-H", "X-Host: evil"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The blank before the line end is where HTTP/1.1 has its reason phrase.
  EXPECT_THAT(r.output, HasSubstr("HTTP/2 200 \r\n"));
  EXPECT_THAT(r.output, HasSubstr("GET /open?x=1\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Real-IP: 127.0.0.1\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Host: localhost\n"));
  EXPECT_THAT(r.output, HasSubstr("\nX-Scheme: https\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("6.6.6.6")));
  // Field names are in lower case in HTTP/2, whatever the configuration wrote.
  EXPECT_THAT(r.output, HasSubstr("\r\naccess-control-allow-origin: *\r\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("upstream")));
  // HTTP/2 frames its own messages: no field of HTTP/1.1's connection
  // reaches it, whatever the upstream sent (here, through the routes that
  // answer chunked and with fields of its hop).
  auto direct = RunProgram({.program = "/usr/bin/curl",
                            .args = {"-sSi", "http://127.0.0.1:" + std::to_string(upstream_->Port()) + "/hop"}});
  // Asks the upstream directly first. If it did not send these fields, the checks below would pass
  // without the proxy having removed anything.
  ASSERT_THAT(direct.output, HasSubstr("\r\nUpgrade: h2c\r\n"));
  ASSERT_THAT(direct.output, HasSubstr("\r\nKeep-Alive: timeout=5\r\n"));
  for (const char* path : {"/open", "/hop"}) {
    auto answer = Curl(path, {"--http2", "-H", "Authorization: Bearer good"});
    // Cuts off the body, because the echo lists request fields such as Content-Length by name and
    // could be mistaken for the answer's head.
    std::string head = answer.output.substr(0, answer.output.find("\r\n\r\n"));
    EXPECT_THAT(head, HasSubstr("HTTP/2 200 \r\n")) << path;
    // The first four belong to a single HTTP/1.1 connection and are forbidden in HTTP/2. alt-svc
    // is looked for as well because HTTP/3 is off by default and nothing should advertise it.
    for (const char* field : {"connection:", "keep-alive:", "transfer-encoding:", "upgrade:", "alt-svc:"}) {
      EXPECT_THAT(head, Not(HasSubstr(field))) << path;
    }
  }

  r = Curl("/users", {"--http2", "-X", "DELETE", "-H", "Authorization: Bearer bad"});
  EXPECT_THAT(r.output, HasSubstr("HTTP/2 401 \r\n"));
  EXPECT_THAT(r.output, HasSubstr("\r\nx-denied-by: check\r\n"));
  EXPECT_THAT(r.output, HasSubstr(R"({"error":{"code":401,"message":"unknown token"}})"));
  EXPECT_EQ(seen_.Count("/users"), 0);

  r = Curl("/users/1?a=b", {"--http2", "-X", "PUT", "-d", "hello", "-H", "Authorization: Bearer good", "-H",
                            "Remote-User: mallory"});
  EXPECT_THAT(r.output, HasSubstr("HTTP/2 200 \r\n"));
  EXPECT_THAT(r.output, HasSubstr("PUT /users/1?a=b\n"));
  EXPECT_THAT(r.output, HasSubstr("\nRemote-User: alice\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("mallory")));
  EXPECT_THAT(r.output, HasSubstr("body: hello\n"));
  {
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.lastCheck["Authorization"], "Bearer good");
    EXPECT_EQ(seen_.lastCheck["X-Real-Method"], "PUT");
  }

  // A path with a bad escape is refused as over HTTP/1.1.
  r = Curl("/open%zz", {"--http2"});
  // "%zz" does not decode, so the request has no path to match a route with and is refused before
  // any check.
  EXPECT_THAT(r.output, HasSubstr("HTTP/2 400 \r\n"));
}

TEST_F(FrontServerTest, Http2BodiesPassWholeThroughTheFlowControlWindows) {
  Start(Builtin());
  // Larger than a stream's window and than the connection's: the server
  // opens them as the upstream takes the body.
  for (std::size_t size : {300000u, 3u << 20}) {
    std::string big(size, 'x');
    // Puts a changing letter at every thousandth byte: 'a' at 0, 'b' at 1000, and round again
    // after 26. In a body of nothing but 'x', swapped or doubled pieces would go unnoticed.
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i / 1000 % 26);
    common::testing::WriteFile(dir_ / "big", big);
    auto r = Curl("/open", {"--http2", "--data-binary", "@" + (dir_ / "big").string()});
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 2000);
    EXPECT_THAT(r.output, HasSubstr("HTTP/2 200 \r\n"));
    EXPECT_THAT(r.output, HasSubstr("Content-Length: " + std::to_string(size) + "\n"));
    // find instead of a matcher, which on failure would print megabytes of text.
    EXPECT_NE(r.output.find("body: " + big + "\n"), std::string::npos) << size;
  }
  // A body of unknown length goes upstream chunked.
  auto r = RunProgram({.program = "/bin/sh",
                       .args = {"-c", "printf 'streamed body' | /usr/bin/curl -sSki --http2 --resolve localhost:" +
                                          std::to_string(front_->Port()) + ":127.0.0.1 -T - " + Url("/open")}});
  EXPECT_THAT(r.output, HasSubstr("HTTP/2 200 \r\n"));
  // curl uploads standard input as a PUT and cannot know its length beforehand, so no content
  // length goes with it.
  EXPECT_THAT(r.output, HasSubstr("PUT /open\n"));
  EXPECT_THAT(r.output, HasSubstr("body: streamed body\n"));
}

TEST_F(FrontServerTest, AnEventStreamPassesThroughHttp2AsItComes) {
  Start(Builtin());
  common::testing::Process curl({.program = "/usr/bin/curl",
                                 .args = {"-sSkN", "--http2", "--resolve",
                                          "localhost:" + std::to_string(front_->Port()) + ":127.0.0.1", "-H",
                                          "Authorization: Bearer good", Url("/stream")}});
  // The same proof as over HTTP/1.1: the first event shows while the upstream still holds back the
  // second, so DATA frames go out as the bytes come.
  ASSERT_TRUE(curl.WaitForOutput("data: first")) << curl.Output();
  EXPECT_THAT(curl.Output(), Not(HasSubstr("second")));
  {
    std::lock_guard lock(streamMutex_);
    release_ = true;
  }
  streamCv_.notify_all();
  ASSERT_EQ(curl.Wait(), 0) << curl.Output();
  EXPECT_EQ(curl.Output(), "data: first\n\ndata: second\n\n");
}

TEST_F(FrontServerTest, AnswersOverTcpPointAtHttp3OnlyWhenItIsOn) {
  for (bool http3 : {false, true}) {
    // Ends the server of the previous round. The next one listens on a port of its own, so the
    // expected field is composed anew after each Start.
    if (front_) front_->Stop();
    Start(Builtin(), ServerOptions{.http3 = http3});
    std::string field = "h3=\":" + std::to_string(front_->Port()) + "\"; ma=86400\r\n";
    auto one = Curl("/open");
    auto two = Curl("/open", {"--http2"});
    auto refused = Curl("/users", {"--http2"});
    // Compares presence with the option, which covers both rounds in one line: the field has to be
    // there when HTTP/3 is on and absent when it is off.
    EXPECT_EQ(one.output.find("\r\nAlt-Svc: " + field) != std::string::npos, http3) << one.output;
    EXPECT_EQ(two.output.find("\r\nalt-svc: " + field) != std::string::npos, http3) << two.output;
    // A refusal by the check carries it too, so a client learns of HTTP/3 even before it is let
    // in.
    EXPECT_EQ(refused.output.find("\r\nalt-svc: " + field) != std::string::npos, http3) << refused.output;
  }
}

TEST_F(FrontServerTest, AnHttp2HeaderListOverTheLimitIsRefused) {
  Start(Builtin(), ServerOptions{.headerLimit = 8192});
  auto r = Curl("/open", {"--http2", "-H", "X-Big: " + std::string(9000, 'a')});
  EXPECT_THAT(r.output, HasSubstr("HTTP/2 431 \r\n"));
  // Many small fields count as HTTP/2 counts them, with their overhead.
  std::vector<std::string> many = {"--http2"};
  // HTTP/2 adds 32 bytes to each field when it measures a list. Names and values here make some
  // 2000 bytes, well below 8192, but with 300 times 32 on top the list comes to about 11600.
  for (int i = 0; i < 300; ++i) many.insert(many.end(), {"-H", "X-F" + std::to_string(i) + ": v"});
  r = Curl("/open", many);
  EXPECT_THAT(r.output, HasSubstr("HTTP/2 431 \r\n"));
  EXPECT_EQ(seen_.Count("/open"), 0);
  // The limit applies to the single request; an ordinary one is still served.
  EXPECT_THAT(Curl("/open", {"--http2"}).output, HasSubstr("HTTP/2 200 \r\n"));
}

TEST_F(FrontServerTest, Http2StreamsBeyondTheLimitAreRefused) {
  Start(Builtin(), ServerOptions{.maxConcurrentStreams = 4});
  RawH2 client(front_->Port());
  std::string frames;
  // Six event streams, which the upstream holds open.
  for (std::uint32_t id = 1; id <= 11; id += 2) {
    // Both flags make a complete GET in one frame. The client numbers its streams 1, 3, 5 and so
    // on, as HTTP/2 gives it the odd ones.
    frames += RawH2::Encode(RawH2::kHeaders, RawH2::kEndStream | RawH2::kEndHeaders, id,
                            RawH2::Get("/stream", {{"authorization", "Bearer good"}}));
  }
  client.Send(frames);
  // Done when six HEADERS or RST_STREAM frames have come: an opened stream answers with HEADERS
  // while its body stays open, a refused one with a reset.
  auto got = client.ReadUntil(10s, [](const RawH2::Read& r) {
    return r.Count(RawH2::kHeaders) + r.Count(RawH2::kRst) >= 6;
  });
  ASSERT_FALSE(got.ended);
  // The server says its limit first.
  ASSERT_FALSE(got.frames.empty());
  EXPECT_EQ(got.frames[0].type, RawH2::kSettings);
  // One SETTINGS entry is two bytes of identifier and four of value: 3 is the limit on concurrent
  // streams, here set to 4. The length is given explicitly, since the text contains zero bytes.
  EXPECT_NE(got.frames[0].payload.find(std::string("\0\x03\0\0\0\x04", 6)), std::string::npos);
  std::set<std::uint32_t> answered, refused;
  for (const auto& f : got.frames) {
    if (f.type == RawH2::kHeaders) answered.insert(f.stream);
    if (f.type == RawH2::kRst) refused.insert(f.stream);
  }
  // The first four streams fill the limit and the event streams do not end, so the last two find
  // no room. The connection itself goes on.
  EXPECT_EQ(answered, (std::set<std::uint32_t>{1, 3, 5, 7}));
  EXPECT_EQ(refused, (std::set<std::uint32_t>{9, 11}));
  EXPECT_EQ(seen_.Count("/stream"), 4);
}

TEST_F(FrontServerTest, Http2FloodsEndTheirConnectionWhileOthersAreServed) {
  Start(Builtin());
  // A PING carries exactly eight bytes; any other size would be an error in itself and hide what
  // the test is after.
  const std::string ping = RawH2::Encode(RawH2::kPing, 0, 0, std::string(8, 'p'));
  auto repeat = [](const std::string& frame, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += frame;
    return out;
  };
  std::string resets;
  // A thousand streams with odd numbers, each opened and cancelled at once with code 8, CANCEL.
  // Since every stream is over right away, the limit on concurrent streams does not stop this.
  for (std::uint32_t id = 1; id < 2 * 1000; id += 2) {
    resets += RawH2::Encode(RawH2::kHeaders, RawH2::kEndStream | RawH2::kEndHeaders, id, RawH2::Get("/open"));
    resets += RawH2::Encode(RawH2::kRst, 0, id, std::string("\0\0\0\x08", 4));
  }
  // Without END_STREAM, so that the empty DATA frames after it are allowed one by one and only
  // their number is out of line.
  const std::string post = RawH2::Encode(RawH2::kHeaders, RawH2::kEndHeaders, 1,
                                         RawH2::Block({{":method", "POST"}, {":scheme", "https"},
                                                       {":authority", "localhost"}, {":path", "/open"}}));
  // Flags of 0 leave the header block open, so CONTINUATION frames may follow; none of those in
  // the case ends it.
  const std::string opened = RawH2::Encode(RawH2::kHeaders, 0, 1, RawH2::Get("/open"));
  // The first case is the counter-check: ten pings are ordinary use and must not be punished. In
  // the others the frames are individually harmless and no whole request comes of them.
  struct Case {
    const char* what;
    std::string frames;
    bool refused;
  } cases[] = {
      {"a few pings", repeat(ping, 10), false},
      {"PING", repeat(ping, 5000), true},
      {"SETTINGS", repeat(RawH2::Encode(RawH2::kSettings, 0, 0, ""), 5000), true},
      {"PRIORITY", repeat(RawH2::Encode(RawH2::kPriority, 0, 3, std::string("\0\0\0\0\x10", 5)), 5000), true},
      {"empty DATA", post + repeat(RawH2::Encode(RawH2::kData, 0, 1, ""), 5000), true},
      {"unknown frame types", repeat(RawH2::Encode(0x21, 0, 0, "x"), 5000), true},
      {"rapid reset", resets, true},
      {"CONTINUATION",
       opened + repeat(RawH2::Encode(RawH2::kContinuation, 0, 1, RawH2::Block({{"x-a", "b"}})), 5000), true},
  };
  for (const auto& c : cases) {
    RawH2 flood(front_->Port());
    flood.Send(c.frames);
    // Another client is served while the server works through the flood.
    auto other = Curl("/open", {"--http2"});
    EXPECT_THAT(other.output, HasSubstr("HTTP/2 200 \r\n")) << c.what;
    // Waits for the end when one is expected. For the harmless case a second is spent making sure
    // that none comes, while the answers to the pings are gathered.
    auto got = flood.ReadUntil(c.refused ? 10s : 1s, [](const RawH2::Read&) { return false; });
    EXPECT_EQ(got.ended, c.refused) << c.what;
    if (c.refused) {
      ASSERT_TRUE(got.goaway) << c.what;
      // Code 0 would announce an orderly shutdown; anything else tells the client that it is being
      // turned away for its conduct.
      EXPECT_NE(*got.goaway, 0u) << c.what;
    } else {
      // Every ping of the harmless case was acknowledged, so the connection was really in use and
      // not just left open.
      EXPECT_EQ(got.Count(RawH2::kPing), 10u) << c.what;
    }
  }
  EXPECT_THAT(Curl("/open", {"--http2"}).output, HasSubstr("HTTP/2 200 \r\n"));
}

TEST_F(FrontServerTest, AnHttp2HeaderBlockThatExpandsFarPastTheLimitCostsLittle) {
  Start(Builtin());
  // One 4000-byte field in the decoder's table, then header blocks of
  // one-byte references to it: 147 KB on the wire that decode to 600 MB of
  // fields each, every one of which the library would check byte by byte.
  const std::string big = std::string(1, '\x40') + '\x03' + "x-b" + "\x7f\xa1\x1e" + std::string(4000, 'v');
  // Checks the hand-made length in `big`: the bytes 7f a1 1e mean 127 + 0x21 + (0x1e << 7), that
  // is 127 + 33 + 3840. The byte 0x40 before the name tells the decoder to keep the field in its
  // table, where it fits: 4000 + 3 + 32 is below the default 4096.
  ASSERT_EQ(127 + 0x21 + (0x1e << 7), 4000);
  const std::string pseudo =
      RawH2::Block({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/open"}});
  constexpr int kBombs = 30;
  rusage before{};
  // Measures the whole process, so the client's share is in it too; the limit at the end has to
  // leave room for that.
  getrusage(RUSAGE_SELF, &before);
  RawH2 bomb(front_->Port());
  std::uint32_t id = 1;
  for (int i = 0; i < kBombs; ++i, id += 2) {
    // The big field is sent once. The table lives as long as the connection, so later blocks can
    // refer to it without repeating it.
    std::string first = pseudo + (i == 0 ? big : "");
    // The byte 0xbe is an index of 62, the first place after the 61 fixed entries and so the
    // newest field in the table. The block is filled up with it to 16384 bytes, the largest frame
    // allowed by default.
    first.append(16384 - first.size(), '\xbe');
    std::string frames = RawH2::Encode(RawH2::kHeaders, RawH2::kEndStream, id, first);
    // Eight more full frames, the last of which ends the block: nine times 16384 is 147456 bytes,
    // each but the first few standing for a field of 4000.
    for (int k = 0; k < 8; ++k) {
      frames += RawH2::Encode(RawH2::kContinuation, k == 7 ? RawH2::kEndHeaders : 0, id, std::string(16384, '\xbe'));
    }
    bomb.Send(frames);
  }
  // Counts a stream as finished when it was reset or a frame with END_STREAM came for it, as the
  // server may refuse with an answer or with a reset.
  auto got = bomb.ReadUntil(20s, [&](const RawH2::Read& r) {
    std::set<std::uint32_t> done;
    for (const auto& f : r.frames) {
      if (f.type == RawH2::kRst || (f.flags & RawH2::kEndStream) != 0) done.insert(f.stream);
    }
    return done.size() == kBombs;
  });
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  // User and system time together, since a server busy with reads and writes would show in the
  // latter.
  double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  // Each block costs the server about what any request does, not a tenth
  // of a second of checking fields it has already refused.
  EXPECT_LT(cpu, 1.0);
  EXPECT_FALSE(got.ended);
  EXPECT_EQ(seen_.Count("/open"), 0);
  // The connection goes on: the table is still in step with the client's.
  bomb.Send(RawH2::Encode(RawH2::kHeaders, RawH2::kEndStream | RawH2::kEndHeaders, id, pseudo + "\xbe"));
  got = bomb.ReadUntil(10s, [id](const RawH2::Read& r) {
    return std::any_of(r.frames.begin(), r.frames.end(), [id](const RawH2::Frame& f) {
      return f.stream == id && (f.flags & RawH2::kEndStream) != 0;
    });
  });
  EXPECT_FALSE(got.goaway);
  EXPECT_EQ(seen_.Count("/open"), 1);
}

TEST_F(FrontServerTest, AnHttp2HeaderBlockLeftUnfinishedEndsItsConnection) {
  Start(Builtin(), ServerOptions{.readTimeout = 1s});
  RawH2 slow(front_->Port());
  // HEADERS without END_HEADERS: no other frame may come until the block ends.
  slow.Send(RawH2::Encode(RawH2::kHeaders, RawH2::kEndStream, 1, RawH2::Get("/open")));
  auto began = std::chrono::steady_clock::now();
  auto got = slow.ReadUntil(8s, [](const RawH2::Read&) { return false; });
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.goaway);
  // More than the timeout, to allow for a slow machine, yet well below the eight seconds that
  // ReadUntil would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(seen_.Count("/open"), 0);
}

TEST_F(FrontServerTest, CancelledHttp2UploadsGiveTheirWindowBack) {
  Start(Builtin());
  RawH2 client(front_->Port());
  auto post = [](std::uint32_t id, std::uint8_t flags) {
    return RawH2::Encode(RawH2::kHeaders, flags, id,
                         RawH2::Block({{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"},
                                       {":path", "/open"}}));
  };
  // Each upload sends most of a stream's window and is cancelled at once:
  // together far more than the connection's window of 1 MiB.
  std::string frames;
  std::uint32_t id = 1;
  for (int i = 0; i < 40; ++i, id += 2) {
    // END_STREAM is missing because the body is to follow; the reset comes before it is complete.
    frames += post(id, RawH2::kEndHeaders);
    // 48000 bytes stay within the 65535 of a stream's default window. Forty such uploads make
    // 1920000 bytes, so the server has to give back the credit for data that nobody will read.
    for (int j = 0; j < 3; ++j) frames += RawH2::Encode(RawH2::kData, 0, id, std::string(16000, 'u'));
    frames += RawH2::Encode(RawH2::kRst, 0, id, std::string("\0\0\0\x08", 4));
  }
  client.Send(frames);
  // A last, complete upload shows whether there is credit left. This client sends without counting
  // windows, so a server that had not returned the credit would see its window exceeded.
  client.Send(post(id, RawH2::kEndHeaders) + RawH2::Encode(RawH2::kData, RawH2::kEndStream, id, "hello"));
  auto got = client.ReadUntil(10s, [id](const RawH2::Read& r) {
    return r.goaway || std::any_of(r.frames.begin(), r.frames.end(), [id](const RawH2::Frame& f) {
             return f.stream == id && f.type == RawH2::kData && (f.flags & RawH2::kEndStream) != 0;
           });
  });
  EXPECT_FALSE(got.goaway) << *got.goaway;
  std::string body;
  // The answer may be split over several DATA frames, so the payloads of this stream are joined
  // before looking for the echo.
  for (const auto& f : got.frames) {
    if (f.stream == id && f.type == RawH2::kData) body += f.payload;
  }
  EXPECT_THAT(body, HasSubstr("body: hello\n"));
}

TEST_F(FrontServerTest, AnHttp2RequestBodyBelowTheMinimumPaceEndsWith408) {
  Start(Builtin(), ServerOptions{.readTimeout = 3s, .bodyMinBytes = 1000, .bodyRateWindow = 1s});
  // At 200 bytes a second this body would take well over a minute; at 40k it is through in about
  // half a second. The two rates lie clearly on either side of the 1000 bytes wanted per second.
  common::testing::WriteFile(dir_ / "body", std::string(20000, 'b'));
  struct Case {
    const char* rate;  // curl's upload rate
    const char* status;
  } cases[] = {{"200", "HTTP/2 408 \r\n"}, {"40k", "HTTP/2 200 \r\n"}};
  for (const auto& c : cases) {
    auto r = Curl("/open", {"--http2", "--limit-rate", c.rate, "--data-binary", "@" + (dir_ / "body").string()});
    // The refused upload ends with an answer on its own stream, so curl can report a status
    // instead of a broken connection.
    EXPECT_THAT(r.output, HasSubstr(c.status)) << c.rate;
  }
  // The upstream takes a request once its body is whole: only the second.
  EXPECT_EQ(seen_.Count("/open"), 1);
}

}  // namespace
}  // namespace common::front
