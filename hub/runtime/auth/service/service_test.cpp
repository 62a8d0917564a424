#include "hub/runtime/auth/service/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/auth/account/test_support.hpp"

namespace hub::auth {
namespace {

using namespace std::chrono_literals;
using common::http::testing::TestResponse;
using nlohmann::json;
using testing::Bearer;
using testing::Headers;
using testing::kReaderRole;

constexpr std::string_view kFail = "the account or password you entered is not correct.";
constexpr std::string_view kLockSection = R"json({"accountSecurity": {
  "accountLock": {"enable": true, "failWindow": 15, "failTimes": 3, "lockWindow": 10},
  "fail2ban": {"enable": true, "maxRetryCount": 5, "maxRetryCountMin": 1, "maxRetryCountMax": 10,
    "findDuration": 10, "findDurationMin": 1, "findDurationMax": 1440,
    "bannedDuration": 5, "bannedDurationMin": 1, "bannedDurationMax": 60}}})json";

std::string Error(int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string Login(std::string_view name, std::string_view password) {
  return json{{"name", name}, {"password", password}}.dump();
}

class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    server_.reset();
    model::SetPlainLogSink(oldSink_);
  }

  void Make(bool disableAuth = false, std::string_view lockSection = testing::kSection,
            session::SessionConf conf = {1440, 1024, 5, 5}, int hashCost = 4) {
    server_.reset();
    service_.reset();
    std::filesystem::path dir = dir_ / std::to_string(++made_);
    std::filesystem::create_directories(dir);
    store_ = std::make_unique<testing::Store>(dir, testing::kSection, clock_, hashCost);
    reader_ = store_->AddUser("reader", {kReaderRole});
    sm_ = std::make_unique<session::SessionManager>(
        std::make_shared<session::Settings>(conf, dir_ / "conf/sessions.json"), clock_,
        std::make_shared<testing::CaptureLogger>());
    ws_ = std::make_unique<middleware::WebSocketTokens>(clock_);
    confmap::ConfMap lock{std::string(lockSection)};
    auto accountLock = std::make_shared<authlock::acclock::AccountLock>(
        lock, authlock::acclock::Files{dir_ / "conf/acclock.json", dir_ / "tmp/auth/failrecords.json"}, clock_,
        std::make_shared<testing::CaptureLogger>());
    std::filesystem::remove(dir_ / "conf/fail2ban.json");
    auto authLock = std::make_shared<authlock::AuthLock>(
        accountLock, std::make_shared<authlock::fail2ban::Fail2Ban>(clock_), lock, dir_ / "conf/fail2ban.json");
    Service::Parts parts;
    parts.section = confmap::ConfMap(std::string(testing::kSection));
    parts.accountRbac = std::make_shared<account::AccountRbac>(store_->db, store_->policy, *sm_);
    parts.authLock = authLock;
    parts.sessions = sm_.get();
    parts.wsTokens = ws_.get();
    parts.log = log_;
    parts.clock = clock_;
    service_ = std::make_unique<Service>(std::move(parts), disableAuth);
    engine_ = api::NewEngine(std::make_shared<testing::CaptureLogger>());
    service_->Register(*engine_);
    server_ = api::testing::Serve(engine_);
  }

  TestResponse Do(std::string_view method, std::string_view target, Headers headers = {},
                  std::string_view body = {}) {
    return testing::Send(server_->Port(), method, target, std::move(headers), body);
  }
  // A successful login's token.
  std::string Token(std::string_view name = "admin", std::string_view password = "pyxel@748",
                    Headers headers = {{"X-Real-IP", "192.0.2.1"}}) {
    auto r = Do("POST", "/auth", std::move(headers), Login(name, password));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("/data/token"_json_pointer, "");
  }
  // The forward-authentication check of a client request.
  TestResponse Check(const std::string& token, std::string_view method, std::string_view uri) {
    Headers h = token.empty() ? Headers{} : Bearer(token);
    h.emplace_back("X-Real-Method", method);
    h.emplace_back("X-Original-URI", uri);
    return Do("GET", "/auth", h);
  }
  void SetExpiry(int64_t id, std::optional<model::TimePoint> at) {
    auto u = store_->db->GetUserByID(id).value();
    u.ExpiredAfter = at;
    u.Password.reset();
    ASSERT_TRUE(store_->db->UpdateUser(u, false).has_value());
  }

  common::testing::TempDir dir_;
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
  std::shared_ptr<testing::CaptureLogger> log_ = std::make_shared<testing::CaptureLogger>();
  model::PlainLogSink oldSink_ = model::SetPlainLogSink([](std::string_view) {});
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<session::SessionManager> sm_;
  std::unique_ptr<middleware::WebSocketTokens> ws_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<api::Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
  int64_t reader_ = 0;
  int made_ = 0;
};

