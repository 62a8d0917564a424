// The front server with HTTP/3 on, between our own HTTP/3 client and an
// upstream of its own (the HTTP server of common/http): the same serving as
// over TCP, with the check, the proxy, bodies both ways, a large answer and
// an event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/front/config.hpp"
#include "common/front/server.hpp"
#include "common/front/testing/h3client.hpp"
#include "common/http/server.hpp"
#include "common/http/stream.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace common::front {
namespace {

using common::front::testing::H3Fetch;
using common::front::testing::H3Request;
using common::front::testing::H3Result;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Each test here sends HTTP/3 requests through a real front server to an upstream in the same
// process and compares what comes back. SetUp makes the certificate and starts the upstream; the
// test then calls Start, which needs the upstream's port for its configuration, and only after
// that Fetch, which needs the front's port. One upstream handler plays both the authorization
// check and the proxied service. Event stream threads wait on a flag under a mutex, which a test
// or TearDown sets to let them finish.
class QuicServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `-x509` makes the certificate self-signed and `-nodes` leaves the key without a passphrase,
    // so the server can load both unattended.
    auto made = RunProgram(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/O=Test", "-days", "2",
                  "-keyout", (dir_ / "server.key").string(), "-out", (dir_ / "server.crt").string()}});
    ASSERT_EQ(made.status, 0) << made.output;
    // Port 0 lets the system pick a free port; Start reads the real one back for the
    // configuration.
    upstream_ = std::make_unique<http::Server>(http::ServerOptions{.port = 0},
                                               [this](http::Context& c) { Upstream(c); });
    ASSERT_TRUE(upstream_->Start());
  }

  // The order matters. The front goes first, then the flag is set so that waiting stream threads
  // wake, then clearing `threads_` joins them; without the flag that join would wait forever. The
  // upstream stops last, once no thread writes to its streams.
  void TearDown() override {
    if (front_) front_->Stop();
    {
      // Setting the flag under the mutex keeps a thread from missing the wakeup between testing
      // the flag and going to sleep.
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    cv_.notify_all();
    threads_.clear();
    upstream_->Stop();
  }

  void Upstream(http::Context& c) {
    const auto& r = c.request();
    std::string path(r.path());
    if (path == "/check") {
      // The check passes on this one token. Its Remote-User reaches the proxied request through
      // `copy` in the configuration; with any other token the client gets the 401 and its JSON
      // body.
      if (c.GetHeader("Authorization") == "Bearer good") {
        c.Header("Remote-User", "alice");
        c.String(200, "ok");
      } else {
        c.JSON(401, nlohmann::json{{"error", {{"code", 401}, {"message", "unknown token"}}}});
      }
      return;
    }
    if (path == "/api/stream") {
      auto stream = c.Stream(200, "text/event-stream");
      stream->Write("data: first\n\n");
      // Guards the vector only while the thread is added. It is a different mutex from the one the
      // thread waits with, so adding a thread does not contend with the release.
      std::lock_guard lock(threadsMutex_);
      // The handler returns at once and the answer goes on from this thread, which holds its own
      // copy of `stream`.
      threads_.emplace_back([this, stream] {
        std::unique_lock lock(mutex_);
        // The predicate also covers a release that came before this thread began to wait: it then
        // goes straight on.
        cv_.wait(lock, [this] { return release_; });
        stream->Write("data: second\n\n");
        stream->Close();
      });
      return;
    }
    if (path == "/api/hop") {
      // Fields of this hop only, which no client of the proxy may see.
      c.Header("Keep-Alive", "timeout=5");
      c.Header("Upgrade", "h2c");
      c.String(200, "hop");
      return;
    }
    if (path == "/api/big") {
      std::string big(3 * 1024 * 1024, 'x');
      // Marks the start of every 4096-byte block with a letter, so that lost or shifted data
      // shows: offset 0 has 'a', 4096 has 'b', and 106496 (26 blocks) has 'a' again. 3 MiB holds
      // 768 marks.
      for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
      c.String(200, big);
      return;
    }
    std::string body = std::string(r.methodName()) + " " + std::string(r.target()) + "\n";
    // Fields are listed in this order, not the order of arrival, and absent ones are skipped. A
    // name missing from the echoed text thus shows that the front did not pass it on.
    for (const char* name : {"Host", "X-Real-IP", "X-Scheme", "Remote-User", "Authorization", "Connection",
                             "Content-Length", "X-Test"}) {
      auto value = c.GetHeader(name);
      if (!value.empty()) body += std::string(name) + ": " + std::string(value) + "\n";
    }
    body += "body: " + std::string(c.Body()) + "\n";
    c.String(200, body);
  }

  // Builds a site with two routes: `/api*` goes through the check and then the proxy, `/down` to
  // port 1, where a connection is expected to fail. Other paths match no route and get 404.
  // `threads` and `http3` override whatever the caller passed; the other options stay as given.
  void Start(ServerOptions options = {}) {
    std::string up = "127.0.0.1:" + std::to_string(upstream_->Port());
    std::string text = "site 127.0.0.1:0 {\n\theader X-Fixed yes\n\ttls {\n\t\tcertificate " +
                       (dir_ / "server.crt").string() + "\n\t\tkey " + (dir_ / "server.key").string() +
                       "\n\t}\n\troute /api* {\n\t\tforward_auth " + up +
                       " {\n\t\t\turi /check\n\t\t\tcopy Remote-User\n\t\t}\n\t\tproxy " + up +
                       " {\n\t\t\tset X-Real-IP {client_ip}\n\t\t\tset X-Scheme {scheme}\n\t\t}\n\t}\n"
                       "\troute /down {\n\t\tproxy 127.0.0.1:1 {\n\t\t}\n\t}\n}\n";
    auto adapted = Adapt(text);
    ASSERT_TRUE(adapted) << adapted.error();
    options.threads = 2;
    options.http3 = true;
    front_ = std::make_unique<Server>(adapted->config, options);
    auto started = front_->Start();
    ASSERT_TRUE(started) << started.error();
  }

  H3Result Fetch(std::vector<H3Request> requests, common::front::testing::H3Options options = {}) {
    return H3Fetch("127.0.0.1", front_->Port(), std::move(requests), std::move(options));
  }

  TempDir dir_;
  std::unique_ptr<http::Server> upstream_;
  std::unique_ptr<Server> front_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by `mutex_`. Goes from false to true once and stays so; each test has a fresh fixture.
  bool release_ = false;
  std::mutex threadsMutex_;
  // Declared last, so it is destroyed first: the threads are joined while the mutex and condition
  // they use still exist.
  std::vector<std::jthread> threads_;
};

