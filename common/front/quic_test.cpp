// The QUIC and HTTP/3 layer between our own HTTP/3 client and handlers of
// the test's own: bodies both ways past the flow-control windows, an event
// stream, limits of the head, Retry under load, connection limits and the
// handshake time.
#include "common/front/quic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/front/testing/h3client.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace common::front::detail {
namespace {

namespace net = boost::asio;
using common::front::testing::H3Client;
using common::front::testing::H3Fetch;
using common::front::testing::H3Options;
using common::front::testing::H3Request;
using common::testing::RunProgram;
using common::testing::TempDir;

// The contexts and threads a front server would lend, with the server on them.
class Running {
 public:
  Running(QuicOptions options, H3Handler handler, unsigned threads = 2) {
    for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<net::io_context>(1));
    std::vector<net::io_context*> raw;
    for (auto& c : contexts_) raw.push_back(c.get());
    server_ = std::make_unique<QuicServer>(std::move(options), raw, std::move(handler));
    started_ = server_->Start();
    for (auto& c : contexts_) {
      threads_.emplace_back([c = c.get()] {
        auto guard = net::make_work_guard(*c);
        c->run();
      });
    }
  }
  ~Running() {
    for (auto& c : contexts_) c->stop();
    threads_.clear();
    server_->Stop();
    server_.reset();
    contexts_.clear();
  }
  const std::expected<void, std::string>& Started() const { return started_; }
  std::uint16_t Port() const { return server_->Port(); }
  std::size_t Connections() const { return server_->Connections(); }

 private:
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::unique_ptr<QuicServer> server_;
  std::expected<void, std::string> started_;
  std::vector<std::jthread> threads_;
};

// Waits up to `time` for `done`.
template <class F>
bool Eventually(F done, std::chrono::milliseconds time = 3s) {
  auto until = std::chrono::steady_clock::now() + time;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Echoes the request: method, path, the x-test field and the body's length
// in fields, the body itself as the answer's body.
net::awaitable<void> Echo(std::shared_ptr<H3Stream> s) {
  std::string body;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto n = co_await s->Read(buffer, 5s);
    if (!n) co_return;
    if (*n == 0) break;
    body.append(buffer.data(), *n);
  }
  const auto& head = s->Head();
  s->Respond(200, {{"X-Method", std::string(head.method_string())},
                   {"X-Path", std::string(head.target())},
                   {"X-Test", std::string(head["x-test"])},
                   {"X-Authority", std::string(head["host"])},
                   {"content-length", std::to_string(body.size())}});
  if (!body.empty()) co_await s->Write(std::move(body), 5s);
  s->End();
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = RunProgram(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-subj", "/O=Test", "-days", "2", "-keyout", (dir_.path() / "server.key").string(), "-out",
                  (dir_.path() / "server.crt").string()}});
    ASSERT_EQ(made.status, 0) << made.output;
    auto der = RunProgram({.program = "/usr/bin/openssl",
                           .args = {"x509", "-in", (dir_.path() / "server.crt").string(), "-outform", "DER",
                                    "-out", (dir_.path() / "server.der").string()}});
    ASSERT_EQ(der.status, 0) << der.output;
  }

  QuicOptions Options() {
    QuicOptions o;
    o.address = "127.0.0.1";
    o.certificateFile = (dir_.path() / "server.crt").string();
    o.keyFile = (dir_.path() / "server.key").string();
    return o;
  }

  std::string CertificateDer() {
    std::ifstream in(dir_.path() / "server.der", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
};

TEST_F(QuicTest, ServesRequestsWithBodiesBeyondTheWindows) {
  Running server(Options(), Echo);
  ASSERT_TRUE(server.Started()) << server.Started().error();
  // More than a request's window (256 KiB), so that the body moves only
  // as the handler reads it.
  std::string big(700 * 1024 + 13, 'b');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);
  auto result = H3Fetch("127.0.0.1", server.Port(),
                        {{.method = "GET", .path = "/_/ping?x=1", .fields = {{"x-test", "one"}}},
                         {.method = "POST", .path = "/upload", .fields = {{"x-test", "two"}}, .body = big}});
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.certificate, CertificateDer());
  EXPECT_EQ(result.retries, 0);
  ASSERT_EQ(result.responses.size(), 2u);
  const auto& get = result.responses[0];
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Field("x-method"), "GET");
  EXPECT_EQ(get.Field("x-path"), "/_/ping?x=1");
  EXPECT_EQ(get.Field("x-test"), "one");
  EXPECT_EQ(get.Field("x-authority"), "localhost");
  EXPECT_EQ(get.body, "");
  const auto& post = result.responses[1];
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.Field("x-test"), "two");
  EXPECT_EQ(post.Field("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(post.body == big) << post.body.size();
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; })) << server.Connections();
}