TEST_F(AuthServiceTest, LoginAnswersTheTokenAndTheAccount) {
  auto r = Do("POST", "/auth", {{"X-Real-IP", "192.0.2.1"}}, Login("admin", "pyxel@748"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  json body = json::parse(r.body);
  ASSERT_EQ(body.size(), 1u);
  std::string token = body["data"]["token"];
  EXPECT_EQ(body["data"]["user"]["name"], "admin");
  EXPECT_EQ(body["data"]["user"]["roles"][0]["permissions"], json::array({"PERM_ALL_RW"}));
  EXPECT_EQ(r.body.find("$2b$"), std::string::npos);
  auto claims = sm_->Session2Claims(token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, 1);
  ASSERT_EQ(claims->Permissions.size(), 1u);
  EXPECT_EQ(claims->Permissions[0].ID, "PERM_ALL_RW");
  EXPECT_EQ(sm_->GetSession(claims->SessionID)->SourceIP, "192.0.2.1");
  // Neither the password nor the token is written to the log.
  for (const auto& line : log_->Messages()) {
    EXPECT_EQ(line.find("pyxel@748"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

TEST_F(AuthServiceTest, RefusedLogins) {
  int64_t inactive = store_->AddUser("inactive", {kReaderRole});
  auto u = store_->db->GetUserByID(inactive).value();
  u.IsActive = false;
  u.Password.reset();
  ASSERT_TRUE(store_->db->UpdateUser(u, false).has_value());
  int64_t expired = store_->AddUser("expired", {kReaderRole});
  SetExpiry(expired, clock_->Now());
  const std::tuple<std::string, std::string, std::pair<int, std::string>> cases[] = {
      {"not an object", "[]", {400, Error(400, "invalid input, err: request body must be an object")}},
      {"unknown name", Login("nobody", "Passw0rd!"), {401, Error(401, kFail)}},
      {"empty name", Login("", "Passw0rd!"), {401, Error(401, kFail)}},
      {"wrong password", Login("admin", "pyxel@749"), {401, Error(401, kFail)}},
      {"inactive", Login("inactive", "Passw0rd!"), {401, Error(401, kFail)}},
      {"expired", Login("expired", "Passw0rd!"), {401, Error(401, kFail)}},
  };
  for (const auto& [name, body, want] : cases) {
    auto r = Do("POST", "/auth", {{"X-Real-IP", "192.0.2.1"}}, body);
    EXPECT_EQ(std::make_pair(r.status, r.body), want) << name;
  }
  EXPECT_TRUE(sm_->GetSessionByUser(-1).empty());
  EXPECT_TRUE(log_->Has("incorrent login information"));
  for (const auto& line : log_->Messages()) EXPECT_EQ(line.find("pyxel@749"), std::string::npos) << line;
}

TEST_F(AuthServiceTest, AWeakHashIsHashedAgainAtTheNextLogin) {
  Make(false, testing::kSection, {1440, 1024, 5, 5}, account::db::kHashCost);
  auto hash = [&] { return store_->db->GetUserByID(reader_).value().Password.value(); };
  auto weak = account::db::HashPassword("Passw0rd!", 4).value();
  ASSERT_TRUE(store_->client->DBOrm()->Exec("UPDATE users SET password = ? WHERE id = ?", weak, reader_).has_value());
  // A wrong password changes nothing.
  EXPECT_EQ(Do("POST", "/auth", {}, Login("reader", "Wrong-pass1")).status, 401);
  EXPECT_EQ(hash(), weak);
  EXPECT_FALSE(Token("reader", "Passw0rd!").empty());
  EXPECT_GE(account::db::HashCost(hash()).value_or(0), 10) << hash();
  EXPECT_FALSE(Token("reader", "Passw0rd!").empty());
  // New hashes are of the full cost from the start.
  EXPECT_GE(account::db::HashCost(store_->db->GetUserByID(1).value().Password.value()).value_or(0), 10);
}

TEST_F(AuthServiceTest, TheOldTokenIsRefusedOnceTheRightsChanged) {
  std::string admin = Token();
  struct Case {
    std::string name, method, target, body;
  };
  const Case cases[] = {
      {"demoted", "PUT", "/users/" + std::to_string(reader_), R"({"roles":[{"id":3}]})"},
      {"its role lost permissions", "PUT", "/roles/3", R"({"name":"Accounts","permissions":["PERM_ALL_RO"]})"},
      {"password set by someone else", "PUT", "/users/" + std::to_string(reader_) + "/password",
       R"({"newPassword":"Set-pass1"})"},
  };
  std::string password = "Passw0rd!";
  for (const auto& c : cases) {
    std::string before = Token("reader", password);
    ASSERT_EQ(Check(before, "GET", "/users").status, 200) << c.name;
    auto r = Do(c.method, c.target, Bearer(admin), c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto after = Check(before, "GET", "/users");
    EXPECT_EQ(std::make_pair(after.status, after.body), std::make_pair(401, Error(401, "invalid token"))) << c.name;
    if (c.body.find("Set-pass1") != std::string::npos) password = "Set-pass1";
  }
}

TEST_F(AuthServiceTest, TheLoginCookie) {
  const std::tuple<std::string, Headers, std::string> cases[] = {
      {"https", {{"X-Host", "hub.example"}, {"X-Scheme", "https"}},
       "authorization-https=Bearer+TOKEN; Path=/; Domain=hub.example; Max-Age=86400; HttpOnly; Secure; SameSite=Strict"},
      {"http", {{"X-Host", "192.0.2.7"}, {"X-Scheme", "http"}},
       "authorization-http=Bearer+TOKEN; Path=/; Domain=192.0.2.7; Max-Age=86400; HttpOnly; SameSite=Strict"},
      {"no scheme", {{"X-Host", "hub"}}, "authorization-=Bearer+TOKEN; Path=/; Domain=hub; Max-Age=86400; HttpOnly; SameSite=Strict"},
      {"host that would add attributes", {{"X-Host", "hub; SameSite=None"}, {"X-Scheme", "https"}},
       "authorization-https=Bearer+TOKEN; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict"},
  };
  for (const auto& [name, headers, want] : cases) {
    auto r = Do("POST", "/auth", headers, Login("admin", "pyxel@748"));
    ASSERT_EQ(r.status, 200) << name;
    std::string token = json::parse(r.body)["data"]["token"];
    std::string cookie = r.Header("Set-Cookie");
    size_t at = cookie.find(token);
    ASSERT_NE(at, std::string::npos) << name << ": " << cookie;
    EXPECT_EQ(cookie.replace(at, token.size(), "TOKEN"), want) << name;
    sm_->RevokeToken(token);
  }
}

TEST_F(AuthServiceTest, ForwardAuthentication) {
  std::string admin = Token();
  std::string reader = Token("reader", "Passw0rd!");
  struct Case {
    std::string name, token, method, uri;
    std::pair<int, std::string> want;
  };
  const Case cases[] = {
      {"no token", "", "GET", "/users", {401, Error(401, "unknown token")}},
      {"token", admin, "GET", "/users", {200, R"({"data":"ok"})"}},
      {"read-only reads", reader, "GET", "/users", {200, R"({"data":"ok"})"}},
      {"read-only writes", reader, "PUT", "/users/2", {403, Error(403, "forbidden")}},
      {"read-only changes its own password", reader, "PUT", "/users/me/password", {200, R"({"data":"ok"})"}},
      {"read-only logs out", reader, "PUT", "/auth/revoke", {200, R"({"data":"ok"})"}},
      {"preflight", "", "OPTIONS", "/users", {200, R"({"data":"ok"})"}},
      {"bad token", "a.b.c", "GET", "/users", {401, Error(401, "invalid token")}},
  };
  for (const auto& c : cases) {
    auto r = Check(c.token, c.method, c.uri);
    EXPECT_EQ(std::make_pair(r.status, r.body), c.want) << c.name;
  }
  // A passing answer names the account for the request passed on.
  auto r = Check(admin, "GET", "/users");
  EXPECT_EQ(r.Header("Remote-User"), "admin");
  EXPECT_EQ(r.Header("Remote-Name"), "admin");
  EXPECT_EQ(r.Header("Remote-Groups"), "Administrator");
  EXPECT_EQ(r.Header("Remote-Email"), "admin@example.com");
  EXPECT_FALSE(Check("", "GET", "/users").HasHeader("Remote-User"));
}

TEST_F(AuthServiceTest, WithAuthenticationOffEveryRequestPasses) {
  Make(true);
  auto r = Check("", "DELETE", "/users/1");
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(200, std::string(R"({"data":"ok"})")));
  EXPECT_EQ(Do("PUT", "/auth/revoke").status, 401);
  EXPECT_EQ(Do("PUT", "/auth/refresh").status, 401);
  EXPECT_EQ(Do("GET", "/auth/websocket-token").status, 401);
}

TEST_F(AuthServiceTest, TheSessionLimitPerAccount) {
  for (int i = 0; i < 5; ++i) Token();
  auto r = Do("POST", "/auth", {}, Login("admin", "pyxel@748"));
  EXPECT_EQ(std::make_pair(r.status, r.body),
            std::make_pair(403, Error(403, "session creation failed: maximum session limit reached")));
  EXPECT_EQ(Token("reader", "Passw0rd!").empty(), false);  // other accounts still log in
}

TEST_F(AuthServiceTest, Logout) {
  std::string reader = Token("reader", "Passw0rd!");
  auto r = Do("PUT", "/auth/revoke", Headers{{"Authorization", "Bearer " + reader}, {"X-Host", "hub"}, {"X-Scheme", "https"}});
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(200, std::string(R"({"data":"ok"})")));
  EXPECT_EQ(r.Header("Set-Cookie"), "authorization-https=; Path=/; Domain=hub; Max-Age=1; SameSite=Strict");
  auto after = Check(reader, "GET", "/users");
  EXPECT_EQ(std::make_pair(after.status, after.body), std::make_pair(401, Error(401, "invalid token")));
  EXPECT_EQ(Do("PUT", "/auth/revoke", Bearer(reader)).status, 401);
  EXPECT_EQ(Do("PUT", "/auth/revoke").body, Error(401, "unknown token"));
}

TEST_F(AuthServiceTest, RefreshReplacesTheSession) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(Token());
  // At the account's limit the refresh still has the old session's seat.
  auto r = Do("PUT", "/auth/refresh", Bearer(tokens[0]));
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  ASSERT_EQ(body["data"].size(), 1u);
  std::string fresh = body["data"]["token"];
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  EXPECT_EQ(Check(tokens[0], "GET", "/users").status, 401);
  EXPECT_EQ(Check(fresh, "GET", "/users").status, 200);
  EXPECT_EQ(sm_->GetSessionByUser(1).size(), 5u);

  // Without a seat for the new session the old one stays.
  ASSERT_TRUE(sm_->SetConfiguration({1440, 1024, 1, 5}).has_value());
  r = Do("PUT", "/auth/refresh", Bearer(fresh));
  EXPECT_EQ(std::make_pair(r.status, r.body),
            std::make_pair(403, Error(403, "session creation failed: maximum session limit reached")));
  EXPECT_EQ(Check(fresh, "GET", "/users").status, 200);
  EXPECT_EQ(Do("PUT", "/auth/refresh").body, Error(401, "unknown token"));
}

TEST_F(AuthServiceTest, RefreshChecksTheAccountLikeLogin) {
  std::string token = Token("reader", "Passw0rd!");
  token = json::parse(Do("PUT", "/auth/refresh", Bearer(token)).body)["data"]["token"];  // read-only refreshes too
  SetExpiry(reader_, clock_->Now());
  auto r = Do("PUT", "/auth/refresh", Bearer(token));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, kFail)));
  EXPECT_EQ(Check(token, "GET", "/users").status, 200);  // refused, and the session is left as it was

  SetExpiry(reader_, std::nullopt);
  auto u = store_->db->GetUserByID(reader_).value();
  u.IsActive = false;
  u.Password.reset();
  ASSERT_TRUE(store_->db->UpdateUser(u, false).has_value());
  r = Do("PUT", "/auth/refresh", Bearer(token));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, kFail)));

  // The token's own expiry follows the account's.
  u.IsActive = true;
  u.Password.reset();  // the save put the stored hash into the record
  ASSERT_TRUE(store_->db->UpdateUser(u, false).has_value());
  SetExpiry(reader_, clock_->Now() + 10min);
  token = Token("reader", "Passw0rd!");
  clock_->Advance(10min);
  r = Do("PUT", "/auth/refresh", Bearer(token));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, "invalid token")));
}

