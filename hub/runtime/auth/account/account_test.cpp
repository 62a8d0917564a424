#include "hub/runtime/auth/account/account.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/auth/account/test_support.hpp"

namespace hub::auth::account {
namespace {

using testing::Bearer;
using testing::Headers;
using testing::kAccountsRole;
using testing::kReaderRole;
using nlohmann::json;

class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testing::Store>(dir_.path());
    sm_ = std::make_unique<session::SessionManager>(
        std::make_shared<session::Settings>(session::SessionConf{1440, 1024, 32, 5}, dir_ / "sessions.json"),
        schedule::SystemClock(), std::make_shared<testing::CaptureLogger>());
    rbac_ = std::make_unique<AccountRbac>(store_->db, store_->policy, *sm_);
    engine_ = api::NewEngine(std::make_shared<testing::CaptureLogger>());
    ASSERT_TRUE(rbac_->InitApi(*engine_).has_value());
    server_ = api::testing::Serve(engine_);
    reader_ = store_->AddUser("reader", {kReaderRole});
    manager_ = store_->AddUser("manager", {kAccountsRole});
    other_ = store_->AddUser("other", {kReaderRole}, "Other-pass1");
  }

  // A session of the account with the permissions its roles grant now.
  std::string Login(int64_t id) {
    auto user = store_->db->GetUserByID(id).value();
    return sm_->CreateSession(id, *user.Name, rbac_->UserPermissions(user), "192.0.2.1", std::nullopt).value();
  }

  // Status and body of one request, as the caller with that token (none when empty).
  std::pair<int, std::string> Do(std::string_view method, std::string_view target, const std::string& token,
                                 std::string_view body = {}) {
    auto r = testing::Send(server_->Port(), method, target, token.empty() ? Headers{} : Bearer(token), body);
    return {r.status, r.body};
  }
  static std::string Error(int code, std::string_view message) {
    return json{{"error", {{"code", code}, {"message", message}}}}.dump();
  }
  std::vector<int64_t> RoleIDs(int64_t user) {
    std::vector<int64_t> out;
    auto stored = store_->db->GetUserByID(user).value();
    for (const auto& r : stored.Roles.value()) out.push_back(r.ID);
    return out;
  }
  bool PasswordIs(int64_t user, std::string_view password) {
    return store_->db->DoAuth(store_->db->GetUserByID(user).value(), password);
  }

  common::testing::TempDir dir_;
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<session::SessionManager> sm_;
  std::unique_ptr<AccountRbac> rbac_;
  std::shared_ptr<api::Engine> engine_;
  std::unique_ptr<common::http::Server> server_;
  int64_t reader_ = 0, manager_ = 0, other_ = 0;
};

TEST_F(AccountRoutesTest, PermissionsOfAnAccountFollowTheCatalogue) {
  auto admin = store_->db->GetUserByID(1).value();
  ASSERT_EQ(rbac_->UserPermissions(admin).size(), 1u);
  EXPECT_EQ(rbac_->UserPermissions(admin)[0].ID, "PERM_ALL_RW");
  // Two roles granting the same permission list it twice, in catalogue order.
  int64_t both = store_->AddUser("both", {kReaderRole, kAccountsRole, 1});
  std::vector<std::string> ids;
  for (const auto& p : rbac_->UserPermissions(store_->db->GetUserByID(both).value())) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"PERM_ACCOUNT_EXAMPLE", "PERM_ALL_RO", "PERM_ALL_RW"}));
  int64_t mustChange = store_->AddUser("fresh", {1}, "Passw0rd!", "[passwordMustChange]");
  EXPECT_TRUE(rbac_->UserPermissions(store_->db->GetUserByID(mustChange).value()).empty());
}