TEST_F(QuicTest, BodiesLeftUnreadGiveTheirRoomBack) {
  QuicOptions o = Options();
  o.connectionWindow = 512 * 1024;
  Running server(o, [](std::shared_ptr<H3Stream> s) -> net::awaitable<void> {
    if (s->Head().target() != "/drop") return Echo(std::move(s));
    return [](std::shared_ptr<H3Stream> s) -> net::awaitable<void> {
      // A first byte and a moment for more to come; then an answer that
      // leaves the rest of the body where it is.
      char first = 0;
      co_await s->Read(std::span<char>(&first, 1), 5s);
      net::steady_timer pause(co_await net::this_coro::executor);
      pause.expires_after(50ms);
      co_await pause.async_wait(net::use_awaitable);
      s->Respond(404, {{"content-length", "0"}});
      s->End();
    }(std::move(s));
  });
  ASSERT_TRUE(server.Started());
  // Far more body than the connection's window goes to requests that never
  // read it, each on its own connection's stream; what they left unread
  // must not shrink the room of the requests after them.
  std::vector<H3Request> requests;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 12; ++j)
      requests.push_back({.method = "POST", .path = "/drop", .body = std::string(200 * 1024, 'd')});
    requests.push_back({.method = "POST", .path = "/echo", .body = std::string(300 * 1024, 'e')});
  }
  H3Client client("127.0.0.1", server.Port(), {.timeout = 20s});
  auto result = client.Fetch(requests);
  ASSERT_EQ(result.error, "");
  for (const auto& r : result.responses) {
    if (r.body.empty()) {
      EXPECT_EQ(r.status, 404);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), 300u * 1024);
    }
  }
  EXPECT_EQ(result.responses[12].body.size(), 300u * 1024);
  EXPECT_EQ(result.responses[25].body.size(), 300u * 1024);
}

TEST_F(QuicTest, AnAnswerGoesOnAfterTheBodyIsRefused) {
  Running server(Options(), [](std::shared_ptr<H3Stream> s) -> net::awaitable<void> {
    // A look at the body, no more of it, then an answer in pieces.
    char first = 0;
    co_await s->Read(std::span<char>(&first, 1), 5s);
    s->StopReading();
    s->Respond(200, {});
    net::steady_timer pause(co_await net::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
      if (!co_await s->Write("piece " + std::to_string(i) + "\n", 5s)) co_return;
      pause.expires_after(30ms);
      co_await pause.async_wait(net::use_awaitable);
    }
    s->End();
  });
  ASSERT_TRUE(server.Started());
  auto result = H3Fetch("127.0.0.1", server.Port(),
                        {{.method = "POST", .path = "/refused", .body = std::string(600 * 1024, 'b')}});
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.responses[0].status, 200);
  EXPECT_TRUE(result.responses[0].complete);
  EXPECT_EQ(result.responses[0].body, "piece 0\npiece 1\npiece 2\npiece 3\npiece 4\n");
}

TEST_F(QuicTest, ServesManyMoreRequestsThanStreamsAtOnce) {
  QuicOptions o = Options();
  o.maxStreams = 3;
  Running server(o, Echo);
  ASSERT_TRUE(server.Started());
  std::vector<H3Request> requests;
  for (int i = 0; i < 25; ++i) requests.push_back({.path = "/n", .fields = {{"x-test", std::to_string(i)}}});
  auto result = H3Fetch("127.0.0.1", server.Port(), requests);
  ASSERT_EQ(result.error, "");
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(result.responses[i].status, 200) << i;
    EXPECT_EQ(result.responses[i].Field("x-test"), std::to_string(i)) << i;
  }
}