TEST_F(AuthServiceTest, ALockedAccountNeitherLogsInNorRefreshes) {
  Make(false, kLockSection);
  std::string token = Token("reader", "Passw0rd!", {{"X-Real-IP", "192.0.2.9"}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Do("POST", "/auth", {{"X-Real-IP", "192.0.2.9"}}, Login("reader", "Wrong-pass")).status, 401);
  }
  auto r = Do("POST", "/auth", {{"X-Real-IP", "192.0.2.10"}}, Login("reader", "Passw0rd!"));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, kFail)));
  r = Do("PUT", "/auth/refresh", Bearer(token));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, kFail)));
}

TEST_F(AuthServiceTest, ABannedAddressIsRefusedEvenWithTheRightPassword) {
  Make(false, kLockSection);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Do("POST", "/auth", {{"X-Real-IP", "192.0.2.66"}}, Login("nobody", "Passw0rd!")).status, 401);
  EXPECT_EQ(Do("POST", "/auth", {{"X-Real-IP", "192.0.2.66"}}, Login("admin", "pyxel@748")).status, 401);
  EXPECT_TRUE(log_->Has("lock login authorized"));
  EXPECT_FALSE(Token("admin", "pyxel@748", {{"X-Real-IP", "192.0.2.67"}}).empty());
}

