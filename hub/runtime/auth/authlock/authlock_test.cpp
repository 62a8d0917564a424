/*
 * Checks the login facade together with its HTTP routes, on a running server, a manual clock and
 * temporary files. The fixture wires one account lock and one ban list to the same section, starts
 * them on an engine and serves it; tests then call the facade directly or send requests through
 * Do(). Both paths reach the same lock object, so a setting changed by PUT shows in IsLocked.
 */
#include "hub/runtime/auth/authlock/authlock.hpp"

#include <gtest/gtest.h>

#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/auth/model/test_support.hpp"

namespace hub::auth::authlock {
namespace {

using namespace std::chrono_literals;
using common::http::testing::RequestText;
using common::http::testing::TestClient;
using common::http::testing::TestResponse;
using common::testing::ReadFile;

// Three failures lock an account but five ban an address, so a count between them shows which
// brake acted.
constexpr std::string_view kSection = R"json({"accountSecurity": {
  "accountLock": {"enable": true, "failWindow": 15, "failTimes": 3, "lockWindow": 10},
  "fail2ban": {"enable": true, "maxRetryCount": 5, "maxRetryCountMin": 1, "maxRetryCountMax": 10,
    "findDuration": 10, "findDurationMin": 1, "findDurationMax": 1440,
    "bannedDuration": 5, "bannedDurationMin": 1, "bannedDurationMax": 60}}})json";

class AuthLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bans write a plain log line; this sink swallows it, and the previous sink is kept for
    // TearDown.
    old_ = model::SetPlainLogSink([](std::string_view) {});
    Make(kSection);
  }
  void TearDown() override {
    server_.reset();
    model::SetPlainLogSink(old_);
  }

  void Make(std::string_view section) {
    // The server goes first, so no request is served while the lock and engine behind it are
    // replaced.
    server_.reset();
    confmap::ConfMap conf{std::string(section)};
    auto accountLock = std::make_shared<acclock::AccountLock>(
        conf, acclock::Files{dir_ / "conf/acclock.json", dir_ / "tmp/auth/failrecords.json"}, clock_,
        std::make_shared<testing::CaptureLogger>());
    lock_ = std::make_shared<AuthLock>(accountLock, std::make_shared<fail2ban::Fail2Ban>(clock_), conf,
                                       dir_ / "conf/fail2ban.json");
    engine_ = api::NewEngine(std::make_shared<testing::CaptureLogger>());
    lock_->Start(*engine_);
    server_ = api::testing::Serve(engine_);
  }

  TestResponse Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    TestClient client(server_->Port());
    EXPECT_TRUE(client.Send(RequestText(method, target, {{"Content-Type", "application/json"}}, body)));
    // No answer within five seconds becomes an empty response, which fails the caller's comparison
    // instead of dereferencing nothing.
    return client.Read(5s).value_or(TestResponse{});
  }

  static model::User Account(int64_t id) {
    model::User u;
    u.ID = id;
    return u;
  }

  common::testing::TempDir dir_;
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
  std::shared_ptr<AuthLock> lock_;
  std::shared_ptr<api::Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
  model::PlainLogSink old_;
};

TEST_F(AuthLockTest, WithoutAnAddressNothingIsCounted) {
  auto user = Account(7);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(lock_->AddFailureRecord(std::nullopt, &user));
  EXPECT_FALSE(lock_->IsLocked(std::nullopt, &user));
}

TEST_F(AuthLockTest, UnknownNamesCountTowardsTheAddressOnly) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(lock_->AddFailureRecord("192.0.2.1", nullptr));
  EXPECT_FALSE(lock_->IsLocked("192.0.2.1", nullptr));
  // The fifth failure reaches maxRetryCount; the four before it, all at the same clock time, are
  // still inside findDuration.
  EXPECT_TRUE(lock_->AddFailureRecord("192.0.2.1", nullptr));
  EXPECT_TRUE(lock_->IsLocked("192.0.2.1", nullptr));
  auto user = Account(7);
  EXPECT_TRUE(lock_->IsLocked("192.0.2.1", &user));  // even with the right password
  EXPECT_FALSE(lock_->IsLocked("192.0.2.2", &user));
  EXPECT_FALSE(lock_->IsLocked(std::nullopt, &user));
}

