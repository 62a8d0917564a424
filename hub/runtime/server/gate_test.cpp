/*
 * Calls Gate directly, with no socket or engine: a request is built from a method, a target and
 * headers, and the gate's return or its HttpError becomes a pair of status and message to compare.
 * Sessions come from a real SessionManager that stores to a temporary directory and runs on a
 * manual clock. The expected results follow the order in Gate::Check: access control off or an
 * open path, the loopback token, the API key routes, staged files, and last the session check.
 */
#include "hub/runtime/server/gate.hpp"

#include <gtest/gtest.h>

#include "common/http/context.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/http_error.hpp"
#include "hub/runtime/auth/middleware/middleware.hpp"
#include "hub/runtime/auth/schedule/clock.hpp"
#include "hub/runtime/auth/session/session.hpp"
#include "hub/runtime/logging/capture_logger.hpp"

namespace hub::runtime::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Outcome = std::pair<int, std::string>;

// 0 is no HTTP status, so a pass cannot be mistaken for an error. "unknown token" means that no
// credential was found, "invalid token" that one was given but not accepted, and "forbidden" that
// the session is valid but lacks the right.
const Outcome kPass{0, ""};
const Outcome kUnknown{401, "unknown token"};
const Outcome kInvalid{401, "invalid token"};
const Outcome kForbidden{403, "forbidden"};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = std::make_shared<logging::testing::CaptureLogger>();
    auth::middleware::SetLogger(log);
    sessions_ = std::make_unique<auth::session::SessionManager>(
        std::make_shared<auth::session::Settings>(auth::session::SessionConf{1440, 1024, 32, 5},
                                                  dir_ / "sessions.json"),
        clock_, log);
  }
  // The middleware's logger is set globally and would otherwise carry over from this case into the
  // next.
  void TearDown() override { auth::middleware::SetLogger(nullptr); }

  // Makes a session for user 7 with one permission that maps paths to rights, such as "/sessions"
  // to "ro", and returns its bearer token. value() throws if no session could be made, which fails
  // the case at once.
  std::string Login(std::map<std::string, std::string> urls) {
    return sessions_
        ->CreateSession(7, "user7", {auth::model::Permission{"P", "p", "", std::move(urls)}}, "192.0.2.1",
                        std::nullopt)
        .value();
  }

  Outcome Check(const Gate& gate, std::string_view method, std::string_view target, const Headers& headers) {
    common::http::Context raw;
    raw.request().SetMethod(method);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns an Outcome.
    EXPECT_TRUE(raw.request().SetTarget(target).has_value()) << target;
    for (const auto& [n, v] : headers) raw.request().headers().Add(n, v);
    api::Context c(raw);
    try {
      gate.Check(c);
    } catch (const api::HttpError& e) {
      // Only HTTP errors are turned into a result; any other exception leaves the helper and fails
      // the test.
      return {e.Status(), e.Error()};
    }
    return kPass;
  }

  common::testing::TempDir dir_;
  std::shared_ptr<auth::schedule::ManualClock> clock_ = std::make_shared<auth::schedule::ManualClock>();
  std::unique_ptr<auth::session::SessionManager> sessions_;
  // Built from clock_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  auth::middleware::WebSocketTokens webSocketTokens_{clock_};
};