TEST_F(QuicTest, RequestsTheClientGivesUpFreeTheirStreams) {
  QuicOptions o = Options();
  o.maxStreams = 2;
  std::atomic<int> gaveUp{0};
  Running server(o, [&](std::shared_ptr<H3Stream> s) -> net::awaitable<void> {
    if (s->Head().target() == "/plain") return Echo(std::move(s));
    return [](std::shared_ptr<H3Stream> s, std::atomic<int>& gaveUp) -> net::awaitable<void> {
      // Waits for a body that never comes.
      std::vector<char> room(1024);
      auto n = co_await s->Read(room, 5s);
      if (!n && s->Gone()) ++gaveUp;
    }(std::move(s), gaveUp);
  });
  ASSERT_TRUE(server.Started());
  // Twice as many given-up requests as the connection may have at once,
  // then one more: it can only run once the others have let go.
  std::vector<H3Request> requests;
  for (int i = 0; i < 4; ++i)
    requests.push_back({.method = "POST", .path = "/wait", .holdOpen = true, .cancel = true});
  requests.push_back({.path = "/plain", .fields = {{"x-test", "last"}}});
  auto result = H3Fetch("127.0.0.1", server.Port(), requests);
  ASSERT_EQ(result.error, "");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(result.responses[i].reset) << i;
  EXPECT_EQ(result.responses[4].status, 200);
  EXPECT_EQ(result.responses[4].Field("x-test"), "last");
  EXPECT_TRUE(Eventually([&] { return gaveUp.load() == 4; }));
}

TEST_F(QuicTest, ARequestGivenUpHoldsItsPlaceUntilItsHandlerEnds) {
  // Handlers that take a while to notice that the client left (one waiting
  // for its upstream to connect, say): the client must not be able to open
  // a new stream for each stream it resets and so pile up work without bound.
  QuicOptions o = Options();
  o.maxStreams = 2;
  std::atomic<int> running{0}, most{0}, ran{0};
  Running server(o, [&](std::shared_ptr<H3Stream> s) -> net::awaitable<void> {
    if (s->Head().target() == "/plain") return Echo(std::move(s));
    return [](std::shared_ptr<H3Stream>, std::atomic<int>& running, std::atomic<int>& most,
              std::atomic<int>& ran) -> net::awaitable<void> {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      net::steady_timer pause(co_await net::this_coro::executor);
      pause.expires_after(300ms);
      co_await pause.async_wait(net::use_awaitable);
      --running;
      ++ran;
    }(std::move(s), running, most, ran);
  });
  ASSERT_TRUE(server.Started());
  std::vector<H3Request> requests;
  for (int i = 0; i < 6; ++i) requests.push_back({.path = "/slow", .holdOpen = true, .cancel = true});
  requests.push_back({.path = "/plain", .fields = {{"x-test", "last"}}});
  auto result = H3Fetch("127.0.0.1", server.Port(), requests);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.responses[6].status, 200);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 6; }));
  EXPECT_EQ(most.load(), 2);
}

TEST_F(QuicTest, SendsALargeAnswerAsTheClientAcknowledgesIt) {
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kPieces = 400;  // 6.4 MB: many times every window
  Running server(Options(), [](std::shared_ptr<H3Stream> s) -> net::awaitable<void> {
    s->Respond(200, {{"content-length", std::to_string(kPiece * kPieces)}});
    for (std::size_t i = 0; i < kPieces; ++i) {
      if (!co_await s->Write(std::string(kPiece, static_cast<char>('a' + i % 26)), 5s)) co_return;
    }
    s->End();
  });
  ASSERT_TRUE(server.Started());
  auto result = H3Fetch("127.0.0.1", server.Port(), {{.path = "/big"}}, {.timeout = 30s});
  ASSERT_EQ(result.error, "");
  const auto& r = result.responses[0];
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), kPiece * kPieces);
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_EQ(r.body[i * kPiece], 'a' + i % 26) << i;
    ASSERT_EQ(r.body[i * kPiece + kPiece - 1], 'a' + i % 26) << i;
  }
}

