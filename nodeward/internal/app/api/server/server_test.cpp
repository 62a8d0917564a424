/*
 * Runs the real server on a thread of its own and drives it with curl over the loopback address,
 * comparing statuses, bodies, headers and log text. The fixture starts a fresh server, registry
 * and task store for each test and learns the port from the listening callback before any request
 * is sent. Its MQTT client is permanently disconnected, so a command that gets as far as
 * publishing shows up as a 500 and must leave no task in the store. The duration and mode texts
 * are checked without a server.
 */
#include "nodeward/internal/app/api/server/server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/testing/curl.hpp"
#include "common/testing/tempdir.hpp"
#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"

namespace nodeward::api::server {
namespace {

using namespace std::chrono_literals;
using ::common::testing::Curl;

// A client whose broker connection is down.
class Disconnected final : public message::Publisher {
 public:
  // Publishing has to stop at this answer: a call to PublishAndWait fails the test that caused it.
  bool IsConnected() const override { return false; }
  Outcome PublishAndWait(const std::string&, const std::string&, std::chrono::milliseconds, std::string&) override {
    ADD_FAILURE() << "published without a connection";
    return Outcome::kFailed;
  }
};

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.MQTTClient = &client_;
    server_.Store = &store_;
    server_.Nodes = &nodes_;
    // Port 0 lets the system pick a free port, so runs do not collide. The real number comes only
    // through the listening callback.
    server_.Port = 0;
    server_.log = log_;
    server_.logs = routes::Loggers{log_, log_, log_};
    std::promise<std::uint16_t> port;
    auto listening = port.get_future();
    // Run blocks until its stop token is raised, hence the separate thread. The promise carries
    // the port back and also marks the moment from which requests can be answered.
    runner_ = std::jthread([this, &port](std::stop_token stop) {
      server_.Run(stop, [&port](std::uint16_t p) { port.set_value(p); });
    });
    ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
    base_ = "http://127.0.0.1:" + std::to_string(listening.get());
  }

  std::string lines_;
  // The server's threads append to lines_ through the logger while a test may read it, so both
  // sides take this lock.
  std::mutex mu_;
  ::common::log::Logger log_{::common::log::Level::Debug, [this](std::string_view l) {
                               std::lock_guard lock(mu_);
                               lines_ += l;
                             }};
  nodeward::common::ManualClock clock_;
  node::GroupNode nodes_{node::Context{&clock_, log_, log_}};
  session::HmapSession store_{clock_, log_};
  Disconnected client_;
  Server server_;
  std::string base_;
  std::jthread runner_;  // last: stopped before the rest goes
};

TEST_F(ApiServerTest, AnswersAsTheTableSays) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // Built inside the test because base_ is known only after SetUp. The first two rows differ only
  // in the method: -I sends HEAD, the one method registered for the health path, so a GET there is
  // a 404.
  const Case cases[] = {
      {{"-I", base_ + "/api/v1/health"}, 200, ""},
      {{base_ + "/api/v1/health"}, 404, "404 page not found"},
      {{base_ + "/api/v1/other"}, 404, "404 page not found"},
      {{"-X", "PATCH", base_ + "/api/v1/metric"}, 404, "404 page not found"},
      {{base_ + "/api/v1/eon"}, 200, R"({"data":{"groups":null}})"},
      {{base_ + "/api/v1/eon/G"}, 404, R"({"data":"The Group:G Not Found"})"},
      {{base_ + "/api/v1/task"}, 200, R"({"data":{}})"},
      {{base_ + "/api/v1/task/x"}, 404, R"({"error":"task not found"})"},
      {{"-X", "DELETE", base_ + "/api/v1/task"}, 204, ""},
      {{"-X", "PUT", "--data-binary", "", base_ + "/api/v1/metric"}, 400, R"({"error":"invalid JSON: empty body"})"},
      {{"-X", "PUT", "--data-binary", R"({"groupId":"G","nodeId":"N","name":"n","value":null})", base_ + "/api/v1/metric"},
       400, R"({"error":"required field: groupId, nodeId, name, value"})"},
      // The broker is away: refused at once, nothing waited for.
      {{"-X", "POST", "--data-binary", R"({"groupId":"G","nodeId":"N","name":"Node Control/Rebirth","value":true})",
        base_ + "/api/v1/task"},
       500, R"({"error":"MQTT client is not connected, cannot publish to G/N"})"},
  };
  for (const auto& tc : cases) {
    auto a = Curl(tc.args);
    EXPECT_EQ(a.status, tc.status) << tc.args.back();
    EXPECT_EQ(a.body, tc.body) << tc.args.back();
    // Only JSON answers promise this content type; the plain 404 text and the empty bodies are
    // left out of the check.
    if (tc.body.starts_with("{")) {
      EXPECT_NE(a.headers.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << a.headers;
    }
  }
  EXPECT_TRUE(store_.GetAll().empty()) << "the rebirth that could not be sent left no task";
}

