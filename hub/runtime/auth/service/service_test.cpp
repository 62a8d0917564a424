/*
 * Checks over HTTP how the service logs accounts in and out and how it answers a proxy that asks
 * whether a client request may pass. The fixture builds a fresh service with the accounts admin
 * and reader for each test. A login gives a token, Check() presents it together with the client's
 * method and URI, and changes to the account or a logout must make that same token fail. Statuses
 * are mostly compared together with complete bodies, so the wording of an error is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/runtime/auth/service/service_test_fixture.hpp"

namespace hub::auth::servicetest {
namespace {

TEST_F(AuthServiceTest, LoginAnswersTheTokenAndTheAccount) {
  auto r = Do("POST", "/auth", {{"X-Real-IP", "192.0.2.1"}}, Login("admin", "pyxel@748"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The login carried neither X-Host nor X-Scheme, and then no cookie is set. TheLoginCookie
  // covers the logins that get one.
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  json body = json::parse(r.body);
  ASSERT_EQ(body.size(), 1u);
  std::string token = body["data"]["token"];
  EXPECT_EQ(body["data"]["user"]["name"], "admin");
  EXPECT_EQ(body["data"]["user"]["roles"][0]["permissions"], json::array({"PERM_ALL_RW"}));
  // Bcrypt hashes begin with this prefix, so its absence shows that the user entry leaves the
  // password hash out.
  EXPECT_EQ(r.body.find("$2b$"), std::string::npos);
  auto claims = sm_->Session2Claims(token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->UserID, 1);
  ASSERT_EQ(claims->Permissions.size(), 1u);
  EXPECT_EQ(claims->Permissions[0].ID, "PERM_ALL_RW");
  // The session records the address from X-Real-IP, not the loopback address that the test client
  // really connects from.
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
  // The record read back carries the stored hash. Clearing it lets the save change the active mark
  // without touching the password.
  u.Password.reset();
  ASSERT_TRUE(store_->db->UpdateUser(u, false).has_value());
  int64_t expired = store_->AddUser("expired", {kReaderRole});
  SetExpiry(expired, clock_->Now());
  // The inactive and expired accounts are tried with their right password. All refusals with 401
  // share one text, so the answer does not reveal whether a name exists or which check failed.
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
  // User number -1 selects the sessions of all accounts, so this shows that no refused login left
  // a session behind.
  EXPECT_TRUE(sm_->GetSessionByUser(-1).empty());
  EXPECT_TRUE(log_->Has("incorrent login information"));
  // A mistyped password is often close to the real one, so it must stay out of the log as well.
  for (const auto& line : log_->Messages()) EXPECT_EQ(line.find("pyxel@749"), std::string::npos) << line;
}

TEST_F(AuthServiceTest, AWeakHashIsHashedAgainAtTheNextLogin) {
  // The fixture hashes at cost 4 unless told otherwise, and then a weak hash would have nothing to
  // be raised to. This test needs the full cost.
  Make(false, testing::kSection, {1440, 1024, 5, 5}, account::db::kHashCost);
  auto hash = [&] { return store_->db->GetUserByID(reader_).value().Password.value(); };
  auto weak = account::db::HashPassword("Passw0rd!", 4).value();
  // Writing the column directly plants a hash of cost 4, whatever cost the store itself hashes
  // with.
  ASSERT_TRUE(
      store_->client->DBOrm()->Exec("UPDATE users SET password = ? WHERE id = ?", weak, reader_).has_value());
  // A wrong password changes nothing.
  EXPECT_EQ(Do("POST", "/auth", {}, Login("reader", "Wrong-pass1")).status, 401);
  EXPECT_EQ(hash(), weak);
  // Only a successful login has the plain password at hand to hash again, so this is the step that
  // replaces the weak hash.
  EXPECT_FALSE(Token("reader", "Passw0rd!").empty());
  // A hash whose cost cannot be read counts as 0 and fails here. The login after it proves that
  // the new hash still fits the old password.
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
  // The order matters: the first case gives reader role 3, and only because of that does the
  // second, which edits role 3, affect reader's token.
  const Case cases[] = {
      {"demoted", "PUT", "/users/" + std::to_string(reader_), R"({"roles":[{"id":3}]})"},
      {"its role lost permissions", "PUT", "/roles/3",
       R"({"name":"Accounts","permissions":["PERM_ALL_RO"]})"},
      {"password set by someone else", "PUT", "/users/" + std::to_string(reader_) + "/password",
       R"({"newPassword":"Set-pass1"})"},
  };
  std::string password = "Passw0rd!";
  for (const auto& c : cases) {
    // Each round logs in anew, since the round before ended the earlier token.
    std::string before = Token("reader", password);
    ASSERT_EQ(Check(before, "GET", "/users").status, 200) << c.name;
    auto r = Do(c.method, c.target, Bearer(admin), c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto after = Check(before, "GET", "/users");
    // The answer is 401 and not 403: the old token is refused as such, instead of being judged by
    // the reduced rights.
    EXPECT_EQ(std::make_pair(after.status, after.body), std::make_pair(401, Error(401, "invalid token")))
        << c.name;
    // From here on reader logs in with the new password. Any case added after the password case
    // depends on this.
    if (c.body.find("Set-pass1") != std::string::npos) password = "Set-pass1";
  }
}

TEST_F(AuthServiceTest, TheLoginCookie) {
  // The scheme becomes part of the cookie's name, and Secure appears for https alone. Max-Age is
  // the session timeout in seconds: 1440 minutes times 60 is 86400. A host containing a semicolon
  // would end the Domain attribute and start another, so Domain is then left out.
  const std::tuple<std::string, Headers, std::string> cases[] = {
      {"https",
       {{"X-Host", "hub.example"}, {"X-Scheme", "https"}},
       "authorization-https=Bearer+TOKEN; Path=/; Domain=hub.example; Max-Age=86400; HttpOnly; Secure; "
       "SameSite=Strict"},
      {"http",
       {{"X-Host", "192.0.2.7"}, {"X-Scheme", "http"}},
       "authorization-http=Bearer+TOKEN; Path=/; Domain=192.0.2.7; Max-Age=86400; HttpOnly; SameSite=Strict"},
      {"no scheme",
       {{"X-Host", "hub"}},
       "authorization-=Bearer+TOKEN; Path=/; Domain=hub; Max-Age=86400; HttpOnly; SameSite=Strict"},
      {"host that would add attributes",
       {{"X-Host", "hub; SameSite=None"}, {"X-Scheme", "https"}},
       "authorization-https=Bearer+TOKEN; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict"},
  };
  for (const auto& [name, headers, want] : cases) {
    auto r = Do("POST", "/auth", headers, Login("admin", "pyxel@748"));
    ASSERT_EQ(r.status, 200) << name;
    std::string token = json::parse(r.body)["data"]["token"];
    std::string cookie = r.Header("Set-Cookie");
    size_t at = cookie.find(token);
    ASSERT_NE(at, std::string::npos) << name << ": " << cookie;
    // The token differs at each login, so it is swapped for a fixed word before the whole cookie
    // is compared.
    EXPECT_EQ(cookie.replace(at, token.size(), "TOKEN"), want) << name;
    // Ending the session frees its seat, so the table can grow past the limit of five sessions per
    // account.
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
  // A missing token is "unknown", while one that is present but unusable is "invalid". A read-only
  // account may still change its own password and log out, although both are PUT requests. A
  // preflight passes without a token, because browsers send none with it.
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
  // A refused request must not name an account to whatever stands behind the proxy.
  EXPECT_FALSE(Check("", "GET", "/users").HasHeader("Remote-User"));
}

TEST_F(AuthServiceTest, WithAuthenticationOffEveryRequestPasses) {
  // SetUp() has already built a service with authentication on, so this replaces it.
  Make(true);
  auto r = Check("", "DELETE", "/users/1");
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(200, std::string(R"({"data":"ok"})")));
  // These three routes work on the caller's own token or account, so they still ask for a token
  // when the forward check lets everything pass.
  EXPECT_EQ(Do("PUT", "/auth/revoke").status, 401);
  EXPECT_EQ(Do("PUT", "/auth/refresh").status, 401);
  EXPECT_EQ(Do("GET", "/auth/websocket-token").status, 401);
}

TEST_F(AuthServiceTest, TheSessionLimitPerAccount) {
  // Token() expects a 200 each time, so the fifth login is shown to be allowed and the sixth is
  // the first one refused.
  for (int i = 0; i < 5; ++i) Token();
  auto r = Do("POST", "/auth", {}, Login("admin", "pyxel@748"));
  EXPECT_EQ(std::make_pair(r.status, r.body),
            std::make_pair(403, Error(403, "session creation failed: maximum session limit reached")));
  EXPECT_EQ(Token("reader", "Passw0rd!").empty(), false);  // other accounts still log in
}

TEST_F(AuthServiceTest, Logout) {
  std::string reader = Token("reader", "Passw0rd!");
  auto r = Do("PUT", "/auth/revoke",
              Headers{{"Authorization", "Bearer " + reader}, {"X-Host", "hub"}, {"X-Scheme", "https"}});
  EXPECT_EQ(std::make_pair(r.status, r.body), std::make_pair(200, std::string(R"({"data":"ok"})")));
  // A browser replaces a cookie only when name, path and domain match, so the logout builds them
  // from the same headers as the login. The empty value then lapses after one second.
  EXPECT_EQ(r.Header("Set-Cookie"), "authorization-https=; Path=/; Domain=hub; Max-Age=1; SameSite=Strict");
  auto after = Check(reader, "GET", "/users");
  EXPECT_EQ(std::make_pair(after.status, after.body), std::make_pair(401, Error(401, "invalid token")));
  // The token was valid for the first logout only; using it again is refused rather than quietly
  // accepted.
  EXPECT_EQ(Do("PUT", "/auth/revoke", Bearer(reader)).status, 401);
  EXPECT_EQ(Do("PUT", "/auth/revoke").body, Error(401, "unknown token"));
}

}  // namespace
}  // namespace hub::auth::servicetest