TEST_F(QuicServerTest, ServesThroughTheCheckAndTheProxyAsOverTcp) {
  Start();
  auto result = Fetch({
      {.method = "POST",
       .path = "/api/echo?q=1",
       .authority = "hub.example",
       .fields = {{"authorization", "Bearer good"}, {"x-test", "one"}, {"content-length", "5"}},
       .body = "hello"},
      {.path = "/api/echo", .fields = {{"authorization", "Bearer bad"}}},
      {.path = "/nowhere"},
      {.path = "/down"},
      // Bodies no one takes: the client is told to stop sending them, and
      // its reset in reply does not cost it the answer.
      {.method = "POST", .path = "/nowhere", .body = std::string(600 * 1024, 'x')},
      {.method = "POST",
       .path = "/api/echo",
       .fields = {{"authorization", "Bearer bad"}},
       .body = std::string(600 * 1024, 'x')},
  });
  ASSERT_EQ(result.error, "");
  const auto& passed = result.responses[0];
  EXPECT_EQ(passed.status, 200);
  // Host comes from the request's authority, the two X- fields from the proxy's `set` lines and
  // Remote-User from the check. No Connection line appears, so none reached the upstream.
  EXPECT_EQ(
      passed.body,
      "POST /api/echo?q=1\nHost: hub.example\nX-Real-IP: 127.0.0.1\nX-Scheme: https\nRemote-User: alice\n"
      "Authorization: Bearer good\nContent-Length: 5\nX-Test: one\nbody: hello\n");
  EXPECT_EQ(passed.Field("x-fixed"), "yes");
  EXPECT_EQ(passed.Field("connection"), "");
  EXPECT_EQ(passed.Field("alt-svc"), "");
  const auto& refused = result.responses[1];
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"code":401,"message":"unknown token"}})");
  // The site's own header is added to refusals too, not only to proxied answers.
  EXPECT_EQ(refused.Field("x-fixed"), "yes");
  EXPECT_EQ(result.responses[2].status, 404);
  EXPECT_EQ(result.responses[3].status, 502);
  EXPECT_EQ(result.responses[4].status, 404);
  EXPECT_EQ(result.responses[4].body, "404 Not Found");
  EXPECT_EQ(result.responses[5].status, 401);
  EXPECT_EQ(result.responses[5].body, R"({"error":{"code":401,"message":"unknown token"}})");
}