TEST_F(AuthServiceTest, TheExpiryNoticeComesFiveMinutesAhead) {
  SetExpiry(reader_, clock_->Now() + 301s);
  auto r = Do("POST", "/auth", {}, Login("reader", "Passw0rd!"));
  EXPECT_FALSE(json::parse(r.body)["data"]["user"].contains("flag"));
  SetExpiry(reader_, clock_->Now() + 300s);
  r = Do("POST", "/auth", {}, Login("reader", "Passw0rd!"));
  EXPECT_EQ(json::parse(r.body)["data"]["user"]["flag"], "[expireNotification]");
  EXPECT_EQ(store_->db->GetUserByID(reader_).value().Flag, "[expireNotification]");
  EXPECT_TRUE(store_->db->DoAuth(store_->db->GetUserByID(reader_).value(), "Passw0rd!"));
  auto claims = sm_->Session2Claims(json::parse(r.body)["data"]["token"].get<std::string>());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->ExpiresAt, std::chrono::floor<std::chrono::seconds>(clock_->Now() + 300s).time_since_epoch().count());
}

TEST_F(AuthServiceTest, AnAccountThatMustChangeItsPasswordGetsNoPermission) {
  store_->AddUser("fresh", {1}, "Fresh-pass1", "[passwordMustChange]");
  std::string token = Token("fresh", "Fresh-pass1");
  EXPECT_EQ(Check(token, "GET", "/users").status, 403);
  EXPECT_EQ(Check(token, "GET", "/users/me").status, 200);
}

