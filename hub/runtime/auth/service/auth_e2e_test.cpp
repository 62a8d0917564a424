// Access control in the running daemon, reached with curl on the loopback
// API server the way the front server reaches it: every request but /auth
// is first checked with GET /auth carrying the client's credentials and the
// headers the front server sets, and passed on only after a 2xx answer.
// Each case runs in a network namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/testing/curl.hpp"
#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

namespace fs = std::filesystem;
using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ProcessOptions;
using common::testing::SourcePath;
using common::testing::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kApi = "http://127.0.0.1:59000";
constexpr const char* kClient = "192.0.2.10";
constexpr std::string_view kFail = "the account or password you entered is not correct.";

std::string Error(int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

struct Answer : common::testing::CurlAnswer {
  bool operator==(const std::pair<int, std::string>& want) const { return status == want.first && body == want.second; }
};
void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " " << a.body; }

class PraxAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(SourcePath("hub/default"), root_ / "default", fs::copy_options::recursive);
    hub::testing::PrepareInstallRoot(root_.path());
    daemon_ = std::make_unique<Process>(ProcessOptions{.program = BuildPath("hub/prax"),
                                                       .args = {"daemon"},
                                                       .env = {{"KELDPATH", root_.path().string()}, {"TZ", "UTC"}}});
    ASSERT_TRUE(daemon_->WaitForOutput(">>  prax is Ready ")) << daemon_->Output();
  }
  void TearDown() override {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Output();
  }

  // One request to the API server; `headers` as "Name: value".
  Answer Curl(std::string_view method, std::string_view path, std::vector<std::string> headers,
              std::string_view body = {}) {
    std::vector<std::string> args = {"--max-time", "10", "-X", std::string(method)};
    for (auto& h : headers) {
      args.push_back("-H");
      args.push_back(std::move(h));
    }
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", std::string(body)});
    }
    args.push_back(std::string(kApi) + std::string(path));
    return {common::testing::Curl(std::move(args))};
  }

  // What the front server sets on the check and on the request it passes
  // on, in place of anything the client sent. Without the front server's
  // own proof the address is not believed: these requests are the loopback's.
  static std::vector<std::string> FrontHeaders(std::string_view method, std::string_view path) {
    return {std::string("X-Real-IP: ") + kClient, "X-Real-Method: " + std::string(method),
            "X-Original-URI: " + std::string(path), "X-Host: 127.0.0.1", "X-Scheme: https"};
  }

  // A client request through the front server: /auth itself passes freely,
  // every other path only after its check.
  Answer Front(std::string_view method, std::string_view path, const std::string& token = "",
               std::string_view body = {}, std::vector<std::string> credentials = {}) {
    if (!token.empty()) credentials.push_back("Authorization: Bearer " + token);
    auto headers = FrontHeaders(method, path);
    headers.insert(headers.end(), credentials.begin(), credentials.end());
    if (path != "/auth") {
      Answer check = Curl("GET", "/auth", headers);
      if (check.status < 200 || check.status > 299) return check;
    }
    return Curl(method, path, headers, body);
  }

  std::string Login(std::string_view name, std::string_view password) {
    Answer a = Front("POST", "/auth", "", json{{"name", name}, {"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false).value("/data/token"_json_pointer, "");
  }

  // A role granting the permission and an account holding it; its id.
  int64_t AddAccount(const std::string& admin, const std::string& name, const std::string& permission) {
    Answer role = Front("POST", "/roles", admin, json{{"name", name + "Role"}, {"permissions", {permission}}}.dump());
    EXPECT_EQ(role.status, 200) << role.body;
    int64_t roleId = json::parse(role.body)["data"]["id"];
    Answer user = Front("POST", "/users", admin,
                        json{{"name", name}, {"password", "Passw0rd!"}, {"isActive", true},
                             {"roles", {{{"id", roleId}}}}}
                            .dump());
    EXPECT_EQ(user.status, 200) << user.body;
    return json::parse(user.body)["data"]["id"];
  }

  json User(const std::string& admin, int64_t id) {
    return json::parse(Front("GET", "/users/" + std::to_string(id), admin).body)["data"];
  }

  TempDir root_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(PraxAuthTest, LoginAnswersTheTokenAndTheCookie) {
  Answer a = Front("POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})");
  ASSERT_EQ(a.status, 200) << a.body;
  json body = json::parse(a.body);
  std::string token = body["data"]["token"];
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  EXPECT_EQ(body["data"]["user"]["name"], "admin");
  EXPECT_THAT(a.headers, HasSubstr("\r\nSet-Cookie: authorization-https=Bearer+" + token +
                                   "; Path=/; Domain=127.0.0.1; Max-Age=86400; HttpOnly; Secure; SameSite=Strict\r\n"));
  EXPECT_THAT(a.body, Not(HasSubstr("$2b$")));

  Answer wrong = Front("POST", "/auth", "", R"({"name":"admin","password":"pyxel@749"})");
  EXPECT_EQ(wrong, std::make_pair(401, Error(401, kFail)));
  Answer unknown = Front("POST", "/auth", "", R"({"name":"nobody","password":"pyxel@748"})");
  EXPECT_EQ(unknown, std::make_pair(401, Error(401, kFail)));

  // The browser's way: the login cookie instead of the header.
  EXPECT_EQ(Front("GET", "/users", "", {}, {"Cookie: authorization-https=Bearer+" + token}).status, 200);

  // Neither the password nor the token is ever written out.
  std::string out = daemon_->Output();
  EXPECT_THAT(out, Not(HasSubstr("pyxel@748")));
  EXPECT_THAT(out, Not(HasSubstr("pyxel@749")));
  EXPECT_THAT(out, Not(HasSubstr(token)));
  EXPECT_THAT(out, HasSubstr("incorrent login information"));
}

TEST_F(PraxAuthTest, ProtectedRoutesNeedALiveToken) {
  EXPECT_EQ(Front("GET", "/users"), std::make_pair(401, Error(401, "unknown token")));
  std::string token = Login("admin", "pyxel@748");
  Answer users = Front("GET", "/users", token);
  EXPECT_EQ(users.status, 200);
  EXPECT_EQ(json::parse(users.body)["count"], 1);
  // The check names the account for the request passed on.
  Answer check = Curl("GET", "/auth", {"Authorization: Bearer " + token, "X-Original-URI: /users"});
  EXPECT_EQ(check, std::make_pair(200, std::string(R"({"data":"ok"})")));
  EXPECT_THAT(check.headers, HasSubstr("\r\nRemote-User: admin"));
  EXPECT_THAT(check.headers, HasSubstr("\r\nRemote-Groups: Administrator"));
  EXPECT_THAT(check.headers, HasSubstr("\r\nRemote-Email: admin@example.com"));

  EXPECT_EQ(Front("PUT", "/auth/revoke", token), std::make_pair(200, std::string(R"({"data":"ok"})")));
  EXPECT_EQ(Front("GET", "/users", token), std::make_pair(401, Error(401, "invalid token")));
  EXPECT_EQ(Front("GET", "/sessions", token), std::make_pair(401, Error(401, "invalid token")));
}

TEST_F(PraxAuthTest, TheSessionLimitPerAccount) {
  for (int i = 0; i < 5; ++i) Login("admin", "pyxel@748");
  EXPECT_EQ(Front("POST", "/auth", "", R"({"name":"admin","password":"pyxel@748"})"),
            std::make_pair(403, Error(403, "session creation failed: maximum session limit reached")));
}

TEST_F(PraxAuthTest, RefreshIssuesANewTokenAndEndsTheOldSession) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(Login("admin", "pyxel@748"));
  Answer refreshed = Front("PUT", "/auth/refresh", tokens[0]);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::string fresh = json::parse(refreshed.body)["data"]["token"];
  EXPECT_NE(fresh, tokens[0]);
  EXPECT_EQ(Front("GET", "/users", fresh).status, 200);
  EXPECT_EQ(Front("GET", "/users", tokens[0]), std::make_pair(401, Error(401, "invalid token")));
  EXPECT_EQ(json::parse(Front("GET", "/sessions?userIds=1", fresh).body)["count"], 5);

  // With one seat per account the new session cannot be made: the old one stays.
  ASSERT_EQ(Front("PUT", "/sessions/configuration", fresh, R"({"maxCountByUser":1})").status, 200);
  EXPECT_EQ(Front("PUT", "/auth/refresh", fresh),
            std::make_pair(403, Error(403, "session creation failed: maximum session limit reached")));
  EXPECT_EQ(Front("GET", "/users", fresh).status, 200);
}

TEST_F(PraxAuthTest, RefreshRefusesALockedAccount) {
  std::string admin = Login("admin", "pyxel@748");
  ASSERT_EQ(Front("PUT", "/auth-lock", admin, R"({"enable":true,"failWindow":15,"failTimes":3,"lockWindow":10})").status,
            200);
  AddAccount(admin, "reader", "PERM_ALL_RO");
  std::string reader = Login("reader", "Passw0rd!");
  EXPECT_EQ(Front("PUT", "/auth/refresh", reader).status, 200);  // read-only, and still allowed in
  reader = Login("reader", "Passw0rd!");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Front("POST", "/auth", "", R"({"name":"reader","password":"Wrong-pass"})").status, 401);
  }
  EXPECT_EQ(Front("POST", "/auth", "", R"({"name":"reader","password":"Passw0rd!"})"),
            std::make_pair(401, Error(401, kFail)));
  EXPECT_EQ(Front("PUT", "/auth/refresh", reader), std::make_pair(401, Error(401, kFail)));
  EXPECT_EQ(json::parse(Front("GET", "/auth-lock/users", admin).body)["data"], json::array({2}));
}