TEST_F(QuicServerTest, PassesALargeAnswerOn) {
  Start();
  auto result = Fetch({{.path = "/api/big", .fields = {{"authorization", "Bearer good"}}}}, {.timeout = 30s});
  ASSERT_EQ(result.error, "");
  const auto& r = result.responses[0];
  EXPECT_EQ(r.status, 200);
  // Stops here on a wrong size, since the loop below compares only the block marks and would miss
  // a short or overlong tail.
  ASSERT_EQ(r.body.size(), 3u * 1024 * 1024);
  for (std::size_t i = 0; i < r.body.size(); i += 4096) ASSERT_EQ(r.body[i], 'a' + (i / 4096) % 26) << i;
}

TEST_F(QuicServerTest, StreamsAnEventStreamAsItComes) {
  Start();
  // The upstream holds the second event back until the client has the
  // first: the answer can only end if the first went out on its own.
  auto result = Fetch({{.path = "/api/stream", .fields = {{"authorization", "Bearer good"}}}},
                      {.enough = [&](std::size_t, const std::string& body) {
                        if (body.find("data: first\n\n") != std::string::npos) {
                          std::lock_guard lock(mutex_);
                          release_ = true;
                          cv_.notify_all();
                        }
                        // False keeps the client reading to the end of the answer. The body
                        // accumulates, so a later call may find the first event again; setting the
                        // flag twice changes nothing.
                        return false;
                      }});
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.responses[0].status, 200);
  EXPECT_EQ(result.responses[0].Field("content-type"), "text/event-stream");
  EXPECT_TRUE(result.responses[0].complete);
  EXPECT_EQ(result.responses[0].body, "data: first\n\ndata: second\n\n");
  // It came chunked from the upstream; HTTP/3 frames it itself.
  EXPECT_EQ(result.responses[0].Field("transfer-encoding"), "");
}

TEST_F(QuicServerTest, FieldsOfTheUpstreamsHopNeverReachTheClient) {
  Start();
  auto result = Fetch({{.path = "/api/hop", .fields = {{"authorization", "Bearer good"}}}});
  ASSERT_EQ(result.error, "");
  const auto& r = result.responses[0];
  // Status and body show that the answer itself arrived, so an empty field below means it was
  // removed on the way.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hop");
  for (const char* name : {"keep-alive", "upgrade", "connection", "transfer-encoding", "te"}) {
    EXPECT_EQ(r.Field(name), "") << name;
  }
}