TEST_F(AccountRoutesTest, ListsAndRecords) {
  auto [status, body] = Do("GET", "/permissions", "");
  EXPECT_EQ(status, 200);
  json permissions = json::parse(body);
  EXPECT_EQ(permissions["count"], 3);
  EXPECT_EQ(permissions["data"][2].dump(), R"({"id":"PERM_ALL_RW","name":"All Read/Write","urls":{"*":"rw"}})");

  std::tie(status, body) = Do("GET", "/users", "");
  EXPECT_EQ(status, 200);
  json users = json::parse(body);
  EXPECT_EQ(users["count"], 4);
  EXPECT_EQ(users["data"][1]["name"], "reader");
  EXPECT_FALSE(body.find("$2b$") != std::string::npos) << "a hash went out";
  EXPECT_FALSE(body.find("\"password\"") != std::string::npos);

  std::string token = Login(reader_);
  std::tie(status, body) = Do("GET", "/users/me", token);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["data"]["name"], "reader");
  EXPECT_EQ(json::parse(body)["data"]["roles"][0]["permissions"], json::array({"PERM_ALL_RO"}));

  const std::tuple<std::string, std::string, std::pair<int, std::string>> refusals[] = {
      {"/users/me", "", {404, Error(404, "user not found")}},
      {"/users/99", token, {404, Error(404, "user not found")}},
      {"/users/abc", token, {400, Error(400, "invalid input, err: invalid user id")}},
      {"/roles/abc", token, {400, Error(400, "invalid input, err: id must be integer")}},
      {"/roles/99", token, {404, Error(404, "role not found")}},
  };
  for (const auto& [target, bearer, want] : refusals) EXPECT_EQ(Do("GET", target, bearer), want) << target;
}

TEST_F(AccountRoutesTest, CreatingAnAccount) {
  std::string admin = Login(1), reader = Login(reader_), manager = Login(manager_);
  const std::string good = R"({"name":"new1","password":"Passw0rd!","isActive":true,"roles":[{"id":2}]})";
  struct Case {
    std::string name, token, body;
    std::pair<int, std::string> want;
  };
  const Case cases[] = {
      {"no caller", "", good, {401, Error(401, "invalid user")}},
      {"read-only caller", reader, good, {403, Error(403, "operation not allowed")}},
      {"not JSON", admin, "", {400, Error(400, "invalid input, err: invalid JSON: empty body")}},
      {"no roles",
       admin,
       R"({"name":"new1","password":"Passw0rd!","isActive":true,"roles":[]})",
       {400, Error(400, "invalid input, err: missing required field(s)")}},
      {"no password",
       admin,
       R"({"name":"new1","isActive":true,"roles":[{"id":2}]})",
       {400, Error(400, "invalid input, err: missing required field(s)")}},
      {"name taken",
       admin,
       R"({"name":"reader","password":"Passw0rd!","isActive":true,"roles":[{"id":2}]})",
       {400, Error(400, "invalid input, err: user exists")}},
      {"short password",
       admin,
       R"({"name":"new1","password":"short","isActive":true,"roles":[{"id":2}]})",
       {400, Error(400, "invalid input, err: invalid password")}},
      {"refused password",
       admin,
       R"({"name":"new1","password":"password1","isActive":true,"roles":[{"id":2}]})",
       {400, Error(400, "invalid input, err: password is in blacklist")}},
      {"blank in the password",
       admin,
       R"({"name":"new1","password":"Passw 0rd!","isActive":true,"roles":[{"id":2}]})",
       {400, Error(400, R"(invalid input, err: User.UserPassword failed on the "password" rule)")}},
      {"bad name",
       admin,
       R"({"name":"-new","password":"Passw0rd!","isActive":true,"roles":[{"id":2}]})",
       {400, Error(400, R"(invalid input, err: User.Name failed on the "username" rule)")}},
      {"unknown role",
       admin,
       R"({"name":"new1","password":"Passw0rd!","isActive":true,"roles":[{"id":42}]})",
       {400, Error(400, "invalid role")}},
  };
  for (const auto& c : cases) EXPECT_EQ(Do("POST", "/users", c.token, c.body), c.want) << c.name;
  EXPECT_FALSE(store_->db->IsExist("new1"));

  // The database numbers the account and the hub keeps its flags, whatever
  // the body says.
  auto [status, body] = Do("POST", "/users", manager,
                           R"({"id":77,"name":"new1","password":"Passw0rd!","isActive":true,"roles":[{"id":3}],)"
                           R"("email":"New1@Example.com","flag":"[passwordChangeRemind]"})");
  ASSERT_EQ(status, 200) << body;
  json created = json::parse(body)["data"];
  EXPECT_EQ(created["id"], 5);
  EXPECT_EQ(created["email"], "new1@example.com");
  EXPECT_FALSE(created.contains("flag"));
  EXPECT_TRUE(PasswordIs(5, "Passw0rd!"));
  EXPECT_FALSE(store_->db->GetUserByID(77).has_value());
}