TEST_F(PraxAuthTest, AReadOnlyUserCanNeitherRaiseItsRightsNorSetAnotherPassword) {
  std::string admin = Login("admin", "pyxel@748");
  int64_t id = AddAccount(admin, "reader", "PERM_ALL_RO");
  std::string reader = Login("reader", "Passw0rd!");
  std::string own = "/users/" + std::to_string(id);
  const std::string raise = R"({"roles":[{"id":1}]})";

  // Through the front server the check refuses the writes.
  EXPECT_EQ(Front("PUT", own, reader, raise), std::make_pair(403, Error(403, "forbidden")));
  EXPECT_EQ(Front("PUT", "/users/1/password", reader, R"({"newPassword":"Taken-over1"})"),
            std::make_pair(403, Error(403, "forbidden")));
  // Its own routes pass the check, and the routes themselves hold.
  Answer me = Front("PUT", "/users/me", reader, raise);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Front("PUT", "/users/me/password", reader, R"({"newPassword":"Taken-over1"})"),
            std::make_pair(400, Error(400, "invalid input, err: original password required")));
  // Straight at the API server, without the front server's check, the
  // server's own check refuses the same; headers naming a permitted request
  // change nothing.
  auto direct = FrontHeaders("GET", "/users/me");
  direct.push_back("Authorization: Bearer " + reader);
  EXPECT_EQ(Curl("PUT", own, direct, raise), std::make_pair(403, Error(403, "forbidden")));
  EXPECT_EQ(Curl("PUT", "/users/1/password", direct, R"({"newPassword":"Taken-over1"})"),
            std::make_pair(403, Error(403, "forbidden")));
  EXPECT_EQ(Curl("PUT", "/users/1/password", {}, R"({"newPassword":"Taken-over1"})"),
            std::make_pair(401, Error(401, "unknown token")));

  json after = User(admin, id);
  ASSERT_EQ(after["roles"].size(), 1u);
  EXPECT_NE(after["roles"][0]["id"], 1);
  EXPECT_FALSE(Login("admin", "pyxel@748").empty());

  // The administrator sets another's password without the old one; the
  // account's sessions end with the old password.
  EXPECT_EQ(Front("PUT", own + "/password", admin, R"({"newPassword":"Given-pass1"})").status, 200);
  EXPECT_EQ(Front("GET", "/users", reader), std::make_pair(401, Error(401, "invalid token")));
  reader = Login("reader", "Given-pass1");
  EXPECT_FALSE(reader.empty());
  // A read-only user may still end its own session.
  EXPECT_EQ(Front("PUT", "/auth/revoke", reader).status, 200);
}