// A page in a browser that reaches the port may send a POST with a text body
// to any address without asking first; the browser tells where it came from.
// Such a request must not become a command, while clients that are no
// browser (no Origin, no Sec-Fetch-Site) and the port's own pages go on.
TEST_F(ApiServerTest, BrowserRequestsFromOtherSitesSendNoCommand) {
  const std::string rebirth = R"({"groupId":"G","nodeId":"N","name":"Node Control/Rebirth","value":true})";
  const std::string host = base_.substr(std::string("http://").size());
  const std::string refused = R"({"error":"cross-origin request refused"})";
  // Here a 500 with this text is the sign of acceptance: the request passed the cross-site check
  // and got as far as the disconnected client.
  const std::string unsent = R"({"error":"MQTT client is not connected, cannot publish to G/N"})";
  struct Case {
    std::vector<std::string> headers;
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{"Origin: http://elsewhere.example", "Sec-Fetch-Site: cross-site", "Content-Type: text/plain"}, "POST",
       "/api/v1/task", 403, refused},
      {{"Origin: http://elsewhere.example", "Content-Type: text/plain"}, "POST", "/api/v1/task", 403, refused},
      {{"Origin: null", "Content-Type: text/plain"}, "POST", "/api/v1/task", 403, refused},
      {{"Sec-Fetch-Site: same-site", "Content-Type: text/plain"}, "POST", "/api/v1/task", 403, refused},
      {{"Origin: http://elsewhere.example"}, "PUT", "/api/v1/metric", 403, refused},
      {{"Origin: http://elsewhere.example"}, "DELETE", "/api/v1/task", 403, refused},
      // Not from a browser, or from the API's own origin: served as before.
      {{"Content-Type: text/plain"}, "POST", "/api/v1/task", 500, unsent},
      {{"Origin: http://" + host, "Content-Type: application/json"}, "POST", "/api/v1/task", 500, unsent},
      {{"Origin: http://elsewhere.example", "Sec-Fetch-Site: same-origin"}, "POST", "/api/v1/task", 500, unsent},
      {{"Sec-Fetch-Site: none"}, "POST", "/api/v1/task", 500, unsent},
      // Reads change nothing (and without cross-origin answers a page cannot see them).
      {{"Origin: http://elsewhere.example", "Sec-Fetch-Site: cross-site"}, "GET", "/api/v1/eon", 200,
       R"({"data":{"groups":null}})"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args{"-X", tc.method};
    for (const auto& h : tc.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    // Every POST and PUT carries a complete rebirth command, so a refusal is due to the headers
    // and not to a body that would have failed anyway.
    if (tc.method == "POST" || tc.method == "PUT") {
      args.push_back("--data-binary");
      args.push_back(rebirth);
    }
    args.push_back(base_ + tc.path);
    auto a = Curl(args);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.headers.front();
    EXPECT_EQ(a.body, tc.body) << tc.method << " " << tc.headers.front();
  }
  EXPECT_TRUE(store_.GetAll().empty());
}

TEST_F(ApiServerTest, OversizedBodiesAnswer413) {
  ::common::testing::TempDir dir;
  // One byte over the limit, 1048577 bytes, is the smallest body that must be refused.
  std::string big(kBodyLimit + 1, ' ');
  std::ofstream(dir / "big.json") << big;
  // The @ makes curl read the body from the file, which keeps a megabyte off its command line.
  auto a = Curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", "@" + (dir / "big.json").string(),
                 base_ + "/api/v1/metric"});
  EXPECT_EQ(a.status, 413);
}

TEST_F(ApiServerTest, RequestLogLeavesOutTheHealthProbe) {
  ::testing::internal::CaptureStdout();
  Curl({"-I", base_ + "/api/v1/health"});
  // %0A is a line feed once decoded. The log must show it as the two characters \n inside the
  // quotes.
  Curl({base_ + "/api/v1/task/some%0Aid"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("health"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(| 404 |)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"( |       127.0.0.1 | GET )"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(| GET     "/api/v1/task/some\nid")"), std::string::npos) << out;
  // Exactly one line feed proves two things: the probe wrote no line, and the one in the path did
  // not split the entry.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(ApiServerTest, StopsWhenAsked) {
  runner_.request_stop();
  // After the join Run has returned, so its shutdown messages are already in lines_.
  runner_.join();
  std::lock_guard lock(mu_);
  EXPECT_NE(lines_.find("Shutdown Server ..."), std::string::npos) << lines_;
  EXPECT_NE(lines_.find("api server shutdown timeout of 10 seconds."), std::string::npos) << lines_;
  // The log names the configured port, 0 here, not the one the system chose.
  EXPECT_NE(lines_.find("serve::0"), std::string::npos) << lines_;
}

TEST(ApiServerText, DurationsAndModes) {
  EXPECT_EQ(DurationText(999ns), "999ns");
  // Formatted as 1.500 first, then stripped of trailing zeros.
  EXPECT_EQ(DurationText(1500ns), "1.5µs");
  EXPECT_EQ(DurationText(2345678ns), "2.345678ms");
  // The nine zeros go and then the bare point, leaving 3.
  EXPECT_EQ(DurationText(3s), "3s");
  // One whole minute is split off and the remaining 5.123 s keep their fraction.
  EXPECT_EQ(DurationText(65s + 123ms), "1m5.123s");
  // Once hours appear, zero minutes and seconds are still written.
  EXPECT_EQ(DurationText(3600s), "1h0m0s");
  EXPECT_EQ(DurationText(2h + 3min + 4500ms), "2h3m4.5s");
  // Below a minute the fraction stays; the next case, above it, is cut down to 65 s before
  // formatting.
  EXPECT_EQ(LatencyText(59s + 250ms), "59.25s");
  EXPECT_EQ(LatencyText(65s + 123ms), "1m5s");
  EXPECT_EQ(ModeFromText(""), Mode::kDebug);
  EXPECT_EQ(ModeFromText("release"), Mode::kRelease);
  EXPECT_EQ(ModeFromText("test"), Mode::kTest);
  // Mode names are case-sensitive.
  EXPECT_EQ(ModeFromText("Release"), std::nullopt);
}

}  // namespace
}  // namespace nodeward::api::server
