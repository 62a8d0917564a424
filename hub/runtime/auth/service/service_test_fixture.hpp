/*
 * Declares the fixture shared by the service's test units, along with the error and login bodies
 * they compare and send. A test gets a running service from SetUp() and may call Make() again with
 * other settings. Requests go through Do(), Token() and Check(), while store_, sm_ and clock_ let
 * a test arrange or inspect state behind the server.
 */
#pragma once

// The service behind a real server, on a fresh account store, for the test
// units of the service (two, so that neither takes long to compile; what
// the fixture does is compiled once, in service_test_fixture.cpp).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/auth/account/test_support.hpp"
#include "hub/runtime/auth/service/service.hpp"

namespace hub::auth::servicetest {

using namespace std::chrono_literals;
using common::http::testing::TestResponse;
using nlohmann::json;
using testing::Bearer;
using testing::Headers;
using testing::kReaderRole;

inline constexpr std::string_view kFail = "the account or password you entered is not correct.";
// Three failures lock an account and five ban an address. The gap lets a test lock an account
// without banning the address it used.
inline constexpr std::string_view kLockSection = R"json({"accountSecurity": {
  "accountLock": {"enable": true, "failWindow": 15, "failTimes": 3, "lockWindow": 10},
  "fail2ban": {"enable": true, "maxRetryCount": 5, "maxRetryCountMin": 1, "maxRetryCountMax": 10,
    "findDuration": 10, "findDurationMin": 1, "findDurationMax": 1440,
    "bannedDuration": 5, "bannedDurationMin": 1, "bannedDurationMax": 60}}})json";

std::string Error(int code, std::string_view message);
std::string Login(std::string_view name, std::string_view password);

class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Cost 4 is the lowest that bcrypt permits and keeps the many logins quick. A test about hash
  // strength has to pass the full cost.
  void Make(bool disableAuth = false, std::string_view lockSection = testing::kSection,
            session::SessionConf conf = {1440, 1024, 5, 5}, int hashCost = 4);
  TestResponse Do(std::string_view method, std::string_view target, Headers headers = {},
                  std::string_view body = {});
  // A successful login's token.
  std::string Token(std::string_view name = "admin", std::string_view password = "pyxel@748",
                    Headers headers = {{"X-Real-IP", "192.0.2.1"}});
  // The forward-authentication check of a client request.
  TestResponse Check(const std::string& token, std::string_view method, std::string_view uri);
  void SetExpiry(int64_t id, std::optional<model::TimePoint> at);

  // Members are destroyed in reverse order, so the directory outlives the store and everything
  // else that keeps files in it.
  common::testing::TempDir dir_;
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
  std::shared_ptr<testing::CaptureLogger> log_ = std::make_shared<testing::CaptureLogger>();
  // Constructing the fixture silences the process-wide plain log and keeps the former sink, which
  // TearDown() has to put back.
  model::PlainLogSink oldSink_ = model::SetPlainLogSink([](std::string_view) {});
  // Declared in order of dependence: the server goes before the service, and the service before
  // the managers it points to.
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<session::SessionManager> sm_;
  std::unique_ptr<middleware::WebSocketTokens> ws_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<api::Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
  // Belongs to the current store; Make() sets it anew.
  int64_t reader_ = 0;
  int made_ = 0;
};

}  // namespace hub::auth::servicetest
