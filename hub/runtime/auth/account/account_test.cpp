/*
 * Checks the account routes one request at a time: lists and records, creating, changing and
 * deleting accounts, and setting passwords. Most tests log in as callers with different rights,
 * send a table of requests that must be refused, and then read the store to see that nothing
 * changed. Requests that succeed come after the table, so that their effects do not disturb it.
 * Sessions are checked as well where a change of roles, of the active state or a deletion must end
 * them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/runtime/auth/account/account_test_fixture.hpp"

namespace hub::auth::account::routestest {
namespace {

TEST_F(AccountRoutesTest, PermissionsOfAnAccountFollowTheCatalogue) {
  auto admin = store_->db->GetUserByID(1).value();
  ASSERT_EQ(rbac_->UserPermissions(admin).size(), 1u);
  EXPECT_EQ(rbac_->UserPermissions(admin)[0].ID, "PERM_ALL_RW");
  // Two roles granting the same permission list it twice, in catalogue order.
  int64_t both = store_->AddUser("both", {kReaderRole, kAccountsRole, 1});
  std::vector<std::string> ids;
  for (const auto& p : rbac_->UserPermissions(store_->db->GetUserByID(both).value())) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"PERM_ACCOUNT_EXAMPLE", "PERM_ALL_RO", "PERM_ALL_RW"}));
  // Role 1 would grant everything, but the flag withholds it all until the password has been
  // changed.
  int64_t mustChange = store_->AddUser("fresh", {1}, "Passw0rd!", "[passwordMustChange]");
  EXPECT_TRUE(rbac_->UserPermissions(store_->db->GetUserByID(mustChange).value()).empty());
}

TEST_F(AccountRoutesTest, ListsAndRecords) {
  auto [status, body] = Do("GET", "/permissions", "");
  EXPECT_EQ(status, 200);
  json permissions = json::parse(body);
  EXPECT_EQ(permissions["count"], 3);
  EXPECT_EQ(permissions["data"][2].dump(),
            R"({"id":"PERM_ALL_RW","name":"All Read/Write","urls":{"*":"rw"}})");

  std::tie(status, body) = Do("GET", "/users", "");
  EXPECT_EQ(status, 200);
  json users = json::parse(body);
  EXPECT_EQ(users["count"], 4);
  EXPECT_EQ(users["data"][1]["name"], "reader");
  // Bcrypt hashes begin with "$2b$", so this finds one under whatever field name it is sent; the
  // next check looks for the field itself.
  EXPECT_FALSE(body.find("$2b$") != std::string::npos) << "a hash went out";
  EXPECT_FALSE(body.find("\"password\"") != std::string::npos);

  std::string token = Login(reader_);
  std::tie(status, body) = Do("GET", "/users/me", token);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["data"]["name"], "reader");
  EXPECT_EQ(json::parse(body)["data"]["roles"][0]["permissions"], json::array({"PERM_ALL_RO"}));

  // Without a token the alias `me` names no account, and the answer is 404, not 401. An id that is
  // no number is a 400, with a different text for users and for roles.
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
  // The first two cases send a body that is valid in itself, so only the caller can be the reason.
  // Passwords are refused in three ways: "short" by its length, "Passw 0rd!" by the declared rule
  // for its blank, and "password1" by the blacklist, although it has nine characters just like the
  // accepted "Passw0rd!".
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
  // Most of the refused bodies carry this name, so an account stored before its refusal would be
  // found here.
  EXPECT_FALSE(store_->db->IsExist("new1"));

  // The database numbers the account and the hub keeps its flags, whatever
  // the body says.
  auto [status, body] =
      Do("POST", "/users", manager,
         R"({"id":77,"name":"new1","password":"Passw0rd!","isActive":true,"roles":[{"id":3}],)"
         R"("email":"New1@Example.com","flag":"[passwordChangeRemind]"})");
  ASSERT_EQ(status, 200) << body;
  json created = json::parse(body)["data"];
  // The fixture has four accounts, so the new one is number 5 and the 77 in the body is ignored.
  // The e-mail comes back in lower case. The manager may create this account because role 3 is its
  // own role.
  EXPECT_EQ(created["id"], 5);
  EXPECT_EQ(created["email"], "new1@example.com");
  EXPECT_FALSE(created.contains("flag"));
  EXPECT_TRUE(PasswordIs(5, "Passw0rd!"));
  EXPECT_FALSE(store_->db->GetUserByID(77).has_value());
}

TEST_F(AccountRoutesTest, TheAccountLimit) {
  // With four accounts at the start, i runs from 4 to 127 and adds 124, which makes 128. The next
  // creation is then refused for the limit alone, as its caller and body are otherwise in order.
  for (int i = static_cast<int>(store_->db->GetUsers().size()); i < 128; ++i) {
    store_->AddUser("u" + std::to_string(i), {kReaderRole});
  }
  EXPECT_EQ(Do("POST", "/users", Login(1),
               R"({"name":"one","password":"Passw0rd!","isActive":true,"roles":[{"id":2}]})"),
            std::make_pair(403, Error(403, "User creation failed: maximum user limit reached")));
}

TEST_F(AccountRoutesTest, AReadOnlyUserCannotRaiseItsOwnRights) {
  std::string reader = Login(reader_);
  const std::string raise = R"({"roles":[{"id":1}]})";
  // Roles or the active state in the body need the right to manage users, even on one's own
  // record. Both requests by number are refused outright, while the alias below drops the roles
  // and still saves the e-mail.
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
  // This is the token of account 1, not of the fixture's manager: the account changed here has
  // rights that the manager does not hold.
  std::string manager = Login(1);
  std::string others = Login(other_);
  std::string target = "/users/" + std::to_string(other_);
  EXPECT_EQ(Do("PUT", target, manager, R"({"roles":[]})"),
            std::make_pair(403, Error(403, "operation not allowed")));
  // An unknown role gives 500 when an account is changed, but 400 with the same text when one is
  // created.
  EXPECT_EQ(Do("PUT", target, manager, R"({"roles":[{"id":42}]})"),
            std::make_pair(500, Error(500, "invalid role")));
  EXPECT_EQ(Do("PUT", target, manager, R"({"email":"not an address"})"),
            std::make_pair(400, Error(400, R"(invalid input, err: User.Email failed on the "email" rule)")));
  auto [status, body] = Do("PUT", target, manager, R"({"roles":[{"id":3}],"name":"renamed","flag":"x"})");
  EXPECT_EQ(status, 200) << body;
  // The name and the flag in the same body do not stop the request. The roles are saved, and the
  // name stays "other".
  EXPECT_EQ(RoleIDs(other_), std::vector<int64_t>{kAccountsRole});
  EXPECT_EQ(json::parse(body)["data"]["name"], "other");
  EXPECT_TRUE(PasswordIs(other_, "Other-pass1"));  // the stored hash stays
  // Deactivating ends the account's sessions (as the new roles did).
  EXPECT_FALSE(sm_->Session2Claims(others).has_value());
  // The role change has already ended the first session. Without a new one, shown to be valid
  // first, the check after the deactivation would pass whether or not deactivating ends sessions.
  others = Login(other_);
  EXPECT_TRUE(sm_->Session2Claims(others).has_value());
  EXPECT_EQ(Do("PUT", target, manager, R"({"isActive":false})").first, 200);
  EXPECT_FALSE(sm_->Session2Claims(others).has_value());
}

TEST_F(AccountRoutesTest, TheLastActiveAdministratorStays) {
  std::string admin = Login(1);
  // The first case keeps role 1, so only the active state is at stake. In the last one the missing
  // role list counts as giving up the role, so even a change of the e-mail has to send the
  // administrator's roles again.
  const std::tuple<std::string, std::string, std::pair<int, std::string>> cases[] = {
      {"deactivated",
       R"({"isActive":false,"roles":[{"id":1}]})",
       {403, Error(403, "last active admin user")}},
      {"demoted", R"({"roles":[{"id":2}]})", {403, Error(403, "last admin user")}},
      {"without roles", R"({"email":"a@example.com"})", {403, Error(403, "last admin user")}},
  };
  for (const auto& [name, body, want] : cases) EXPECT_EQ(Do("PUT", "/users/1", admin, body), want) << name;
  // The roles are the same as before, so the session survives and the deletion below can use the
  // same token.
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
  // The old password is asked for whenever the account is the caller's own, by alias or by number,
  // for an administrator, and for one that must change its password. Knowing another account's
  // password gives a read-only user no right to change it. Each refusal leaves the stored password
  // as it was, so the later cases can still give "Passw0rd!" as the old one.
  const Case cases[] = {
      {"no caller",
       "/users/me/password",
       "",
       R"({"newPassword":"New-pass1"})",
       {401, Error(401, "invalid user")}},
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
      {"unknown account",
       path(99),
       manager,
       R"({"newPassword":"New-pass1"})",
       {404, Error(404, "user not found")}},
      {"bad id",
       "/users/x/password",
       manager,
       R"({"newPassword":"New-pass1"})",
       {400, Error(400, "invalid input, err: invalid user id")}},
  };
  for (const auto& c : cases) EXPECT_EQ(Do("PUT", c.target, c.token, c.body), c.want) << c.name;
  EXPECT_TRUE(PasswordIs(other_, "Other-pass1"));
  EXPECT_TRUE(PasswordIs(reader_, "Passw0rd!"));

  // Own change: recorded as the owner's.
  auto [status, body] =
      Do("PUT", "/users/me/password", reader, R"({"oldPassword":"Passw0rd!","newPassword":"New-pass1"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(PasswordIs(reader_, "New-pass1"));
  EXPECT_FALSE(json::parse(body)["data"]["passwordChangedAt"].is_null());
  // A manager of users sets another's without the old one; not the owner's change.
  std::tie(status, body) = Do("PUT", path(other_), admin, R"({"newPassword":"Set-pass1"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(PasswordIs(other_, "Set-pass1"));
  EXPECT_TRUE(json::parse(body)["data"]["passwordChangedAt"].is_null());
  // An account that must change its password has no permissions, yet its session is enough to set
  // its own once the old one is given.
  EXPECT_EQ(Do("PUT", "/users/me/password", freshToken,
               R"({"oldPassword":"Fresh-pass1","newPassword":"New-pass1"})")
                .first,
            200);
}

TEST_F(AccountRoutesTest, DeletingAccounts) {
  std::string reader = Login(reader_), manager = Login(manager_), others = Login(other_);
  // The text "page not found" tells this from an unknown account, which gives "user not found":
  // the alias has no deletion.
  EXPECT_EQ(Do("DELETE", "/users/me", reader), std::make_pair(404, Error(404, "page not found")));
  EXPECT_EQ(Do("DELETE", "/users/" + std::to_string(other_), reader),
            std::make_pair(403, Error(403, "operation not allowed")));
  EXPECT_EQ(Do("DELETE", "/users/99", manager), std::make_pair(404, Error(404, "user not found")));
  // Account 1 deletes it, as the manager's rights do not cover this account. The manager's request
  // for 99 gets past the check of write access and so learns that the account does not exist.
  EXPECT_EQ(Do("DELETE", "/users/" + std::to_string(other_), Login(1)), std::make_pair(204, std::string()));
  EXPECT_FALSE(store_->db->GetUserByID(other_).has_value());
  EXPECT_FALSE(sm_->Session2Claims(others).has_value());
  // One's own account by number.
  EXPECT_EQ(Do("DELETE", "/users/" + std::to_string(reader_), reader).first, 204);
}

}  // namespace
}  // namespace hub::auth::account::routestest
