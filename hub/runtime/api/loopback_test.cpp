// The loopback request and the client address rules, against the engine
// served on the fixed loopback port 59000 (each case runs in a network
// namespace of its own).
#include "hub/runtime/api/loopback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/http/stream.hpp"
#include "common/testing/daemon.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"

namespace hub::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lets handlers wait until the test releases them (at the latest after 5 s).
class Gate {
 public:
  // Returns at once if the gate is already open. The result of the wait is ignored, so a handler
  // goes on after 5 s even if no one opens it, and a failing test cannot hang here.
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [this] { return open_; });
  }
  // The flag changes under the mutex, so a waiter cannot miss the wake-up between its check and
  // its sleep. The gate never closes again.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Builds an engine with routes for each kind of answer, but leaves starting the server to Serve(),
// so a test can also run with nothing listening. The handlers capture the fixture and use its
// members, which must therefore outlive the server.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testing::CaptureLogger>();
    engine_ = NewEngine(log_);
    // Sends back the headers it received, so a test can see what the request really carried.
    engine_->GET("_/ping", [](Context& c) {
      c.JSON(200, H{{"authorization", c.GetHeader("Authorization")},
                    {"contentType", c.GetHeader("Content-Type")},
                    {"connection", c.GetHeader("Connection")}});
    });
    // The counter shows whether a request arrived at all. It is atomic because handlers run on the
    // server's side while the test reads it.
    engine_->Any("/echo", [this](Context& c) {
      ++calls_;
      c.String(200, std::string(c.Request().methodName()) + " " + std::string(c.Request().body()));
    });
    engine_->PUT("/fail", [](Context& c) { c.String(500, "x"); });
    engine_->GET("/created", [](Context& c) { c.String(201, "made"); });
    // Holds back even the head of the answer, so a client that gives up has seen no status.
    engine_->GET("/slow", [this](Context& c) {
      gate_.Wait();
      c.String(200, "late");
    });
    engine_->GET("/stall", [this](Context& c) {
      // The head and a first chunk go out; the rest never comes.
      auto writer = c.Raw().Stream(200, "text/plain");
      // The writer is stored in streams_ so that the answer stays open after the handler returns.
      writer->Write("first");
      std::lock_guard lock(streamsMutex_);
      streams_.push_back(std::move(writer));
    });
    engine_->GET("/ip", [](Context& c) { c.String(200, c.ClientIP()); });
    // One byte above the limit, the smallest body that must fail.
    engine_->GET("/huge", [](Context& c) { c.String(200, std::string(kMaxLoopbackBody + 1, 'x')); });
  }

  void TearDown() override {
    // The gate opens before the server goes, so a handler still waiting in /slow can finish early
    // instead of using up its 5 s.
    gate_.Open();
    {
      std::lock_guard lock(streamsMutex_);
      streams_.clear();
    }
    server_.reset();
  }

  void Serve() { server_ = testing::Serve(engine_, 59000); }

  std::shared_ptr<testing::CaptureLogger> log_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
  std::atomic<int> calls_{0};
  Gate gate_;
  std::mutex streamsMutex_;  // guards streams_
  std::vector<std::shared_ptr<common::http::StreamWriter>> streams_;
};

// Runs methods, path forms and statuses over a real connection and checks status, body and error
// together.
TEST_F(LoopbackTest, ResultsByStatus) {
  Serve();
  struct Case {
    std::string method;
    std::string path;
    std::vector<RequestOption> options;
    int status;
    std::string body;
    bool ok;
  };
  const std::string ping =
      R"({"authorization":"Bearer pobz","connection":"","contentType":"application/json"})";
  // The two bodies of the PATCH case show that options apply in order and the last one wins.
  // DELETE without a body leaves the blank that /echo puts after the method. HEAD gets no body
  // although the handler writes one.
  const Case cases[] = {
      {"GET", "/_/ping", {}, 200, ping, true},
      {"GET", "_/ping", {}, 200, ping, true},
      {"GET", "/_/ping/", {}, 200, ping, true},  // the trailing-slash redirect is followed
      {"HEAD", "/echo", {}, 200, "", true},
      {"GET", "/created", {}, 201, "made", true},
      {"POST", "/echo", {WithBody(R"({"a":1})")}, 200, R"(POST {"a":1})", true},
      {"PATCH", "echo", {WithBody("one"), WithBody("two")}, 200, "PATCH two", true},
      {"DELETE", "/echo", {}, 200, "DELETE ", true},
      {"GET", "/missing", {}, 404, "404 page not found", false},
      {"PUT", "/fail", {}, 500, "x", false},
  };
  for (const auto& tc : cases) {
    auto r = engine_->Request(tc.method, tc.path, tc.options);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(r.body, tc.body) << tc.method << " " << tc.path;
    // `err` is an expected, so holding a value means success.
    EXPECT_EQ(r.err.has_value(), tc.ok) << tc.method << " " << tc.path;
    // A failed answer's error is its body.
    if (!tc.ok && !r.err) {
      EXPECT_EQ(r.err.error(), tc.body);
    }
  }

  // The token is changed while the server runs, and the very next request must carry it.
  engine_->SetRequestToken("from-settings");
  auto r = engine_->Request("GET", "/_/ping");
  EXPECT_EQ(nlohmann::json::parse(r.body)["authorization"], "Bearer from-settings");
  // The token never reaches the engine's log.
  for (const auto& line : log_->Messages()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("pobz")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("from-settings")));
  }
}