TEST_F(AuthLockTest, TheFailureThatBansTheAddressDoesNotAdvanceTheAccount) {
  auto user = Account(7);
  for (int i = 0; i < 4; ++i) lock_->AddFailureRecord("192.0.2.1", nullptr);
  // The fifth failure for the address bans it, and the call returns before account 7 is counted.
  EXPECT_TRUE(lock_->AddFailureRecord("192.0.2.1", &user));  // banned
  // An empty list would also fit one counted failure; it is the three calls below that show the
  // count began at zero.
  EXPECT_TRUE(lock_->AccountLock().LockedUsers().empty());
  // Fresh addresses keep each address count at one, so a true answer can only come from the
  // account.
  EXPECT_FALSE(lock_->AddFailureRecord("192.0.2.2", &user));
  EXPECT_FALSE(lock_->AddFailureRecord("192.0.2.3", &user));
  EXPECT_TRUE(lock_->AddFailureRecord("192.0.2.4", &user));  // locked: the third counted failure
  EXPECT_TRUE(lock_->IsLocked(std::nullopt, &user));
  EXPECT_TRUE(lock_->IsLocked("192.0.2.9", &user));
}

TEST_F(AuthLockTest, ASuccessClearsAddressAndAccount) {
  auto user = Account(7);
  lock_->AddFailureRecord("192.0.2.1", &user);
  lock_->AddFailureRecord("192.0.2.1", &user);
  lock_->AddSuccessRecord("192.0.2.1", &user);
  // Had the two failures stayed, this would be the account's third and return true.
  EXPECT_FALSE(lock_->AddFailureRecord("192.0.2.1", &user));
  EXPECT_FALSE(lock_->AddFailureRecord("192.0.2.1", &user));
  EXPECT_TRUE(lock_->AddFailureRecord("192.0.2.1", &user));
}

TEST_F(AuthLockTest, StartWritesTheAddressBanSettings) {
  // No fail2ban.json existed, so the section's settings were written out; the prefix match relies
  // on the fixed key order.
  EXPECT_TRUE(ReadFile(dir_ / "conf/fail2ban.json").starts_with(R"({"enable":true,"maxRetryCount":5,)"));
}

TEST_F(AuthLockTest, TheSettingsRoutes) {
  auto r = Do("GET", "/auth-lock");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"enable":true,"failWindow":15,"failTimes":3,"lockWindow":10}})");

  r = Do("PUT", "/auth-lock", R"({"enable":true,"failWindow":30,"failTimes":4,"lockWindow":60})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"enable":true,"failWindow":30,"failTimes":4,"lockWindow":60}})");
  EXPECT_EQ(ReadFile(dir_ / "conf/acclock.json"),
            R"({"enable":true,"failWindow":30,"failTimes":4,"lockWindow":60})");
  // r still holds the answer to the PUT, so the GET must repeat it byte for byte.
  EXPECT_EQ(Do("GET", "/auth-lock").body, r.body);
}

TEST_F(AuthLockTest, SettingsRefusals) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Messages carry escaped quotes because they are compared with the raw JSON body. In the second
  // row the missing numbers read as 0 rather than as the current settings, so failWindow is the
  // first bound broken.
  const Case cases[] = {
      {R"({"enable":true,"failWindow":15,"failTimes":2,"lockWindow":10})",
       R"(invalid input, err: field \"failTimes\" must be at least 3)"},
      {R"({"enable":true})", R"(invalid input, err: field \"failWindow\" must be at least 1)"},
      {R"({"enable":"yes","failWindow":15,"failTimes":3,"lockWindow":10})",
       R"(invalid input, err: field \"enable\" must be a boolean)"},
      {"[]", "invalid input, err: request body must be an object"},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/auth-lock", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, R"({"error":{"code":400,"message":")" + c.message + "\"}}") << c.body;
  }
  // A refused PUT leaves the settings from the section in force.
  EXPECT_EQ(lock_->AccountLock().GetConf(), (acclock::Configuration{true, 15, 3, 10}));
}

TEST_F(AuthLockTest, TurningLockoutOffDropsEveryRecord) {
  auto user = Account(7);
  for (int i = 0; i < 3; ++i) lock_->AddFailureRecord("192.0.2.1", &user);
  EXPECT_EQ(Do("GET", "/auth-lock/users").body, R"({"data":[7]})");
  auto r = Do("PUT", "/auth-lock", R"({"enable":false,"failWindow":15,"failTimes":3,"lockWindow":10})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Do("GET", "/auth-lock/users").body, R"({"data":null})");
  EXPECT_FALSE(lock_->IsLocked(std::nullopt, &user));
  EXPECT_EQ(ReadFile(dir_ / "tmp/auth/failrecords.json"), "{}");
  // Back on, the old lock does not return.
  Do("PUT", "/auth-lock", R"({"enable":true,"failWindow":15,"failTimes":3,"lockWindow":10})");
  EXPECT_FALSE(lock_->IsLocked(std::nullopt, &user));
}

TEST_F(AuthLockTest, LockedUsersWithoutRecordsIsNull) {
  // An empty list is sent as null, not as [].
  EXPECT_EQ(Do("GET", "/auth-lock/users").body, R"({"data":null})");
}

}  // namespace
}  // namespace hub::auth::authlock