TEST_F(AuthServiceTest, OneShotWebSocketTokens) {
  std::string admin = Token();
  auto r = Do("GET", "/auth/websocket-token", Bearer(admin));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string ws = json::parse(r.body)["data"]["token"];
  EXPECT_EQ(ws.size(), 128u);
  Headers upgrade{{"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                  {"X-Real-Method", "GET"},
                  {"X-Original-URI", "/events?monitor&token=" + ws}};
  r = Do("GET", "/auth", upgrade);
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(200, std::string(R"({"data":"ok"})")));
  EXPECT_EQ(r.Header("Remote-User"), "admin");
  // The check leaves the token to the upgrade that follows it, which spends
  // it at the API server.
  r = Do("GET", "/auth", upgrade);
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(200, std::string(R"({"data":"ok"})")));
  upgrade.back().second = "/events?monitor&token=" + ws.substr(1);
  r = Do("GET", "/auth", upgrade);
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, "unknown token")));
}

TEST_F(AuthServiceTest, RegistersEveryRouteOfTheService) {
  std::string admin = Token();
  for (std::string_view target : {"/users", "/roles", "/permissions", "/password-policy", "/auth-lock",
                                  "/auth-lock/users", "/sessions", "/sessions/configuration"}) {
    EXPECT_EQ(Do("GET", target, Bearer(admin)).status, 200) << target;
  }
  EXPECT_EQ(common::testing::ReadFile(dir_ / "conf/sessions.json"),
            R"({"timeoutMin":1440,"maxCount":1024,"maxCountByUser":5,"idleTimeoutMin":5})");
}

}  // namespace
}  // namespace hub::auth