TEST_F(AccountRoutesTest, TheAccountLimit) {
  for (int i = static_cast<int>(store_->db->GetUsers().size()); i < 128; ++i) {
    store_->AddUser("u" + std::to_string(i), {kReaderRole});
  }
  EXPECT_EQ(Do("POST", "/users", Login(1), R"({"name":"one","password":"Passw0rd!","isActive":true,"roles":[{"id":2}]})"),
            std::make_pair(403, Error(403, "User creation failed: maximum user limit reached")));
}

TEST_F(AccountRoutesTest, AReadOnlyUserCannotRaiseItsOwnRights) {
  std::string reader = Login(reader_);
  const std::string raise = R"({"roles":[{"id":1}]})";
  EXPECT_EQ(Do("PUT", "/users/" + std::to_string(reader_), reader, raise),
            std::make_pair(403, Error(403, "operation not allowed")));
  EXPECT_EQ(Do("PUT", "/users/" + std::to_string(reader_), reader, R"({"isActive":true})").first, 403);
  // The alias never changes roles.
  auto [status, body] = Do("PUT", "/users/me", reader, R"({"roles":[{"id":1}],"email":"r@example.com"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(RoleIDs(reader_), std::vector<int64_t>{kReaderRole});
  EXPECT_EQ(store_->db->GetUserByID(reader_).value().Email, "r@example.com");
  // Its own record by number, without roles, it may change.
  EXPECT_EQ(Do("PUT", "/users/" + std::to_string(reader_), reader, R"({"description":"me"})").first, 200);
  // Another user's not at all.
  EXPECT_EQ(Do("PUT", "/users/" + std::to_string(other_), reader, R"({"email":"x@example.com"})"),
            std::make_pair(403, Error(403, "operation not allowed")));
  EXPECT_EQ(store_->db->GetUserByID(other_).value().Email, "other@example.com");
}

TEST_F(AccountRoutesTest, ChangingAnotherAccount) {
  std::string manager = Login(1);
  std::string others = Login(other_);
  std::string target = "/users/" + std::to_string(other_);
  EXPECT_EQ(Do("PUT", target, manager, R"({"roles":[]})"), std::make_pair(403, Error(403, "operation not allowed")));
  EXPECT_EQ(Do("PUT", target, manager, R"({"roles":[{"id":42}]})"), std::make_pair(500, Error(500, "invalid role")));
  EXPECT_EQ(Do("PUT", target, manager, R"({"email":"not an address"})"),
            std::make_pair(400, Error(400, R"(invalid input, err: User.Email failed on the "email" rule)")));
  auto [status, body] = Do("PUT", target, manager, R"({"roles":[{"id":3}],"name":"renamed","flag":"x"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(RoleIDs(other_), std::vector<int64_t>{kAccountsRole});
  EXPECT_EQ(json::parse(body)["data"]["name"], "other");
  EXPECT_TRUE(PasswordIs(other_, "Other-pass1"));  // the stored hash stays
  // Deactivating ends the account's sessions (as the new roles did).
  EXPECT_FALSE(sm_->Session2Claims(others).has_value());
  others = Login(other_);
  EXPECT_TRUE(sm_->Session2Claims(others).has_value());
  EXPECT_EQ(Do("PUT", target, manager, R"({"isActive":false})").first, 200);
  EXPECT_FALSE(sm_->Session2Claims(others).has_value());
}

TEST_F(AccountRoutesTest, TheLastActiveAdministratorStays) {
  std::string admin = Login(1);
  const std::tuple<std::string, std::string, std::pair<int, std::string>> cases[] = {
      {"deactivated", R"({"isActive":false,"roles":[{"id":1}]})", {403, Error(403, "last active admin user")}},
      {"demoted", R"({"roles":[{"id":2}]})", {403, Error(403, "last admin user")}},
      {"without roles", R"({"email":"a@example.com"})", {403, Error(403, "last admin user")}},
  };
  for (const auto& [name, body, want] : cases) EXPECT_EQ(Do("PUT", "/users/1", admin, body), want) << name;
  EXPECT_EQ(Do("PUT", "/users/1", admin, R"({"roles":[{"id":1}],"email":"b@example.com"})").first, 200);
  EXPECT_EQ(Do("DELETE", "/users/1", admin), std::make_pair(403, Error(403, "last admin user")));
}

TEST_F(AccountRoutesTest, Passwords) {
  std::string admin = Login(1), reader = Login(reader_), manager = Login(manager_);
  int64_t fresh = store_->AddUser("fresh", {kReaderRole}, "Fresh-pass1", "[passwordMustChange]");
  std::string freshToken = Login(fresh);
  auto path = [](int64_t id) { return "/users/" + std::to_string(id) + "/password"; };
  struct Case {
    std::string name, target, token, body;
    std::pair<int, std::string> want;
  };
  const Case cases[] = {
      {"no caller", "/users/me/password", "", R"({"newPassword":"New-pass1"})", {401, Error(401, "invalid user")}},
      {"read-only user on another account",
       path(other_),
       reader,
       R"({"newPassword":"New-pass1"})",
       {403, Error(403, "operation not allowed")}},
      {"read-only user on another account with its password",
       path(other_),
       reader,
       R"({"oldPassword":"Other-pass1","newPassword":"New-pass1"})",
       {403, Error(403, "operation not allowed")}},
      {"own without the old one",
       "/users/me/password",
       reader,
       R"({"newPassword":"New-pass1"})",
       {400, Error(400, "invalid input, err: original password required")}},
      {"own by number without the old one",
       path(reader_),
       reader,
       R"({"newPassword":"New-pass1"})",
       {400, Error(400, "invalid input, err: original password required")}},
      {"a manager's own without the old one",
       path(1),
       admin,
       R"({"newPassword":"New-pass1"})",
       {400, Error(400, "invalid input, err: original password required")}},
      {"one that must change still gives the old one",
       "/users/me/password",
       freshToken,
       R"({"newPassword":"New-pass1"})",
       {400, Error(400, "invalid input, err: original password required")}},
      {"wrong old one",
       "/users/me/password",
       reader,
       R"({"oldPassword":"Wrong-pass1","newPassword":"New-pass1"})",
       {403, Error(403, "incorrect password")}},
      {"short new one",
       "/users/me/password",
       reader,
       R"({"oldPassword":"Passw0rd!","newPassword":"short"})",
       {400, Error(400, "invalid input, err: invalid new password")}},
      {"no new one",
       "/users/me/password",
       reader,
       R"({"oldPassword":"Passw0rd!"})",
       {400, Error(400, "invalid input, err: invalid new password")}},
      {"refused new one",
       "/users/me/password",
       reader,
       R"({"oldPassword":"Passw0rd!","newPassword":"password1"})",
       {400, Error(400, "invalid input, err: password is in blacklist")}},
      {"same one",
       "/users/me/password",
       reader,
       R"({"oldPassword":"Passw0rd!","newPassword":"Passw0rd!"})",
       {400, Error(400, "invalid input, err: same password is not allowed")}},
      {"unknown account", path(99), manager, R"({"newPassword":"New-pass1"})", {404, Error(404, "user not found")}},
      {"bad id", "/users/x/password", manager, R"({"newPassword":"New-pass1"})",
       {400, Error(400, "invalid input, err: invalid user id")}},
  };
  for (const auto& c : cases) EXPECT_EQ(Do("PUT", c.target, c.token, c.body), c.want) << c.name;
  EXPECT_TRUE(PasswordIs(other_, "Other-pass1"));
  EXPECT_TRUE(PasswordIs(reader_, "Passw0rd!"));

  // Own change: recorded as the owner's.
  auto [status, body] = Do("PUT", "/users/me/password", reader, R"({"oldPassword":"Passw0rd!","newPassword":"New-pass1"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(PasswordIs(reader_, "New-pass1"));
  EXPECT_FALSE(json::parse(body)["data"]["passwordChangedAt"].is_null());
  // A manager of users sets another's without the old one; not the owner's change.
  std::tie(status, body) = Do("PUT", path(other_), admin, R"({"newPassword":"Set-pass1"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(PasswordIs(other_, "Set-pass1"));
  EXPECT_TRUE(json::parse(body)["data"]["passwordChangedAt"].is_null());
  EXPECT_EQ(Do("PUT", "/users/me/password", freshToken, R"({"oldPassword":"Fresh-pass1","newPassword":"New-pass1"})").first,
            200);
}

TEST_F(AccountRoutesTest, DeletingAccounts) {
  std::string reader = Login(reader_), manager = Login(manager_), others = Login(other_);
  EXPECT_EQ(Do("DELETE", "/users/me", reader), std::make_pair(404, Error(404, "page not found")));
  EXPECT_EQ(Do("DELETE", "/users/" + std::to_string(other_), reader),
            std::make_pair(403, Error(403, "operation not allowed")));
  EXPECT_EQ(Do("DELETE", "/users/99", manager), std::make_pair(404, Error(404, "user not found")));
  EXPECT_EQ(Do("DELETE", "/users/" + std::to_string(other_), Login(1)), std::make_pair(204, std::string()));
  EXPECT_FALSE(store_->db->GetUserByID(other_).has_value());
  EXPECT_FALSE(sm_->Session2Claims(others).has_value());
  // One's own account by number.
  EXPECT_EQ(Do("DELETE", "/users/" + std::to_string(reader_), reader).first, 204);
}

TEST_F(AccountRoutesTest, Roles) {
  std::string admin = Login(1), reader = Login(reader_);
  struct Case {
    std::string name, method, target, token, body;
    std::pair<int, std::string> want;
  };
  const Case cases[] = {
      {"admin role changed", "PUT", "/roles/1", admin, R"({"name":"x","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role admin can not be updated")}},
      {"admin role deleted", "DELETE", "/roles/1", admin, "",
       {400, Error(400, "invalid input, err: role admin can not be deleted")}},
      {"role 0 deleted", "DELETE", "/roles/0", admin, "",
       {400, Error(400, "invalid input, err: role admin can not be deleted")}},
      {"role with users deleted", "DELETE", "/roles/2", admin, "", {400, Error(400, "invalid input, err: users exist")}},
      {"unknown permission", "POST", "/roles", admin, R"({"name":"ops","permissions":["PERM_NONE"]})",
       {400, Error(400, "invalid input, err: invalid permission")}},
      {"an unknown permission among known ones", "POST", "/roles", admin,
       R"({"name":"ops","permissions":["PERM_ALL_RO","PERM_NONE"]})",
       {400, Error(400, "invalid input, err: invalid permission")}},
      {"changed to an unknown permission", "PUT", "/roles/3", admin, R"({"name":"x","permissions":["PERM_NONE"]})",
       {400, Error(400, "invalid input, err: invalid permission")}},
      {"id taken", "POST", "/roles", admin, R"({"id":1,"name":"ops","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role exists")}},
      {"id of another role taken", "POST", "/roles", admin, R"({"id":3,"name":"ops","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role exists")}},
      {"no permission", "POST", "/roles", admin, R"({"name":"ops"})",
       {400, Error(400, "invalid input, err: no valid permission")}},
      {"name taken", "POST", "/roles", admin, R"({"name":"Readers","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role exists")}},
      {"bad name", "POST", "/roles", admin, R"({"name":"","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, R"(invalid input, err: Role.Name failed on the "min" rule)")}},
      {"users linked by a read-only user", "POST", "/roles", reader,
       R"({"name":"ops","permissions":["PERM_ALL_RW"],"users":[{"id":2}]})",
       {403, Error(403, "operation not allowed")}},
      {"renamed to a taken name", "PUT", "/roles/3", admin, R"({"name":"Readers","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role exists")}},
      {"unknown role changed", "PUT", "/roles/9", admin, R"({"name":"x","permissions":["PERM_ALL_RO"]})",
       {404, Error(404, "role not found")}},
  };
  for (const auto& c : cases) EXPECT_EQ(Do(c.method, c.target, c.token, c.body), c.want) << c.name;
  EXPECT_EQ(RoleIDs(reader_), std::vector<int64_t>{kReaderRole});

  auto [status, body] = Do("POST", "/roles", admin, R"({"name":"ops","permissions":["PERM_ALL_RO"],"users":[{"id":3}]})");
  ASSERT_EQ(status, 200) << body;
  json role = json::parse(body)["data"];
  EXPECT_EQ(role["id"], 4);
  EXPECT_EQ(role["users"][0]["name"], "manager");
  std::tie(status, body) = Do("PUT", "/roles/4", admin, R"({"name":"ops2","permissions":["PERM_ALL_RW"]})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body)["data"]["permissions"], json::array({"PERM_ALL_RW"}));
  EXPECT_EQ(json::parse(body)["data"]["users"].size(), 1u);
  std::tie(status, body) = Do("GET", "/roles", admin);
  EXPECT_EQ(json::parse(body)["count"], 4);
}

TEST_F(AccountRoutesTest, NoOneGrantsWhatTheyDoNotHold) {
  // The manager holds only the account example: /users and /roles writable.
  std::string admin = Login(1), manager = Login(manager_);
  int64_t peer = store_->AddUser("peer", {kAccountsRole});
  store_->AddRole(7, "Unused", "PERM_ALL_RW");
  auto user = [](int64_t id) { return "/users/" + std::to_string(id); };
  const std::string readerPath = user(reader_);
  struct Case {
    std::string name, method, target, body;
    std::pair<int, std::string> manager, admin;
  };
  const auto forbidden = std::make_pair(403, Error(403, "forbidden"));
  const Case cases[] = {
      {"an administrator created", "POST", "/users",
       R"({"name":"boss","password":"Passw0rd!","isActive":true,"roles":[{"id":1}]})", forbidden, {200, ""}},
      {"a reader of everything created", "POST", "/users",
       R"({"name":"viewer","password":"Passw0rd!","isActive":true,"roles":[{"id":2}]})", forbidden, {200, ""}},
      {"itself given role 1 by number", "PUT", user(manager_), R"({"roles":[{"id":1}]})", forbidden, {200, ""}},
      {"the administrator's e-mail", "PUT", "/users/1", R"({"roles":[{"id":1}],"email":"x@example.com"})", forbidden,
       {200, ""}},
      {"the administrator's password", "PUT", "/users/1/password", R"({"newPassword":"Taken-over1"})", forbidden,
       {400, Error(400, "invalid input, err: original password required")}},
      {"a reader's password", "PUT", readerPath + "/password", R"({"newPassword":"Taken-over1"})", forbidden,
       {200, ""}},
      {"a reader deleted", "DELETE", user(other_), "", forbidden, {204, ""}},
      {"a role writing everything", "POST", "/roles", R"({"name":"all","permissions":["PERM_ALL_RW"]})", forbidden,
       {200, ""}},
      {"the administrator linked to a new role", "POST", "/roles",
       R"({"name":"linked","permissions":["PERM_ACCOUNT_EXAMPLE"],"users":[{"id":1}]})", forbidden, {200, ""}},
      {"a role it holds raised", "PUT", "/roles/3", R"({"name":"Accounts","permissions":["PERM_ALL_RW"]})", forbidden,
       {200, ""}},
      {"a role beyond it changed", "PUT", "/roles/2", R"({"name":"Readers","permissions":["PERM_ACCOUNT_EXAMPLE"]})",
       forbidden, {200, ""}},
      {"an unused role writing everything deleted", "DELETE", "/roles/7", "", forbidden, {204, ""}},
  };
  // Refused for the manager and nothing changes; the administrator may.
  for (const auto& c : cases) {
    auto got = Do(c.method, c.target, manager, c.body);
    EXPECT_EQ(got, c.manager) << c.name;
  }
  EXPECT_EQ(store_->db->GetUsers().size(), 5u);
  EXPECT_EQ(RoleIDs(manager_), std::vector<int64_t>{kAccountsRole});
  EXPECT_TRUE(PasswordIs(1, "pyxel@748"));
  EXPECT_TRUE(PasswordIs(reader_, "Passw0rd!"));
  EXPECT_EQ(store_->db->GetRoles().size(), 4u);

  // Within its own rights the manager acts as before.
  EXPECT_EQ(Do("PUT", user(peer), manager, R"({"roles":[{"id":3}],"description":"peer"})").first, 200);
  EXPECT_EQ(Do("PUT", user(peer) + "/password", manager, R"({"newPassword":"Peer-pass1"})").first, 200);
  auto [status, body] = Do("POST", "/roles", manager,
                           R"({"name":"helpers","permissions":["PERM_ACCOUNT_EXAMPLE"],"users":[{"id":)" +
                               std::to_string(peer) + "}]}");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(Do("DELETE", user(peer), manager).first, 204);

  for (const auto& c : cases) {
    auto got = Do(c.method, c.target, admin, c.body);
    EXPECT_EQ(got.first, c.admin.first) << c.name << ": " << got.second;
    if (!c.admin.second.empty()) {
      EXPECT_EQ(got.second, c.admin.second) << c.name;
    }
    admin = Login(1);  // a change of its own roles ends its session
  }
}

TEST_F(AccountRoutesTest, IdsOfRolesAndLinkedUsersArePositiveAndExist) {
  std::string admin = Login(1);
  store_->AddRole(-5, "Minus", "PERM_ALL_RO");  // as an older store may hold it
  const std::tuple<std::string, std::string, std::string, std::pair<int, std::string>> cases[] = {
      {"a role numbered below 1", "/roles", R"({"id":-5,"name":"neg","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, R"(invalid input, err: Role.ID failed on the "min" rule)")}},
      {"a new account with a role below 1", "/users",
       R"({"name":"neg","password":"Passw0rd!","isActive":true,"roles":[{"id":-5}]})", {400, Error(400, "invalid role")}},
      {"a role linked to an unknown user", "/roles", R"({"name":"ghost","permissions":["PERM_ALL_RO"],"users":[{"id":99}]})",
       {400, Error(400, "invalid input, err: invalid user id")}},
      {"a role linked to user 0", "/roles", R"({"name":"ghost","permissions":["PERM_ALL_RO"],"users":[{"id":0}]})",
       {400, Error(400, "invalid input, err: invalid user id")}},
  };
  for (const auto& [name, target, body, want] : cases) EXPECT_EQ(Do("POST", target, admin, body), want) << name;
  EXPECT_FALSE(store_->db->IsExist("neg"));
}

TEST_F(AccountRoutesTest, TheLastAdministratorIsJudgedByWhatItsRolesAllow) {
  std::string admin = Login(1);
  store_->AddRole(-5, "Minus", "PERM_ALL_RO");
  // Neither a role numbered below 1 nor an unknown one makes an administrator.
  for (std::string_view roles : {R"([{"id":-5}])", R"([{"id":99}])", R"([{"id":-5},{"id":3}])"}) {
    EXPECT_EQ(Do("PUT", "/users/1", admin, R"({"roles":)" + std::string(roles) + "}"),
              std::make_pair(403, Error(403, "last admin user")))
        << roles;
  }
  EXPECT_EQ(RoleIDs(1), std::vector<int64_t>{1});

  // A role of another number that writes everything makes another administrator.
  store_->AddRole(7, "Admins", "PERM_ALL_RW");
  int64_t second = store_->AddUser("second", {7});
  EXPECT_EQ(Do("PUT", "/users/1", admin, R"({"roles":[{"id":2}]})").first, 200);
  std::string token = Login(second);
  const std::string path = "/users/" + std::to_string(second);
  EXPECT_EQ(Do("PUT", path, token, R"({"isActive":false,"roles":[{"id":7}]})"),
            std::make_pair(403, Error(403, "last active admin user")));
  EXPECT_EQ(Do("PUT", path, token, R"({"roles":[{"id":2}]})"), std::make_pair(403, Error(403, "last admin user")));
  EXPECT_EQ(Do("DELETE", path, token), std::make_pair(403, Error(403, "last admin user")));
  // Nor may its role stop writing everything.
  EXPECT_EQ(Do("PUT", "/roles/7", token, R"({"name":"Admins","permissions":["PERM_ALL_RO"]})"),
            std::make_pair(403, Error(403, "last admin user")));
  EXPECT_EQ(RoleIDs(second), std::vector<int64_t>{7});
  EXPECT_TRUE(store_->db->GetUserByID(second).value().IsActive.value());
  EXPECT_TRUE(store_->db->IsAdmin(store_->db->GetUserByID(second).value()));
}

TEST_F(AccountRoutesTest, ChangedRightsEndTheSessionsAtOnce) {
  std::string admin = Login(1);
  int64_t peer = store_->AddUser("peer", {kReaderRole});
  store_->AddRole(4, "Spare", "PERM_ALL_RO");
  int64_t spare = store_->AddUser("spare", {4});
  struct Case {
    std::string name;
    int64_t account;
    std::string method, target, body;
    bool ends;
  };
  const Case cases[] = {
      {"demoted", manager_, "PUT", "/users/" + std::to_string(manager_), R"({"roles":[{"id":2}]})", true},
      {"its role lost permissions", spare, "PUT", "/roles/4", R"({"name":"Spare","permissions":["PERM_ACCOUNT_EXAMPLE"]})",
       true},
      {"password set by someone else", other_, "PUT", "/users/" + std::to_string(other_) + "/password",
       R"({"newPassword":"Set-pass1"})", true},
      {"linked to a new role", peer, "POST", "/roles",
       R"({"name":"more","permissions":["PERM_ALL_RO"],"users":[{"id":)" + std::to_string(peer) + "}]}", true},
      {"only its e-mail changed", reader_, "PUT", "/users/" + std::to_string(reader_),
       R"({"roles":[{"id":2}],"email":"r@example.com"})", false},
      {"a role renamed only", spare, "PUT", "/roles/4", R"({"name":"Spare2","permissions":["PERM_ACCOUNT_EXAMPLE"]})",
       false},
  };
  for (const auto& c : cases) {
    std::string before = Login(c.account);
    auto [status, body] = Do(c.method, c.target, admin, c.body);
    ASSERT_EQ(status, 200) << c.name << ": " << body;
    // The old token no longer names anyone: the account's own route says so.
    EXPECT_EQ(Do("GET", "/users/me", before).first, c.ends ? 404 : 200) << c.name;
    EXPECT_EQ(sm_->Session2Claims(before).has_value(), !c.ends) << c.name;
  }
  // One's own new password keeps the session it was changed with.
  std::string own = Login(reader_);
  EXPECT_EQ(Do("PUT", "/users/me/password", own, R"({"oldPassword":"Passw0rd!","newPassword":"Own-pass1"})").first, 200);
  EXPECT_TRUE(sm_->Session2Claims(own).has_value());
}

TEST_F(AccountRoutesTest, CreationsThatRaceStopAtTheLimit) {
  // Filled in one transaction: the case is about the last few seats.
  const int start = static_cast<int>(store_->db->GetUsers().size());
  auto filled = store_->client->DBOrm()->Transaction([&](database::Orm::Conn& c) -> std::expected<void, std::string> {
    for (int i = start; i < 124; ++i) {
      auto ran = c.Exec("INSERT INTO users (name, password, is_active) VALUES (?, ?, ?)", "u" + std::to_string(i),
                        std::string("unused"), true);
      if (!ran) return std::unexpected(ran.error());
    }
    return {};
  });
  ASSERT_TRUE(filled.has_value()) << filled.error();
  std::string admin = Login(1);
  std::vector<std::pair<int, std::string>> answers(20);
  {
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < answers.size(); ++i) {
      senders.emplace_back([&, i] {
        answers[i] = Do("POST", "/users", admin,
                        R"({"name":"race)" + std::to_string(i) +
                            R"(","password":"Passw0rd!","isActive":true,"roles":[{"id":2}]})");
      });
    }
  }
  size_t created = 0;
  for (const auto& a : answers) {
    if (a.first == 200) {
      ++created;
    } else {
      EXPECT_EQ(a, std::make_pair(403, Error(403, "User creation failed: maximum user limit reached")));
    }
  }
  EXPECT_EQ(created, 4u);
  EXPECT_EQ(store_->db->GetUsers().size(), 128u);
}

// Two administrators take each other's rights at the same moment: one
// request passes, the other is refused (403, or 401 once the winner's change
// has ended its session), and an active administrator stays.
TEST_F(AccountRoutesTest, AdministratorsThatRemoveEachOtherAtOnceLeaveOne) {
  int64_t second = store_->AddUser("second", {1});
  const std::pair<std::string, std::string> changes[] = {
      {"both deactivated", R"({"isActive":false})"},
      {"both demoted", R"({"roles":[{"id":2}]})"},
  };
  for (const auto& [name, body] : changes) {
    for (int round = 0; round < 4; ++round) {
      for (int64_t id : {int64_t{1}, second}) {
        model::User u = store_->db->GetUserByID(id).value();
        u.IsActive = true;
        u.Roles = std::vector<model::Role>{model::Role{}};
        u.Roles->front().ID = 1;
        u.Password.reset();
        ASSERT_TRUE(store_->db->UpdateUser(u, false).has_value());
      }
      const std::string tokens[] = {Login(1), Login(second)};
      const std::string targets[] = {"/users/" + std::to_string(second), "/users/1"};
      std::pair<int, std::string> answers[2];
      {
        std::latch start(2);
        std::jthread one([&] {
          start.arrive_and_wait();
          answers[0] = Do("PUT", targets[0], tokens[0], body);
        });
        std::jthread two([&] {
          start.arrive_and_wait();
          answers[1] = Do("PUT", targets[1], tokens[1], body);
        });
      }
      EXPECT_EQ((answers[0].first == 200) + (answers[1].first == 200), 1)
          << name << ": " << answers[0].second << " / " << answers[1].second;
      for (const auto& a : answers) {
        EXPECT_TRUE(a.first == 200 || a.first == 403 || a.first == 401) << name << ": " << a.second;
      }
      size_t admins = 0;
      for (const auto& u : store_->db->GetUsers()) {
        if (u.IsActive.value_or(false) && store_->db->IsAdmin(u)) ++admins;
      }
      EXPECT_EQ(admins, 1u) << name;
    }
  }
}

}  // namespace
}  // namespace hub::auth::account