TEST_F(PraxAuthTest, AnAccountManagerCannotMakeItselfOrAnyoneAdministrator) {
  std::string admin = Login("admin", "pyxel@748");
  int64_t id = AddAccount(admin, "keeper", "PERM_ACCOUNT_EXAMPLE");
  std::string keeper = Login("keeper", "Passw0rd!");
  const std::string own = "/users/" + std::to_string(id);
  const auto forbidden = std::make_pair(403, Error(403, "forbidden"));

  EXPECT_EQ(Front("POST", "/users", keeper,
                  R"({"name":"boss","password":"Passw0rd!","isActive":true,"roles":[{"id":1}]})"),
            forbidden);
  EXPECT_EQ(Front("PUT", own, keeper, R"({"roles":[{"id":1}]})"), forbidden);
  EXPECT_EQ(Front("PUT", "/users/1/password", keeper, R"({"newPassword":"Taken-over1"})"), forbidden);
  EXPECT_EQ(Front("POST", "/roles", keeper, R"({"name":"all","permissions":["PERM_ALL_RW"]})"), forbidden);

  EXPECT_EQ(json::parse(Front("GET", "/users", admin).body)["count"], 2);
  json after = User(admin, id);
  ASSERT_EQ(after["roles"].size(), 1u);
  EXPECT_EQ(after["roles"][0]["permissions"], json::array({"PERM_ACCOUNT_EXAMPLE"}));
  EXPECT_FALSE(Login("admin", "pyxel@748").empty());

  // Demoted, it loses its session at once.
  EXPECT_EQ(Front("GET", "/users", keeper).status, 200);
  int64_t readers = json::parse(Front("POST", "/roles", admin, R"({"name":"readers","permissions":["PERM_ALL_RO"]})").body)
                        ["data"]["id"];
  ASSERT_EQ(Front("PUT", own, admin, json{{"roles", {{{"id", readers}}}}}.dump()).status, 200);
  EXPECT_EQ(Front("GET", "/users", keeper), std::make_pair(401, Error(401, "invalid token")));
}