TEST_F(LoopbackTest, NeitherAProxyNorAHugeAnswerGetsInTheWay) {
  Serve();
  // A proxy from the environment would receive the token.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  // The proxy address has no listener in this test, so a request sent there could not come back
  // with 200. The variables are removed right after the call to keep them from later requests.
  auto r = engine_->Request("GET", "/_/ping");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.err);

  // The head arrives with 200 and only then is the body refused, so the result is 500 and the part
  // already read is dropped.
  r = engine_->Request("GET", "/huge");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error(), R"(Get "http://127.0.0.1:59000/huge": response body too large)");
}

// The list is body, refusal, spy: the refusal ends the loop, so the spy never runs and nothing is
// sent.
TEST_F(LoopbackTest, OptionsApplyInOrderAndTheFirstFailureEndsTheCall) {
  Serve();
  RequestOption refuse = [](RequestOpt&) -> std::expected<void, std::string> {
    return std::unexpected("option refused");
  };
  bool later = false;
  RequestOption spy = [&](RequestOpt&) -> std::expected<void, std::string> {
    later = true;
    return {};
  };
  auto r = engine_->Request("POST", "/echo", {WithBody("x"), refuse, spy});
  EXPECT_EQ(r.status, 400);
  // Unlike a failed connection, a refused option leaves the body empty and puts its text only in
  // the error.
  EXPECT_EQ(r.body, "");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error(), "option refused");
  EXPECT_FALSE(later);
  EXPECT_EQ(calls_, 0);
}

// Lets time run out at three stages: before the head, in the middle of the body, and before the
// request is even sent.
TEST_F(LoopbackTest, TimeOuts) {
  Serve();
  // No answer within the time-out: the request failed.
  auto start = std::chrono::steady_clock::now();
  auto r = engine_->Request("GET", "/slow", {WithTimeout(1)});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 400);
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error(), StartsWith(R"(Get "http://127.0.0.1:59000/slow": )"));
  EXPECT_THAT(r.err.error(), HasSubstr("timed out"));
  EXPECT_EQ(r.body, r.err.error());
  // The lower bound shows that the call really waited for its second. The upper one lies well
  // below the gate's 5 s, so it was the client that gave up and not the handler that answered.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);

  // The head arrived, the body did not: reading the answer failed.
  r = engine_->Request("GET", "/stall", {WithTimeout(1)});
  // /stall had already sent its head, so this counts as a failed read with 500, and the chunk
  // "first" is not handed out.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error(), HasSubstr("timed out"));

  // A time-out that has already passed.
  r = engine_->Request("GET", "/_/ping", {WithTimeout(0)});
  EXPECT_EQ(r.status, 400);
  ASSERT_FALSE(r.err);
  // The text can be compared in full because it is made before curl is involved; the other two
  // time-outs end in curl's own words.
  EXPECT_EQ(r.err.error(), R"(Get "http://127.0.0.1:59000/_/ping": context deadline exceeded)");
}

// Serve() is left out on purpose, so the connection is refused.
TEST_F(LoopbackTest, NothingListening) {
  auto r = engine_->Request("GET", "/_/ping");
  EXPECT_EQ(r.status, 400);
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error(), StartsWith(R"(Get "http://127.0.0.1:59000/_/ping": )"));
  EXPECT_EQ(r.body, r.err.error());

  // The blank in the method fails the token check before any connection, so the error names no
  // operation or address.
  r = engine_->Request("GET /x HTTP/1.1\r\n", "/_/ping");
  EXPECT_EQ(r.status, 400);
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error(), StartsWith("net/http: invalid method"));
}

TEST_F(LoopbackTest, AStopEndsARequestInProgress) {
  Serve();
  std::stop_source stop;
  // Asks for the stop while /slow is still waiting. The thread uses `stop`, which is declared
  // before it, so the thread is joined before `stop` is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = LoopbackRequest("http://127.0.0.1:59000", "GET", "/slow", {}, "t", stop.get_token());
  // Leaves room for curl's progress callback, which may come only once a second on an idle
  // connection, yet stays below the gate's 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.status, 400);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error(), R"(Get "http://127.0.0.1:59000/slow": context canceled)");
}

// The same headers are sent from a loopback and from another source address; only the first may
// replace the peer's address in the answer and in the log.
TEST_F(LoopbackTest, ForwardedAddressesCountOnlyFromALoopbackPeer) {
  // A second address on the loopback interface that is not a loopback
  // address: a peer there stands for any client that is not the front server.
  auto added = common::testing::RunProgram(
      {.program = "/usr/sbin/ip", .args = {"addr", "add", "10.200.0.1/32", "dev", "lo"}});
  ASSERT_EQ(added.status, 0) << added.output;
  Serve();
  struct Case {
    std::string source;
    std::vector<std::string> headers;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"X-Forwarded-For: 203.0.113.9, 10.0.0.1"}, "203.0.113.9"},
      {"127.0.0.1", {"X-Real-IP: 198.51.100.4"}, "198.51.100.4"},
      {"10.200.0.1", {}, "10.200.0.1"},
      {"10.200.0.1", {"X-Forwarded-For: 203.0.113.9"}, "10.200.0.1"},
      {"10.200.0.1", {"X-Real-IP: 198.51.100.4"}, "10.200.0.1"},
  };
  for (const auto& tc : cases) {
    // Cleared for each case, so that exactly one "[HTTP]" line is expected below.
    log_->Clear();
    // --interface binds curl to the source address, which the server then sees as its peer.
    std::vector<std::string> args = {"-sS", "--max-time", "5", "--interface", tc.source};
    for (const auto& h : tc.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back("http://127.0.0.1:59000/ip");
    auto r = common::testing::RunProgram({.program = "/usr/bin/curl", .args = args});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, tc.want) << tc.source;
    // Logs see the same address.
    auto lines = log_->With("[HTTP] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(std::string(15 - tc.want.size(), ' ') + tc.want + " | GET "));
  }
}

}  // namespace
}  // namespace hub::api