TEST_F(QuicTest, StreamsEventsAsTheyComeAndNoticesTheClientLeaving) {
  // Leaving: the client resets the stream, or only asks for no more of the answer.
  for (bool stopOnly : {false, true}) {
    std::atomic<bool> noticed{false};
    Running server(Options(), [&](std::shared_ptr<H3Stream> s) -> net::awaitable<void> {
      s->Respond(200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}});
      net::steady_timer pause(co_await net::this_coro::executor);
      for (int i = 1;; ++i) {
        bool written = co_await s->Write("data: " + std::to_string(i) + "\n\n", 30s);
        if (!written) break;
        pause.expires_after(50ms);
        co_await pause.async_wait(net::use_awaitable);
      }
      noticed = true;
    });
    ASSERT_TRUE(server.Started());
    // Two events arrive one after the other on an answer that never ends.
    auto result = H3Fetch(
        "127.0.0.1", server.Port(), {{.path = "/events"}},
        {.enough = [](std::size_t,
                      const std::string& body) { return body.find("data: 2\n\n") != std::string::npos; },
         .stopSendingOnly = stopOnly});
    ASSERT_EQ(result.error, "") << stopOnly;
    EXPECT_EQ(result.responses[0].status, 200);
    EXPECT_EQ(result.responses[0].Field("content-type"), "text/event-stream");
    EXPECT_THAT(result.responses[0].body, ::testing::StartsWith("data: 1\n\ndata: 2\n\n"));
    EXPECT_FALSE(result.responses[0].complete);
    EXPECT_TRUE(Eventually([&] { return noticed.load(); })) << stopOnly;
  }
}