TEST_F(QuicServerTest, BodiesKeepTheirLengthTheLimitAndThePace) {
  ServerOptions o;
  // Small limits keep the cases short: bodies of 2000 and 1500 bytes exceed 1000, and 3 bytes
  // followed by silence stay below 100 in 300 ms.
  o.bodyLimit = 1000;
  o.bodyMinBytes = 100;
  o.bodyRateWindow = 300ms;
  o.readTimeout = 300ms;
  Start(o);
  // A declared length can be refused before the body is read, so it gets an answer. An undeclared
  // excess shows only as the body arrives, and the stream is reset without a status.
  enum class End { Answer, StreamReset, ConnectionClosed };
  struct Case {
    const char* name;
    H3Request request;
    End end;
    int status = 0;
    std::string body;
  };
  // `hold` leaves the request open after its body. That separates a slow body (3 of 500 bytes,
  // still open) from a short one (3 of 10 bytes, ended).
  auto post = [](std::vector<std::pair<std::string, std::string>> fields, std::string body,
                 bool hold = false) {
    fields.emplace_back("authorization", "Bearer good");
    return H3Request{.method = "POST", .path = "/api/echo", .fields = fields, .body = body, .holdOpen = hold};
  };
  // Without an authority the client sends `localhost`. The upstream does not echo Expect, so the
  // same text serves the 100 Continue case.
  const std::string echoed =
      "POST /api/echo\nHost: localhost\nX-Real-IP: 127.0.0.1\nX-Scheme: https\n"
      "Remote-User: alice\nAuthorization: Bearer good\nContent-Length: 5\nbody: hello\n";
  const Case cases[] = {
      {"within the limit", post({{"content-length", "5"}}, "hello"), End::Answer, 200, echoed},
      {"after 100 Continue", post({{"content-length", "5"}, {"expect", "100-continue"}}, "hello"),
       End::Answer, 200, echoed},
      {"declared over the limit", post({{"content-length", "2000"}}, std::string(2000, 'a')), End::Answer,
       413, "413 Payload Too Large"},
      {"over the limit undeclared", post({}, std::string(1500, 'a')), End::StreamReset},
      {"slower than the pace", post({{"content-length", "500"}}, "abc", true), End::Answer, 408,
       "408 Request Timeout"},
      // HTTP/3 itself holds a body to its Content-Length: the client's
      // connection ends with H3_MESSAGE_ERROR.
      {"longer than declared", post({{"content-length", "3"}}, "hello"), End::ConnectionClosed},
      {"shorter than declared", post({{"content-length", "10"}}, "abc"), End::ConnectionClosed},
  };
  for (const auto& c : cases) {
    // A fetch for each case, because some of them end the whole connection and would take other
    // requests with them.
    auto result = Fetch({c.request});
    const auto& r = result.responses[0];
    switch (c.end) {
      case End::Answer:
        EXPECT_EQ(result.error, "") << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        break;
      case End::StreamReset:
        EXPECT_EQ(result.error, "") << c.name;
        EXPECT_TRUE(r.reset) << c.name;
        // Zero means no response head arrived before the reset.
        EXPECT_EQ(r.status, 0) << c.name;
        break;
      case End::ConnectionClosed:
        EXPECT_TRUE(result.closed) << c.name;
        EXPECT_EQ(result.closeCode, 0x10eu) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        break;
    }
  }
}

TEST_F(QuicServerTest, AnOutsideHttp3ClientIsServed) {
  Start();
  // ngtcp2's example client, a separate implementation of the client side.
  std::string port = std::to_string(front_->Port());
  auto run = RunProgram(
      {.program = "/usr/bin/gtlsclient",
       .args = {"--exit-on-all-streams-close", "--no-quic-dump", "--timeout=5s", "127.0.0.1", port,
                "https://127.0.0.1:" + port + "/api/echo", "https://127.0.0.1:" + port + "/nowhere"}},
      20s);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Negotiated ALPN is h3\n"));
  // No token is sent, hence the 401. Streams opened by a client for requests are numbered in steps
  // of four, so the second request is on 0x4.
  EXPECT_THAT(run.output, HasSubstr("http: stream 0x0 [:status: 401]\n"));
  // The client dumps bodies in rows of 16 bytes. The JSON is 48 bytes long and its third row
  // begins exactly at `unknown`, so this text stands whole between the bars.
  EXPECT_THAT(run.output, HasSubstr("|unknown token\"}}|"));
  EXPECT_THAT(run.output, HasSubstr("http: stream 0x4 [:status: 404]\n"));
  EXPECT_THAT(run.output, HasSubstr("|404 Not Found|"));
}

TEST_F(QuicServerTest, AnswersOverTheSamePortNumberAsTcp) {
  Start();
  // `-k` accepts the self-signed certificate, and the output is the status code alone, as the body
  // goes to /dev/null.
  auto tcp = RunProgram(
      {.program = "/usr/bin/curl",
       .args = {"-sSk", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer good",
                "https://127.0.0.1:" + std::to_string(front_->Port()) + "/api/echo"}});
  EXPECT_EQ(tcp.output, "200");
  auto udp = Fetch({{.path = "/api/echo", .fields = {{"authorization", "Bearer good"}}}});
  ASSERT_EQ(udp.error, "");
  EXPECT_EQ(udp.responses[0].status, 200);
}

}  // namespace
}  // namespace common::front
