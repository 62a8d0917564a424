/*
 * Tests Admit together with the engine behind a real loopback server. Each request meets a bearer
 * check first and reaches the engine only when that check returns. The check and the engine write
 * to separate capture loggers, so a test can tell which layer answered. One test compares a
 * refused request with an admitted one; the other makes a handler throw and looks for masked
 * credentials in the logged dump of the request.
 */
#include "hub/runtime/api/middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/test_client.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/test_support.hpp"

namespace hub::api {
namespace {

using common::http::testing::RequestText;
using common::http::testing::TestClient;
using testing::CaptureLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MaskHTTPLine;
using ::testing::Not;

// A server whose requests first pass `check`, then the engine, as the API
// server runs them.
class AdmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = NewEngine(engineLog_);
    engine_->GET("/events", [](Context& c) { c.String(200, "events"); });
    engine_->GET("/panic", [](Context&) { throw std::runtime_error("boom"); });
    common::http::ServerOptions options;
    options.address = "127.0.0.1";
    server_ = std::make_unique<common::http::Server>(std::move(options), [this](common::http::Context& c) {
      // False means Admit has already written the refusal, so the engine must not run and answer a
      // second time.
      if (!Admit(c, checkLog_, [](Context& checked) {
            if (checked.GetHeader("Authorization") != "Bearer s3cr3t-bearer")
              server::HTTPErrorUnauthorized("unknown token");
          })) {
        return;
      }
      engine_->ServeHTTP(c);
    });
    // A fatal failure here keeps the test body from running against a server that is not
    // listening.
    ASSERT_TRUE(server_->Start());
  }

  common::http::testing::TestResponse Do(std::string_view target,
                                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestClient client(server_->Port());
    EXPECT_TRUE(client.Send(RequestText("GET", target, std::move(headers))));
    return client.Read().value_or(common::http::testing::TestResponse{});
  }

  static std::vector<std::string> Lines(const CaptureLogger& log, std::string_view prefix) {
    std::vector<std::string> out;
    // MaskHTTPLine returns a line unchanged when its time or latency has an unexpected form, so
    // such a line fails the exact comparison in the test; "[API]" lines pass through untouched.
    for (const auto& line : log.With(prefix)) out.push_back(MaskHTTPLine(line));
    return out;
  }

  std::shared_ptr<CaptureLogger> engineLog_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureLogger> checkLog_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<Engine> engine_;
  // Declared last and so destroyed first, while the engine and the loggers that its handler
  // reaches through this still exist.
  std::unique_ptr<common::http::Server> server_;
};

TEST_F(AdmitTest, ARefusalIsAnsweredAndLoggedAsTheEngineWould) {
  // Drops what was logged during SetUp, so that the emptiness check below speaks of this request
  // alone.
  engineLog_->Clear();
  auto refused = Do("/events?monitor&token=0a1b2c3d");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"code":401,"message":"unknown token"}})");
  EXPECT_EQ(refused.Header("Content-Type"), "application/json; charset=utf-8");
  // The engine never saw it; the refusal has the engine's two lines, the
  // one-shot token masked.
  EXPECT_THAT(engineLog_->Messages(), ::testing::IsEmpty());
  EXPECT_THAT(Lines(*checkLog_, "[API] "), ElementsAre("[API] GET    /events                  "));
  EXPECT_THAT(
      Lines(*checkLog_, "[HTTP] "),
      ElementsAre(
          "[HTTP] <time> | 401 | <latency> |       127.0.0.1 | GET      \"/events?monitor&token=*\"\n"));

  checkLog_->Clear();
  auto passed = Do("/events?monitor&token=0a1b2c3d", {{"Authorization", "Bearer s3cr3t-bearer"}});
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, "events");
  EXPECT_THAT(checkLog_->Messages(), ::testing::IsEmpty());
  EXPECT_THAT(
      Lines(*engineLog_, "[HTTP] "),
      ElementsAre(
          "[HTTP] <time> | 200 | <latency> |       127.0.0.1 | GET      \"/events?monitor&token=*\"\n"));
  for (const auto* log : {engineLog_.get(), checkLog_.get()}) {
    for (const auto& line : log->Messages()) EXPECT_THAT(line, Not(HasSubstr("0a1b2c3d")));
  }
}

TEST_F(AdmitTest, TheFaultDumpMasksCredentialsAndQueryTokens) {
  // The Authorization value gets the request past the check. The token stands both in the target
  // and in X-Original-URI, and x=1 shows that other parameters survive the masking.
  auto r = Do("/panic?token=0a1b2c3d&x=1", {{"Authorization", "Bearer s3cr3t-bearer"},
                                            {"Cookie", "a=b"},
                                            {"X-Original-URI", "/events?token=0a1b2c3d"}});
  EXPECT_EQ(r.status, 500);
  auto faults = engineLog_->With("panic recovered:");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_THAT(faults[0], HasSubstr("GET /panic?token=*&x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(faults[0], HasSubstr("Authorization: *\r\n"));
  EXPECT_THAT(faults[0], HasSubstr("Cookie: *\r\n"));
  EXPECT_THAT(faults[0], HasSubstr("X-Original-URI: /events?token=*\r\n"));
  EXPECT_THAT(faults[0], Not(HasSubstr("0a1b2c3d")));
  EXPECT_THAT(faults[0], Not(HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace hub::api
