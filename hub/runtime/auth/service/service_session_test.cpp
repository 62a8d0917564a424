/*
 * Runs the login service behind a real HTTP server and follows what happens to a session after
 * login: refresh, account lock, address ban, expiry notice, forced password change and one-shot
 * WebSocket tokens. Tokens come from real logins through Token(), further requests go out through
 * Do(), and Check() asks whether a client request would be let through. Tests reach past the
 * server into store_ and sm_ to set up account states or to confirm what an answer claims. Time
 * stands still unless a test advances clock_, so expiry boundaries can be hit exactly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/runtime/auth/service/service_test_fixture.hpp"

namespace hub::auth::servicetest {
namespace {

TEST_F(AuthServiceTest, RefreshReplacesTheSession) {
  std::vector<std::string> tokens;
  // Five logins fill the admin account's quota, because Make() configures five sessions per
  // account by default.
  for (int i = 0; i < 5; ++i) tokens.push_back(Token());
  // At the account's limit the refresh still has the old session's seat.
  auto r = Do("PUT", "/auth/refresh", Bearer(tokens[0]));
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  // A refresh answers the token alone, without the user entry that a login adds.
  ASSERT_EQ(body["data"].size(), 1u);
  std::string fresh = body["data"]["token"];
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  EXPECT_EQ(Check(tokens[0], "GET", "/users").status, 401);
  EXPECT_EQ(Check(fresh, "GET", "/users").status, 200);
  // Still five: the new session took the place of the old one, so the count neither dropped to
  // four nor grew to six.
  EXPECT_EQ(sm_->GetSessionByUser(1).size(), 5u);

  // Without a seat for the new session the old one stays.
  ASSERT_TRUE(sm_->SetConfiguration({1440, 1024, 1, 5}).has_value());
  // The limit is now 1 while five sessions are live. Giving up the old one would still leave four,
  // so the refresh is refused with the same 403 as a login over the limit.
  r = Do("PUT", "/auth/refresh", Bearer(fresh));
  EXPECT_EQ(std::make_pair(r.status, r.body),
            std::make_pair(403, Error(403, "session creation failed: maximum session limit reached")));
  EXPECT_EQ(Check(fresh, "GET", "/users").status, 200);
  EXPECT_EQ(Do("PUT", "/auth/refresh").body, Error(401, "unknown token"));
}

TEST_F(AuthServiceTest, RefreshChecksTheAccountLikeLogin) {
  std::string token = Token("reader", "Passw0rd!");
  token = json::parse(
      Do("PUT", "/auth/refresh", Bearer(token)).body)["data"]["token"];  // read-only refreshes too
  // An expiry equal to the present moment already counts as expired, so this pins the boundary.
  SetExpiry(reader_, clock_->Now());
  auto r = Do("PUT", "/auth/refresh", Bearer(token));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, kFail)));
  EXPECT_EQ(Check(token, "GET", "/users").status, 200);  // refused, and the session is left as it was

  SetExpiry(reader_, std::nullopt);
  auto u = store_->db->GetUserByID(reader_).value();
  u.IsActive = false;
  // A record saved without a password leaves the stored one in place, which is why the login with
  // the same password further down still works.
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
  // The message tells the refusals apart. Above, the token was still good and the account check
  // answered kFail; here the token itself has run out together with the account.
  r = Do("PUT", "/auth/refresh", Bearer(token));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, "invalid token")));
}

TEST_F(AuthServiceTest, ALockedAccountNeitherLogsInNorRefreshes) {
  Make(false, kLockSection);
  std::string token = Token("reader", "Passw0rd!", {{"X-Real-IP", "192.0.2.9"}});
  // Three failures reach failTimes of kLockSection and lock the account, but stay below the five
  // that would ban the address.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Do("POST", "/auth", {{"X-Real-IP", "192.0.2.9"}}, Login("reader", "Wrong-pass")).status, 401);
  }
  // The right password from a fresh address still fails, which shows that the lock belongs to the
  // account and not to the address that failed.
  auto r = Do("POST", "/auth", {{"X-Real-IP", "192.0.2.10"}}, Login("reader", "Passw0rd!"));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, kFail)));
  r = Do("PUT", "/auth/refresh", Bearer(token));
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(401, Error(401, kFail)));
}

TEST_F(AuthServiceTest, ABannedAddressIsRefusedEvenWithTheRightPassword) {
  Make(false, kLockSection);
  // Five failures reach maxRetryCount. The name has no account, so no lock on admin can explain
  // the refusal that follows.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Do("POST", "/auth", {{"X-Real-IP", "192.0.2.66"}}, Login("nobody", "Passw0rd!")).status, 401);
  EXPECT_EQ(Do("POST", "/auth", {{"X-Real-IP", "192.0.2.66"}}, Login("admin", "pyxel@748")).status, 401);
  EXPECT_TRUE(log_->Has("lock login authorized"));
  // The same login from a neighbouring address works, so only the address was banned.
  EXPECT_FALSE(Token("admin", "pyxel@748", {{"X-Real-IP", "192.0.2.67"}}).empty());
}

TEST_F(AuthServiceTest, TheExpiryNoticeComesFiveMinutesAhead) {
  // The notice starts at exactly 300 seconds: with 301 left there is no flag, with 300 there is.
  SetExpiry(reader_, clock_->Now() + 301s);
  auto r = Do("POST", "/auth", {}, Login("reader", "Passw0rd!"));
  EXPECT_FALSE(json::parse(r.body)["data"]["user"].contains("flag"));
  SetExpiry(reader_, clock_->Now() + 300s);
  r = Do("POST", "/auth", {}, Login("reader", "Passw0rd!"));
  EXPECT_EQ(json::parse(r.body)["data"]["user"]["flag"], "[expireNotification]");
  EXPECT_EQ(store_->db->GetUserByID(reader_).value().Flag, "[expireNotification]");
  // Storing the flag rewrites the account's record, and the password must still match afterwards.
  EXPECT_TRUE(store_->db->DoAuth(store_->db->GetUserByID(reader_).value(), "Passw0rd!"));
  auto claims = sm_->Session2Claims(json::parse(r.body)["data"]["token"].get<std::string>());
  ASSERT_TRUE(claims.has_value());
  // The token ends with the account, 300 seconds ahead, rather than after the configured 1440
  // minutes. The claim counts whole seconds, so the clock's fraction is cut off before comparing.
  EXPECT_EQ(claims->ExpiresAt,
            std::chrono::floor<std::chrono::seconds>(clock_->Now() + 300s).time_since_epoch().count());
}

TEST_F(AuthServiceTest, AnAccountThatMustChangeItsPasswordGetsNoPermission) {
  store_->AddUser("fresh", {1}, "Fresh-pass1", "[passwordMustChange]");
  std::string token = Token("fresh", "Fresh-pass1");
  // The login succeeds and the token is valid, hence 403 and not 401. The account's own entry
  // stays reachable.
  EXPECT_EQ(Check(token, "GET", "/users").status, 403);
  EXPECT_EQ(Check(token, "GET", "/users/me").status, 200);
}

TEST_F(AuthServiceTest, OneShotWebSocketTokens) {
  std::string admin = Token();
  auto r = Do("GET", "/auth/websocket-token", Bearer(admin));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string ws = json::parse(r.body)["data"]["token"];
  EXPECT_EQ(ws.size(), 128u);
  // These are the headers of an upgrade as a proxy passes it on for checking. No Authorization
  // header is sent, so the token in the query is the only credential.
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
  // back() is the X-Original-URI entry, so that header has to stay last in the list. Without its
  // first character the token is one that was not issued.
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
  // The requests above only read, so the file holds the settings that Make() was given by default.
  EXPECT_EQ(common::testing::ReadFile(dir_ / "conf/sessions.json"),
            R"({"timeoutMin":1440,"maxCount":1024,"maxCountByUser":5,"idleTimeoutMin":5})");
}

}  // namespace
}  // namespace hub::auth::servicetest
