/*
 * Exercises the session routes over a real server with nothing but a session manager behind them.
 * Login() creates sessions directly in the manager, and requests then list, show or end them or
 * change the settings. No authentication stands in front of the routes, so a token only serves to
 * tell which session is the caller's own. Expected numbers rest on sessions being numbered from 1
 * in order of creation.
 */
#include "hub/runtime/auth/session/api/api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/auth/model/test_support.hpp"

namespace hub::auth::session::api {
namespace {

using namespace std::chrono_literals;
using common::http::testing::RequestText;
using common::http::testing::TestClient;
using nlohmann::json;

class SessionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sm_ = std::make_unique<SessionManager>(
        std::make_shared<Settings>(SessionConf{1440, 1024, 5, 5}, dir_ / "conf/sessions.json"), clock_,
        std::make_shared<testing::CaptureLogger>());
    engine_ = hub::api::NewEngine(std::make_shared<testing::CaptureLogger>());
    // The routes keep a pointer to this manager, so a test that replaces sm_ has to rebuild engine
    // and server too.
    Register(*engine_, *sm_);
    server_ = hub::api::testing::Serve(engine_);
  }

  std::string Login(int64_t uid) {
    return sm_->CreateSession(uid, "user" + std::to_string(uid), {}, "192.0.2." + std::to_string(uid), std::nullopt)
        .value();
  }

  // A body goes out as `type` (none when empty).
  std::pair<int, std::string> Do(std::string_view method, std::string_view target, const std::string& token = "",
                                 std::string_view body = {}, std::string type = "application/json") {
    // Each request uses a connection of its own, so no answer can be left over from an earlier
    // one.
    TestClient client(server_->Port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty() && !type.empty()) headers.emplace_back("Content-Type", type);
    EXPECT_TRUE(client.Send(RequestText(method, target, headers, body)));
    // If no answer comes within five seconds, a default response takes its place and the caller's
    // comparison reports it.
    auto r = client.Read(5s).value_or(common::http::testing::TestResponse{});
    return {r.status, r.body};
  }
  static std::string Error(int code, std::string_view message) {
    return json{{"error", {{"code", code}, {"message", message}}}}.dump();
  }
  std::vector<int64_t> Listed(std::string_view target, const std::string& token = "") {
    auto [status, body] = Do("GET", target, token);
    EXPECT_EQ(status, 200) << body;
    std::vector<int64_t> ids;
    json list = json::parse(body);
    for (const auto& e : list["data"]) ids.push_back(e["userId"]);
    // Sorted, so that the tests do not depend on the order in which the manager lists sessions.
    // Duplicates are kept on purpose.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  common::testing::TempDir dir_;
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
  std::unique_ptr<SessionManager> sm_;
  std::shared_ptr<hub::api::Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
};

TEST_F(SessionRoutesTest, Listings) {
  EXPECT_EQ(Do("GET", "/sessions"), std::make_pair(200, std::string(R"({"count":0,"data":[]})")));
  // An account without sessions gives null, while the full listing above gives an empty array.
  // Clients see both forms.
  EXPECT_EQ(Do("GET", "/sessions?userIds=3"), std::make_pair(200, std::string(R"({"count":0,"data":null})")));
  Login(3);
  Login(3);
  std::string mine = Login(4);
  EXPECT_EQ(Listed("/sessions"), (std::vector<int64_t>{3, 3, 4}));
  // The part that is no number is skipped, and the repeated account contributes its two sessions
  // twice.
  EXPECT_EQ(Listed("/sessions?userIds=3,x,3"), (std::vector<int64_t>{3, 3, 3, 3}));
  EXPECT_EQ(Listed("/sessions?userIds="), (std::vector<int64_t>{3, 3, 4}));

  // With the caller's own token, exactly its entry is marked.
  json list = json::parse(Do("GET", "/sessions", mine).second);
  int current = 0;
  for (const auto& e : list["data"]) {
    // An entry has six fields, and the caller's own has isCurrent as a seventh. The others lack
    // the field rather than carrying false.
    EXPECT_EQ(e.size(), e["userId"] == 4 ? 7u : 6u) << e.dump();
    if (e.contains("isCurrent")) {
      ++current;
      // The session of user 4 was the third one created.
      EXPECT_EQ(e["id"], 3);
    }
  }
  EXPECT_EQ(current, 1);
  EXPECT_EQ(list["count"], 3);

  auto [status, body] = Do("GET", "/sessions/3", mine);
  EXPECT_EQ(status, 200);
  json one = json::parse(body);
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["data"][0]["sourceIp"], "192.0.2.4");
  EXPECT_EQ(one["data"][0]["isCurrent"], true);
  EXPECT_FALSE(body.find(mine) != std::string::npos) << "a token went out";
  // The mark is missing both when the caller looks at another session and when the request has no
  // token at all.
  EXPECT_FALSE(json::parse(Do("GET", "/sessions/1", mine).second)["data"][0].contains("isCurrent"));
  EXPECT_FALSE(json::parse(Do("GET", "/sessions/1").second)["data"][0].contains("isCurrent"));
  for (std::string_view target : {"/sessions/9", "/sessions/x"})
    EXPECT_EQ(Do("GET", target), std::make_pair(404, Error(404, "session not found"))) << target;
}