TEST_F(QuicTest, AnswersAnOversizedHeadAndResetsAMalformedOne) {
  QuicOptions o = Options();
  o.headerLimit = 4096;
  std::atomic<int> handled{0};
  Running server(o, [&](std::shared_ptr<H3Stream> s) -> net::awaitable<void> {
    ++handled;
    return Echo(std::move(s));
  });
  ASSERT_TRUE(server.Started());
  auto result = H3Fetch("127.0.0.1", server.Port(),
                        {{.path = "/big-head", .fields = {{"x-a", std::string(5000, 'a')}}},
                         {.path = "/bad", .fields = {{"transfer-encoding", "chunked"}}},
                         {.path = "/fine", .fields = {{"x-test", "ok"}}}});
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.responses[0].status, 431);
  EXPECT_EQ(result.responses[0].body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(result.responses[1].reset);
  EXPECT_EQ(result.responses[1].status, 0);
  // The connection carries on with the next request.
  EXPECT_EQ(result.responses[2].status, 200);
  EXPECT_EQ(result.responses[2].Field("x-test"), "ok");
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(QuicTest, AHeadThatExpandsFarPastTheLimitCostsLittle) {
  Running server(Options(), Echo);
  ASSERT_TRUE(server.Started());
  // The server's threads' time: the process's less this thread's, where
  // the client runs.
  auto serverTime = [] {
    rusage all{}, mine{};
    getrusage(RUSAGE_SELF, &all);
    getrusage(RUSAGE_THREAD, &mine);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(all.ru_utime) + seconds(all.ru_stime) - seconds(mine.ru_utime) - seconds(mine.ru_stime);
  };
  // Once the client has the server's settings: one 3000-byte field in the
  // QPACK dynamic table and a head of a million references to it, about a
  // megabyte on the wire that decodes to 3 GB of fields, each of which the
  // library checks byte by byte (about two seconds' work).
  double before = serverTime();
  auto result = H3Fetch("127.0.0.1", server.Port(),
                        {{.path = "/first", .fields = {{"x-test", "first"}}},
                         {.path = "/bomb",
                          .fields = {{"user-agent", std::string(3000, 'v')}},
                          .repeatLast = 1000000,
                          .afterPrevious = true},
                         {.path = "/after", .fields = {{"x-test", "after"}}, .afterPrevious = true}},
                        {.timeout = 30s});
  double spent = serverTime() - before;
  ASSERT_EQ(result.error, "");
  // Reset as soon as it is far past the limit, the rest dropped undecoded.
  EXPECT_LT(spent, 0.5);
  EXPECT_TRUE(result.responses[1].reset);
  EXPECT_EQ(result.responses[1].status, 0);
  // The connection goes on: the decoder's table is still in step.
  EXPECT_EQ(result.responses[2].status, 200);
  EXPECT_EQ(result.responses[2].Field("x-test"), "after");
}

TEST_F(QuicTest, AHeadThatNeverEndsIsGivenUpAtItsTime) {
  QuicOptions o = Options();
  o.headerTimeout = 300ms;
  Running server(o, Echo);
  ASSERT_TRUE(server.Started());
  // A HEADERS frame that announces 64 bytes and brings 3, then nothing.
  std::string partial("\x01\x40\x40\x00\x00\xd1", 6);
  auto started = std::chrono::steady_clock::now();
  auto result = H3Fetch("127.0.0.1", server.Port(),
                        {{.raw = partial}, {.path = "/next", .fields = {{"x-test", "on"}}}});
  ASSERT_EQ(result.error, "");
  EXPECT_TRUE(result.responses[0].reset);
  EXPECT_EQ(result.responses[0].status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The connection and its other requests go on.
  EXPECT_EQ(result.responses[1].status, 200);
  EXPECT_EQ(result.responses[1].Field("x-test"), "on");
}

TEST_F(QuicTest, UnderLoadNewClientsProveTheirAddressFirst) {
  QuicOptions o = Options();
  o.retryAbove = 2;
  o.handshakeTimeout = 5s;
  Running server(o, Echo);
  ASSERT_TRUE(server.Started());
  // Below the load a client goes straight on.
  auto first = H3Fetch("127.0.0.1", server.Port(), {{.path = "/a"}});
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.retries, 0);
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 0; }));
  // Two handshakes that never finish make the load.
  std::vector<std::unique_ptr<H3Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<H3Client>("127.0.0.1", server.Port()));
    ASSERT_TRUE(held.back()->Begin());
  }
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 2; }));
  // A flood of Initials that never come back after the Retry leaves no state.
  std::vector<std::unique_ptr<H3Client>> flood;
  for (int i = 0; i < 50; ++i) {
    flood.push_back(std::make_unique<H3Client>("127.0.0.1", server.Port()));
    ASSERT_TRUE(flood.back()->Begin());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Connections(), 2u);
  // A real client is retried once and served.
  auto served = H3Fetch("127.0.0.1", server.Port(), {{.path = "/b", .fields = {{"x-test", "after"}}}});
  ASSERT_EQ(served.error, "");
  EXPECT_EQ(served.retries, 1);
  EXPECT_EQ(served.responses[0].status, 200);
  EXPECT_EQ(served.responses[0].Field("x-test"), "after");
}

TEST_F(QuicTest, RefusesPastTheLimitsUntilAStalledHandshakeRunsOutOfTime) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t perAddress;
  };
  for (const Case c : {Case{"every connection", 1, 64}, Case{"one address", 64, 1}}) {
    QuicOptions o = Options();
    o.maxConnections = c.total;
    o.maxConnectionsPerAddress = c.perAddress;
    o.handshakeTimeout = 700ms;
    Running server(o, Echo);
    ASSERT_TRUE(server.Started());
    H3Client stalled("127.0.0.1", server.Port());
    ASSERT_TRUE(stalled.Begin());
    ASSERT_TRUE(Eventually([&] { return server.Connections() == 1; })) << c.name;
    auto refused = H3Fetch("127.0.0.1", server.Port(), {{.path = "/"}}, {.timeout = 3s});
    EXPECT_TRUE(refused.closed) << c.name << ": " << refused.error;
    EXPECT_EQ(refused.closeCode, 0x2u) << c.name;  // CONNECTION_REFUSED
    // The stalled handshake ends at its time, and with it the refusals.
    EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }, 2s)) << c.name;
    auto served = H3Fetch("127.0.0.1", server.Port(), {{.path = "/"}});
    EXPECT_EQ(served.error, "") << c.name;
    EXPECT_EQ(served.responses[0].status, 200) << c.name;
  }
}

}  // namespace
}  // namespace common::front::detail
