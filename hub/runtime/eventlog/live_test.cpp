/*
 * Tests the line splitter on its own and the bridge against a real HTTP server on the loopback
 * interface. Each bridge test installs a handler with Serve, runs RunBridge and checks what `send`
 * received and how the bridge came to an end. Upper time limits of 5 s tell a prompt end from a
 * bridge that hangs.
 */
#include "hub/runtime/eventlog/live.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/http/server.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/eventlog/export.hpp"

namespace hub::eventlog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Feeds the chunks in turn to the same splitter, so a line may begin in one and end in another.
// The lines are copied because the views do not outlast the callback.
std::vector<std::string> Split(LineSplitter& s, std::vector<std::string> chunks) {
  std::vector<std::string> lines;
  for (const auto& c : chunks) s.Feed(c, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

TEST(LineSplitterTest, LinesAcrossChunksAndLongerThanABuffer) {
  LineSplitter s(kMaxStreamLine);
  std::string longLine = "data:" + std::string(10000, 'x');
  // The "\r" and its "\n" arrive in different chunks, and the long line is split at 4096. The last
  // line feed closes an empty line, which is delivered too.
  EXPECT_THAT(Split(s, {"a\r", "\nb", "c\n", longLine.substr(0, 4096), longLine.substr(4096) + "\n\n"}),
              ElementsAre("a", "bc", longLine, ""));
}

TEST(LineSplitterTest, ALineOverTheBoundIsDroppedWholeNotInPieces) {
  LineSplitter s(8);
  // 12 bytes against a bound of 8: neither the first part nor the rest may appear, and the next
  // line is intact.
  EXPECT_THAT(Split(s, {"12345", "6789012\nok\n"}), ElementsAre("ok"));
  EXPECT_EQ(s.Dropped(), 1u);
}

// A stand-in for the API server: one Server-Sent Events stream per request.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    logging::Init();
  }
  // Has to run before Url, which asks the started server for its port.
  void Serve(std::function<void(common::http::Context&)> handler) {
    server_ = std::make_unique<common::http::Server>(common::http::ServerOptions{}, std::move(handler));
    ASSERT_TRUE(server_->Start());
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/events?monitor";
  }

  // Members are destroyed in reverse order, so the server goes before the counter its handlers
  // use.
  common::testing::TempDir root_;
  std::atomic<int> requests_{0};
  std::unique_ptr<common::http::Server> server_;
};

TEST_F(BridgeTest, ForwardsEveryEventLongOnesIncludedAndAsksAgainAfterTheStreamEnds) {
  events::Log big{.ID = 7, .Message = std::string(9000, 'm'), .Severity = "inform", .Code = 10009};
  Serve([&](common::http::Context& c) {
    ++requests_;
    auto s = c.Stream(200, "text/eventlog-stream");
    s->Write(": connected\n\n");
    s->Write(SSEMessage(7, big));
    // Neither the broken JSON nor the empty data line may reach `send`.
    s->Write("data:{not json}\n\ndata:\n\n");
    s->Write(SSEMessage(8, events::Log{.ID = 8, .Message = "short"}));
    s->Close();
  });
  std::vector<std::string> got;
  std::stop_source stop;
  std::jthread bridge([&](std::stop_token) {
    RunBridge(
        stop.get_token(), BridgeOptions{.url = Url(), .retry = 50ms},
        [&](std::string json) {
          got.push_back(std::move(json));
          // Each stream holds two valid events, so the fourth is the last of the second request.
          // Stop is requested from inside `send`, which still accepts the message.
          if (got.size() == 4) stop.request_stop();
          return true;
        },
        logging::New());
  });
  // `got` has no lock; joining first makes the bridge thread's writes visible to the checks.
  bridge.join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], events::EncodeLog(big));
  EXPECT_EQ(got[1], events::EncodeLog(events::Log{.ID = 8, .Message = "short"}));
  EXPECT_EQ(got[2], got[0]) << "the stream is read again after it ended";
  EXPECT_GE(requests_.load(), 2);
}

TEST_F(BridgeTest, EndsWhenTheReaderIsGoneAndOnStopWhileWaiting) {
  Serve([&](common::http::Context& c) {
    auto s = c.Stream(200, "text/eventlog-stream");
    s->Write(SSEMessage(1, events::Log{.ID = 1, .Message = "one"}));
    // The stream stays open: the bridge must end on its own.
  });
  // The empty stop token can never be triggered, so only the refusing `send` can end this bridge.
  auto gone = std::async(std::launch::async, [&] {
    RunBridge(
        {}, BridgeOptions{.url = Url()}, [](std::string) { return false; }, logging::New());
  });
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);

  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    RunBridge(
        stop.get_token(), BridgeOptions{.url = Url()}, [](std::string) { return true; }, logging::New());
  });
  // Time for the bridge to connect and sit waiting on the open stream, so that the stop has to
  // interrupt a wait.
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

TEST_F(BridgeTest, EndsOnceTheReaderMayNoLongerRead) {
  Serve([&](common::http::Context& c) {
    ++requests_;
    auto s = c.Stream(200, "text/eventlog-stream");
    s->Write(SSEMessage(1, events::Log{.ID = 1, .Message = "one"}));
    // The stream stays open: only the reader's liveness can end the bridge.
  });
  // Atomic, as the test changes or reads these while the bridge runs on another thread.
  std::atomic<bool> alive{true};
  std::atomic<int> sent{0};
  auto ended = std::async(std::launch::async, [&] {
    RunBridge(
        {}, BridgeOptions{.url = Url(), .alive = [&] { return alive.load(); }, .checkEvery = 100ms},
        [&](std::string) {
          ++sent;
          return true;
        },
        logging::New());
  });
  // Half a second spans several checks at 100 ms each, and none of them may end the stream while
  // `alive` is true.
  EXPECT_EQ(ended.wait_for(500ms), std::future_status::timeout) << "alive: the bridge reads on";
  EXPECT_EQ(sent.load(), 1);
  alive = false;
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  // Still one request: losing the right to read ends the bridge instead of starting a retry.
  EXPECT_EQ(requests_.load(), 1);

  // Not alive from the start: no request at all.
  RunBridge(
      {}, BridgeOptions{.url = Url(), .alive = [] { return false; }}, [](std::string) { return true; },
      logging::New());
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(BridgeTest, RetriesWhenNobodyListens) {
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    // The request to port 1 is expected to fail at once, leaving the bridge in its 10 s pause.
    // Ending within 5 s therefore shows that stop cuts the pause short.
    RunBridge(
        stop.get_token(), BridgeOptions{.url = "http://127.0.0.1:1/events?monitor", .retry = 10s},
        [](std::string) { return true; }, logging::New());
  });
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the wait ends on stop";
}

}  // namespace
}  // namespace hub::eventlog