TEST_F(GateTest, EveryRequestButTheOpenOnesNeedsACredential) {
  const std::string loopback = NewLoopbackToken();
  Gate gate(loopback, false, *sessions_, webSocketTokens_);
  // Both sessions belong to the same user and are used side by side below, so the second login
  // must leave the first one valid.
  const std::string reader = Login({{"/sessions", "ro"}});
  const std::string admin = Login({{"*", "rw"}});
  auto bearer = [](const std::string& token) { return Headers{{"Authorization", "Bearer " + token}}; };
  struct Case {
    std::string name;
    std::string method, target;
    Headers headers;
    Outcome want;
  };
  // Open paths are compared after decoding and without the query: "/%61uth" is /auth, but
  // "/auth/../databases/backup" is not. For PATCH, "/1" after the enrolment path is a single id,
  // while "/1/x" has a second slash and is refused. The API key routes pass on method and path
  // alone, so even a request without a key goes through to its handler. The preflight and
  // /users/me are on none of the gate's own lists; AuthenticateRequest lets them pass.
  const Case cases[] = {
      {"the probe", "GET", "/_/ping", {}, kPass},
      {"the login", "POST", "/auth", {}, kPass},
      {"the front server's check", "GET", "/auth", {}, kPass},
      {"the login with a query", "POST", "/auth?x=1", {}, kPass},
      {"the login spelt with an escape", "POST", "/%61uth", {}, kPass},
      {"a path through the login", "GET", "/auth/../databases/backup", {}, kUnknown},
      {"a sub-path of /auth", "PUT", "/auth/refresh", {}, kUnknown},
      {"the probe's neighbour", "GET", "/_/ping/x", {}, kUnknown},
      {"a file staged for devices", "GET", "/temp/img.rom", {}, kPass},
      {"its size", "HEAD", "/temp/img.rom", {}, kPass},
      {"writing there", "PUT", "/temp/img.rom", {}, kUnknown},
      {"the staging folder itself", "GET", "/temp/", {}, kUnknown},
      {"below the staging folder", "GET", "/temp/devicemgr/upload/a.rom", {}, kUnknown},
      {"out of the staging folder", "GET", "/temp/../databases/backup", {}, kUnknown},
      {"a backup", "GET", "/databases/backup", {}, kUnknown},
      {"a lock setting", "PUT", "/auth-lock", {}, kUnknown},
      {"a new role", "POST", "/roles", {}, kUnknown},
      {"ending sessions", "DELETE", "/sessions?userIds=1", {}, kUnknown},
      {"a restore", "PUT", "/databases/restore", {}, kUnknown},
      {"a preflight", "OPTIONS", "/roles", {}, kPass},
      {"the loopback token", "PUT", "/databases/restore", bearer(loopback), kPass},
      {"the built-in loopback token", "GET", "/databases/backup", bearer("pobz"), kInvalid},
      {"the loopback token cut short", "GET", "/databases/backup", bearer(loopback.substr(1)), kInvalid},
      {"the loopback token in the cookie",
       "GET",
       "/databases/backup",
       {{"Cookie", "authorization-http=Bearer+" + loopback}},
       kInvalid},
      {"a session with the right", "DELETE", "/sessions?userIds=1", bearer(admin), kPass},
      {"a session without the right", "DELETE", "/sessions?userIds=1", bearer(reader), kForbidden},
      {"headers that name a permitted request",
       "DELETE",
       "/sessions?userIds=1",
       {{"Authorization", "Bearer " + reader}, {"X-Real-Method", "GET"}, {"X-Original-URI", "/sessions"}},
       kForbidden},
      {"the caller's own account", "GET", "/users/me", bearer(reader), kPass},
      {"a forged session", "GET", "/users", bearer("a.b.c"), kInvalid},
      {"an enrolment with an API key", "POST", "/dps-api/v1/devices/enroll", {{"api-key", "k"}}, kPass},
      {"the enrolment list with an API key",
       "GET",
       "/dps-api/v1/devices/enroll?limit=2",
       {{"api-key", "k"}},
       kPass},
      {"a link switched with an API key", "PATCH", "/dps-api/v1/devices/enroll/1", {{"api-key", "k"}}, kPass},
      {"an enrolment without a key, refused by its handler", "POST", "/dps-api/v1/devices/enroll", {}, kPass},
      {"an enrolment deleted with a key",
       "DELETE",
       "/dps-api/v1/devices/enroll/1",
       {{"api-key", "k"}},
       kUnknown},
      {"one enrolment read with a key", "GET", "/dps-api/v1/devices/enroll/1", {{"api-key", "k"}}, kUnknown},
      {"a deeper path with a key", "PATCH", "/dps-api/v1/devices/enroll/1/x", {{"api-key", "k"}}, kUnknown},
      {"a registration with a key", "POST", "/dps-api/v1/devices/register", {{"api-key", "k"}}, kUnknown},
      {"another route with a key", "GET", "/users", {{"api-key", "k"}}, kUnknown},
  };
  // One gate serves all cases, as Check is const. A mismatch is reported with the case's name and
  // the rest still run.
  for (const auto& c : cases) EXPECT_EQ(Check(gate, c.method, c.target, c.headers), c.want) << c.name;
}

TEST_F(GateTest, WithoutALoopbackTokenNoneIsTaken) {
  Gate gate("", false, *sessions_, webSocketTokens_);
  // What follows "Bearer " is empty and would equal an empty token, at length 0 and with no bytes
  // to differ; the test for an empty loopback token at the start of IsLoopback prevents the match.
  EXPECT_FALSE(gate.IsLoopback("Bearer "));
  EXPECT_FALSE(gate.IsLoopback(""));
  // The outcome is "unknown token" and not "invalid token": an empty bearer value counts as no
  // credential.
  EXPECT_EQ(Check(gate, "GET", "/databases/backup", {{"Authorization", "Bearer "}}), kUnknown);
}

TEST_F(GateTest, WithAccessControlOffEverythingPasses) {
  Gate gate(NewLoopbackToken(), true, *sessions_, webSocketTokens_);
  EXPECT_EQ(Check(gate, "PUT", "/databases/restore", {}), kPass);
  // The forged token that is refused as invalid in the first case is not even looked at here,
  // because Check returns before reading any header.
  EXPECT_EQ(Check(gate, "POST", "/roles", {{"Authorization", "Bearer a.b.c"}}), kPass);
}

TEST(LoopbackToken, IsFreshRandomHex) {
  std::string a = NewLoopbackToken();
  std::string b = NewLoopbackToken();
  // NewLoopbackToken returns an empty string when the random source fails, so the length check
  // catches that as well.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace hub::runtime::server