TEST_F(SessionRoutesTest, Ending) {
  // Sessions 1 and 2 belong to user 3, session 3 to user 4 and session 4 to user 5.
  Login(3);
  Login(3);
  Login(4);
  Login(5);
  for (std::string_view target : {"/sessions/9", "/sessions/x"})
    EXPECT_EQ(Do("DELETE", target), std::make_pair(404, Error(404, "session not found"))) << target;
  EXPECT_EQ(Do("DELETE", "/sessions/1"), std::make_pair(204, std::string()));
  EXPECT_FALSE(sm_->GetSession(1).has_value());
  EXPECT_EQ(Do("DELETE", "/sessions"),
            std::make_pair(400, Error(400, "invalid input, err: parameter ids or userIds required")));
  // An empty list is accepted and ends nothing, so the three sessions left after the first
  // deletion remain.
  EXPECT_EQ(Do("DELETE", "/sessions?ids=").first, 204);
  EXPECT_EQ(sm_->GetSessionByUser(-1).size(), 3u);
  // Both parameters apply in one request: ids ends session 2 and passes over x and 99, userIds
  // ends session 4. Only session 3, of user 4, is left.
  EXPECT_EQ(Do("DELETE", "/sessions?ids=2,x,99&userIds=5").first, 204);
  EXPECT_EQ(Listed("/sessions"), std::vector<int64_t>{4});
}

TEST_F(SessionRoutesTest, Settings) {
  const std::string current = R"({"data":{"timeoutMin":1440,"maxCount":1024,"maxCountByUser":5,"idleTimeoutMin":5}})";
  EXPECT_EQ(Do("GET", "/sessions/configuration"), std::make_pair(200, current));
  // The request succeeds, but maxCount stays at 1024, since this route does not let clients change
  // it.
  EXPECT_EQ(Do("PUT", "/sessions/configuration", "", R"({"maxCount":64})"), std::make_pair(200, current));
  EXPECT_EQ(Do("PUT", "/sessions/configuration", "", R"({"timeoutMin":30})"),
            std::make_pair(400, Error(400, R"(invalid input, err: field "timeoutMin" must be at least 60)")));
  EXPECT_EQ(Do("PUT", "/sessions/configuration", "", R"({"timeoutMin":"x"})"),
            std::make_pair(400, Error(400, R"(invalid input, err: field "timeoutMin" must be an integer)")));
  // Only a body declared JSON is decoded: a cross-site form can post the others.
  const auto notJSON =
      std::make_pair(400, Error(400, "invalid input, err: request Content-Type isn't application/json"));
  for (const std::string type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data", ""}) {
    // The body itself would be acceptable, so the refusal can only come from the declared type.
    // The empty type stands for a request without the header.
    EXPECT_EQ(Do("PUT", "/sessions/configuration", "", R"({"idleTimeoutMin":9})", type), notJSON) << type;
  }
  // A type ending in +json counts as JSON, and upper or lower case does not matter. The value sent
  // equals the one in force, so the settings stay as they were.
  EXPECT_EQ(Do("PUT", "/sessions/configuration", "", R"({"maxCountByUser":5})", "Application/Merge-Patch+JSON"),
            std::make_pair(200, current));
  // Without a body there is no type to object to, so the error comes from the decoder instead.
  EXPECT_EQ(Do("PUT", "/sessions/configuration", "", "", ""),
            std::make_pair(400, Error(400, "invalid input, err: invalid JSON: empty body")));
  EXPECT_EQ(Do("POST", "/sessions/configuration"), std::make_pair(405, Error(405, "POST")));
  EXPECT_EQ(Do("DELETE", "/sessions/configuration"), std::make_pair(405, Error(405, "DELETE")));
  // This is the one request here that changes the settings. It comes last because the comparisons
  // before it expect the initial ones.
  EXPECT_EQ(Do("PUT", "/sessions/configuration", "", R"({"idleTimeoutMin":7})"),
            std::make_pair(200, std::string(R"({"data":{"timeoutMin":1440,"maxCount":1024,"maxCountByUser":5,"idleTimeoutMin":7}})")));
  EXPECT_EQ(common::testing::ReadFile(dir_ / "conf/sessions.json"),
            R"({"timeoutMin":1440,"maxCount":1024,"maxCountByUser":5,"idleTimeoutMin":7})");
}

TEST_F(SessionRoutesTest, SettingsThatCannotBeSavedStayInForce) {
  // A file standing where the directory should be makes the save fail whatever rights the test
  // runs with, which a read-only directory would not do for a privileged user.
  common::testing::WriteFile(dir_ / "blocker", "a file where a directory should be");
  sm_ = std::make_unique<SessionManager>(
      std::make_shared<Settings>(SessionConf{1440, 1024, 5, 5}, dir_ / "blocker/sessions.json"), clock_,
      std::make_shared<testing::CaptureLogger>());
  // The running routes still point to the manager just replaced, so they are rebuilt before the
  // next request is sent.
  server_.reset();
  engine_ = hub::api::NewEngine(std::make_shared<testing::CaptureLogger>());
  Register(*engine_, *sm_);
  server_ = hub::api::testing::Serve(engine_);
  // The failed save is expected, so the plain log is silenced for it and restored afterwards.
  auto old = model::SetPlainLogSink([](std::string_view) {});
  EXPECT_EQ(Do("PUT", "/sessions/configuration", "", R"({"maxCountByUser":3})"),
            std::make_pair(500, Error(500, "failed to save the configuration")));
  model::SetPlainLogSink(old);
  // The client was told of the failure, yet the new limit applies in memory; what failed is
  // keeping it in the file.
  EXPECT_EQ(sm_->GetConfiguration().MaxCountByUser, 3);
}

}  // namespace
}  // namespace hub::auth::session::api