// A permission's path holds for the paths below it, not for any path that
// merely contains it: the account manager reaches its own routes and nothing
// whose path ends in one of their names.
TEST_F(PraxAuthTest, AnAccountManagerReachesItsRoutesAndNoPathThatOnlyContainsThem) {
  std::string admin = Login("admin", "pyxel@748");
  int64_t id = AddAccount(admin, "keeper", "PERM_ACCOUNT_EXAMPLE");
  std::string keeper = Login("keeper", "Passw0rd!");
  const std::string own = "/users/" + std::to_string(id);
  for (std::string path : {std::string("/users"), own, std::string("/roles"), std::string("/roles/1"),
                           std::string("/permissions"), std::string("/sessions"), std::string("/auth-lock"),
                           std::string("/auth-lock/users"), std::string("/password-policy")}) {
    Answer a = Front("GET", path, keeper);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
  }
  EXPECT_EQ(Front("PUT", own, keeper, R"({"description":"keeps accounts"})").status, 200);

  const auto forbidden = std::make_pair(403, Error(403, "forbidden"));
  const std::pair<std::string, std::string> beyond[] = {
      {"PUT", "/dm-api/v1/secrets/users"}, {"GET", "/dm-api/v1/devices/users"}, {"DELETE", "/dm-api/v1/jobs/users"},
      {"DELETE", "/sessions/users"},       {"GET", "/usersx"},                   {"GET", "/databases/roles"},
  };
  for (const auto& [method, path] : beyond) {
    std::string_view body = method == "PUT" ? "{}" : "";
    // Through the front server's check, and straight to the API server.
    EXPECT_EQ(Front(method, path, keeper, body), forbidden) << method << " " << path;
    EXPECT_EQ(Curl(method, path, {"Authorization: Bearer " + keeper}, body), forbidden) << method << " " << path;
  }
  EXPECT_EQ(Front("GET", "/dm-api/v1/secrets", admin).status, 200);
}

// A one-shot WebSocket token is no credential for a plain GET, nor for an
// upgrade to a route that serves no WebSocket.
TEST_F(PraxAuthTest, AWebSocketTokenOpensNoPlainRequest) {
  std::string admin = Login("admin", "pyxel@748");
  auto issue = [&] {
    Answer issued = Front("GET", "/auth/websocket-token", admin);
    EXPECT_EQ(issued.status, 200) << issued.body;
    return json::parse(issued.body, nullptr, false).value("/data/token"_json_pointer, "");
  };
  std::string token = issue();
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> wsHead = {"Sec-WebSocket-Version: 13",
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  std::vector<std::string> fullUpgrade = wsHead;
  fullUpgrade.insert(fullUpgrade.end(), {"Upgrade: websocket", "Connection: Upgrade"});
  const auto unknown = std::make_pair(401, Error(401, "unknown token"));

  const std::string backup = "/databases/backup?token=" + token;
  EXPECT_EQ(Curl("GET", backup, wsHead), unknown);
  EXPECT_EQ(Curl("GET", backup, fullUpgrade), unknown);
  EXPECT_EQ(Front("GET", backup, "", {}, wsHead), unknown);
  // On the event log, the one route that serves a WebSocket, only a real upgrade takes it.
  EXPECT_EQ(Curl("GET", "/events?monitor&limit=1&token=" + token, wsHead), unknown);
  // None of that spent it: the front server's question still finds it live.
  auto check = FrontHeaders("GET", "/events?monitor&limit=1&token=" + token);
  check.insert(check.end(), wsHead.begin(), wsHead.end());
  EXPECT_EQ(Curl("GET", "/auth", check).status, 200);
  // With a bearer token the backup stays the administrator's to read.
  EXPECT_EQ(Front("GET", "/databases/backup", admin).status, 200);
}

TEST_F(PraxAuthTest, ANewAccountGetsNeitherTheIdNorTheFlagsItAsksFor) {
  std::string admin = Login("admin", "pyxel@748");
  Answer a = Front("POST", "/users", admin,
                   R"({"id":42,"name":"picked","password":"Passw0rd!","isActive":true,"roles":[{"id":1}],)"
                   R"("flag":"[passwordChangeRemind]"})");
  ASSERT_EQ(a.status, 200) << a.body;
  json user = json::parse(a.body)["data"];
  EXPECT_EQ(user["id"], 2);
  EXPECT_FALSE(user.contains("flag"));
  EXPECT_EQ(Front("GET", "/users/42", admin), std::make_pair(404, Error(404, "user not found")));
}

}  // namespace
