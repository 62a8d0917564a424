/*
 * Sends requests through the fixture's Do to the account routes, checks the answers, then reads
 * the store and the session manager for what really changed. The cases cover role changes, callers
 * who may pass on only rights they hold, the last-administrator guards, sessions that end with a
 * change of rights, and requests that race. Cases in a test share one store and run in the listed
 * order, so a change made by one is the starting point of the next. A token from Login can end
 * midway, because changing an account's rights ends its sessions.
 */
#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "hub/runtime/auth/account/account_test_fixture.hpp"

namespace hub::auth::account::routestest {
namespace {

TEST_F(AccountRoutesTest, Roles) {
  std::string admin = Login(1), reader = Login(reader_);
  struct Case {
    std::string name, method, target, token, body;
    std::pair<int, std::string> want;
  };
  // Role 0 gets the same answer as role 1 for a deletion, while the unknown role 9 gives 404. A
  // permission list is refused as a whole: PERM_ALL_RO beside one unknown entry gets the same 400
  // as the unknown entry alone.
  const Case cases[] = {
      {"admin role changed",
       "PUT",
       "/roles/1",
       admin,
       R"({"name":"x","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role admin can not be updated")}},
      {"admin role deleted",
       "DELETE",
       "/roles/1",
       admin,
       "",
       {400, Error(400, "invalid input, err: role admin can not be deleted")}},
      {"role 0 deleted",
       "DELETE",
       "/roles/0",
       admin,
       "",
       {400, Error(400, "invalid input, err: role admin can not be deleted")}},
      {"role with users deleted",
       "DELETE",
       "/roles/2",
       admin,
       "",
       {400, Error(400, "invalid input, err: users exist")}},
      {"unknown permission",
       "POST",
       "/roles",
       admin,
       R"({"name":"ops","permissions":["PERM_NONE"]})",
       {400, Error(400, "invalid input, err: invalid permission")}},
      {"an unknown permission among known ones",
       "POST",
       "/roles",
       admin,
       R"({"name":"ops","permissions":["PERM_ALL_RO","PERM_NONE"]})",
       {400, Error(400, "invalid input, err: invalid permission")}},
      {"changed to an unknown permission",
       "PUT",
       "/roles/3",
       admin,
       R"({"name":"x","permissions":["PERM_NONE"]})",
       {400, Error(400, "invalid input, err: invalid permission")}},
      {"id taken",
       "POST",
       "/roles",
       admin,
       R"({"id":1,"name":"ops","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role exists")}},
      {"id of another role taken",
       "POST",
       "/roles",
       admin,
       R"({"id":3,"name":"ops","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role exists")}},
      {"no permission",
       "POST",
       "/roles",
       admin,
       R"({"name":"ops"})",
       {400, Error(400, "invalid input, err: no valid permission")}},
      {"name taken",
       "POST",
       "/roles",
       admin,
       R"({"name":"Readers","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role exists")}},
      {"bad name",
       "POST",
       "/roles",
       admin,
       R"({"name":"","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, R"(invalid input, err: Role.Name failed on the "min" rule)")}},
      {"users linked by a read-only user",
       "POST",
       "/roles",
       reader,
       R"({"name":"ops","permissions":["PERM_ALL_RW"],"users":[{"id":2}]})",
       {403, Error(403, "operation not allowed")}},
      {"renamed to a taken name",
       "PUT",
       "/roles/3",
       admin,
       R"({"name":"Readers","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, "invalid input, err: role exists")}},
      {"unknown role changed",
       "PUT",
       "/roles/9",
       admin,
       R"({"name":"x","permissions":["PERM_ALL_RO"]})",
       {404, Error(404, "role not found")}},
  };
  for (const auto& c : cases) EXPECT_EQ(Do(c.method, c.target, c.token, c.body), c.want) << c.name;
  // The 403 for the reader's attempt to link a user would not show a link written before the
  // refusal, so the stored roles are read too.
  EXPECT_EQ(RoleIDs(reader_), std::vector<int64_t>{kReaderRole});

  // Account 3 is the manager, not the caller. Linking an account to a role ends its sessions, so
  // linking account 1 here would make the admin token useless for the change that follows.
  auto [status, body] =
      Do("POST", "/roles", admin, R"({"name":"ops","permissions":["PERM_ALL_RO"],"users":[{"id":3}]})");
  ASSERT_EQ(status, 200) << body;
  json role = json::parse(body)["data"];
  EXPECT_EQ(role["id"], 4);
  EXPECT_EQ(role["users"][0]["name"], "manager");
  std::tie(status, body) = Do("PUT", "/roles/4", admin, R"({"name":"ops2","permissions":["PERM_ALL_RW"]})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(json::parse(body)["data"]["permissions"], json::array({"PERM_ALL_RW"}));
  // The change names no users, yet the link made at creation stays: leaving `users` out unlinks no
  // one.
  EXPECT_EQ(json::parse(body)["data"]["users"].size(), 1u);
  std::tie(status, body) = Do("GET", "/roles", admin);
  EXPECT_EQ(json::parse(body)["count"], 4);
}

// The same cases run twice over one store. The manager goes first, and its refusals must change
// nothing; the administrator's pass then really creates, raises and deletes those things, so the
// two passes cannot be swapped.
TEST_F(AccountRoutesTest, NoOneGrantsWhatTheyDoNotHold) {
  // The manager holds only the account example: /users and /roles writable.
  std::string admin = Login(1), manager = Login(manager_);
  // Peer holds the manager's own role, so the manager's rights cover it and it serves for the
  // allowed actions below. Role 7 writes everything but has no users, which shows that deleting a
  // role is measured by what the role grants.
  int64_t peer = store_->AddUser("peer", {kAccountsRole});
  store_->AddRole(7, "Unused", "PERM_ALL_RW");
  auto user = [](int64_t id) { return "/users/" + std::to_string(id); };
  const std::string readerPath = user(reader_);
  struct Case {
    std::string name, method, target, body;
    std::pair<int, std::string> manager, admin;
  };
  const auto forbidden = std::make_pair(403, Error(403, "forbidden"));
  // An empty text for the administrator means that only the status is compared. Its own password
  // is the one case refused in both passes, for different reasons: the manager lacks the rights,
  // and the administrator has to give the old password.
  const Case cases[] = {
      {"an administrator created",
       "POST",
       "/users",
       R"({"name":"boss","password":"Passw0rd!","isActive":true,"roles":[{"id":1}]})",
       forbidden,
       {200, ""}},
      {"a reader of everything created",
       "POST",
       "/users",
       R"({"name":"viewer","password":"Passw0rd!","isActive":true,"roles":[{"id":2}]})",
       forbidden,
       {200, ""}},
      {"itself given role 1 by number",
       "PUT",
       user(manager_),
       R"({"roles":[{"id":1}]})",
       forbidden,
       {200, ""}},
      {"the administrator's e-mail",
       "PUT",
       "/users/1",
       R"({"roles":[{"id":1}],"email":"x@example.com"})",
       forbidden,
       {200, ""}},
      {"the administrator's password",
       "PUT",
       "/users/1/password",
       R"({"newPassword":"Taken-over1"})",
       forbidden,
       {400, Error(400, "invalid input, err: original password required")}},
      {"a reader's password",
       "PUT",
       readerPath + "/password",
       R"({"newPassword":"Taken-over1"})",
       forbidden,
       {200, ""}},
      {"a reader deleted", "DELETE", user(other_), "", forbidden, {204, ""}},
      {"a role writing everything",
       "POST",
       "/roles",
       R"({"name":"all","permissions":["PERM_ALL_RW"]})",
       forbidden,
       {200, ""}},
      {"the administrator linked to a new role",
       "POST",
       "/roles",
       R"({"name":"linked","permissions":["PERM_ACCOUNT_EXAMPLE"],"users":[{"id":1}]})",
       forbidden,
       {200, ""}},
      {"a role it holds raised",
       "PUT",
       "/roles/3",
       R"({"name":"Accounts","permissions":["PERM_ALL_RW"]})",
       forbidden,
       {200, ""}},
      {"a role beyond it changed",
       "PUT",
       "/roles/2",
       R"({"name":"Readers","permissions":["PERM_ACCOUNT_EXAMPLE"]})",
       forbidden,
       {200, ""}},
      {"an unused role writing everything deleted", "DELETE", "/roles/7", "", forbidden, {204, ""}},
  };
  // Refused for the manager and nothing changes; the administrator may.
  for (const auto& c : cases) {
    auto got = Do(c.method, c.target, manager, c.body);
    EXPECT_EQ(got, c.manager) << c.name;
  }
  // Four users of the fixture and peer make 5; its three roles and role 7 make the 4 below. A
  // write made before a 403 would change one of these numbers.
  EXPECT_EQ(store_->db->GetUsers().size(), 5u);
  EXPECT_EQ(RoleIDs(manager_), std::vector<int64_t>{kAccountsRole});
  EXPECT_TRUE(PasswordIs(1, "pyxel@748"));
  EXPECT_TRUE(PasswordIs(reader_, "Passw0rd!"));
  EXPECT_EQ(store_->db->GetRoles().size(), 4u);

  // Within its own rights the manager acts as before.
  EXPECT_EQ(Do("PUT", user(peer), manager, R"({"roles":[{"id":3}],"description":"peer"})").first, 200);
  // The manager's allowed actions have to come before the administrator's pass, which gives the
  // manager role 1 and so ends the session behind this token.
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

// Role -5 goes straight into the store, past the routes, so a check for existence alone would find
// it. The routes must still refuse it, both as the id of a new role and in the role list of a new
// account.
TEST_F(AccountRoutesTest, IdsOfRolesAndLinkedUsersArePositiveAndExist) {
  std::string admin = Login(1);
  store_->AddRole(-5, "Minus", "PERM_ALL_RO");  // as an older store may hold it
  const std::tuple<std::string, std::string, std::string, std::pair<int, std::string>> cases[] = {
      {"a role numbered below 1",
       "/roles",
       R"({"id":-5,"name":"neg","permissions":["PERM_ALL_RO"]})",
       {400, Error(400, R"(invalid input, err: Role.ID failed on the "min" rule)")}},
      {"a new account with a role below 1",
       "/users",
       R"({"name":"neg","password":"Passw0rd!","isActive":true,"roles":[{"id":-5}]})",
       {400, Error(400, "invalid role")}},
      {"a role linked to an unknown user",
       "/roles",
       R"({"name":"ghost","permissions":["PERM_ALL_RO"],"users":[{"id":99}]})",
       {400, Error(400, "invalid input, err: invalid user id")}},
      {"a role linked to user 0",
       "/roles",
       R"({"name":"ghost","permissions":["PERM_ALL_RO"],"users":[{"id":0}]})",
       {400, Error(400, "invalid input, err: invalid user id")}},
  };
  for (const auto& [name, target, body, want] : cases)
    EXPECT_EQ(Do("POST", target, admin, body), want) << name;
  EXPECT_FALSE(store_->db->IsExist("neg"));
}

TEST_F(AccountRoutesTest, TheLastAdministratorIsJudgedByWhatItsRolesAllow) {
  std::string admin = Login(1);
  store_->AddRole(-5, "Minus", "PERM_ALL_RO");
  // Neither a role numbered below 1 nor an unknown one makes an administrator.
  for (std::string_view roles : {R"([{"id":-5}])", R"([{"id":99}])", R"([{"id":-5},{"id":3}])"}) {
    // The guard answers before the role is looked up: the unknown role 99 gives 403 here, while an
    // unknown role on an account that is no administrator gives 500 "invalid role".
    EXPECT_EQ(Do("PUT", "/users/1", admin, R"({"roles":)" + std::string(roles) + "}"),
              std::make_pair(403, Error(403, "last admin user")))
        << roles;
  }
  EXPECT_EQ(RoleIDs(1), std::vector<int64_t>{1});

  // A role of another number that writes everything makes another administrator.
  store_->AddRole(7, "Admins", "PERM_ALL_RW");
  int64_t second = store_->AddUser("second", {7});
  // This passes because second already writes everything through role 7. It also ends the sessions
  // of account 1, so the remaining requests use the token of second, by now the sole
  // administrator.
  EXPECT_EQ(Do("PUT", "/users/1", admin, R"({"roles":[{"id":2}]})").first, 200);
  std::string token = Login(second);
  const std::string path = "/users/" + std::to_string(second);
  // Role 7 is sent along so that only the active state is at stake, which gives "last active admin
  // user". Losing the role or the account gives "last admin user" instead.
  EXPECT_EQ(Do("PUT", path, token, R"({"isActive":false,"roles":[{"id":7}]})"),
            std::make_pair(403, Error(403, "last active admin user")));
  EXPECT_EQ(Do("PUT", path, token, R"({"roles":[{"id":2}]})"),
            std::make_pair(403, Error(403, "last admin user")));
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
  // Peer already reads everything through the reader role, so the later link to another role with
  // PERM_ALL_RO adds no permission. Its session must end all the same, since its roles have
  // changed.
  int64_t peer = store_->AddUser("peer", {kReaderRole});
  store_->AddRole(4, "Spare", "PERM_ALL_RO");
  int64_t spare = store_->AddUser("spare", {4});
  struct Case {
    std::string name;
    int64_t account;
    std::string method, target, body;
    bool ends;
  };
  // The order matters for role 4: the second case lowers it to PERM_ACCOUNT_EXAMPLE, and the last
  // one sends that same list with a new name. Run earlier, the rename would lower the permissions
  // too and end the session. The e-mail case repeats role 2 so that the reader's roles stay as
  // they are.
  const Case cases[] = {
      {"demoted", manager_, "PUT", "/users/" + std::to_string(manager_), R"({"roles":[{"id":2}]})", true},
      {"its role lost permissions", spare, "PUT", "/roles/4",
       R"({"name":"Spare","permissions":["PERM_ACCOUNT_EXAMPLE"]})", true},
      {"password set by someone else", other_, "PUT", "/users/" + std::to_string(other_) + "/password",
       R"({"newPassword":"Set-pass1"})", true},
      {"linked to a new role", peer, "POST", "/roles",
       R"({"name":"more","permissions":["PERM_ALL_RO"],"users":[{"id":)" + std::to_string(peer) + "}]}",
       true},
      {"only its e-mail changed", reader_, "PUT", "/users/" + std::to_string(reader_),
       R"({"roles":[{"id":2}],"email":"r@example.com"})", false},
      {"a role renamed only", spare, "PUT", "/roles/4",
       R"({"name":"Spare2","permissions":["PERM_ACCOUNT_EXAMPLE"]})", false},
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
  EXPECT_EQ(
      Do("PUT", "/users/me/password", own, R"({"oldPassword":"Passw0rd!","newPassword":"Own-pass1"})").first,
      200);
  EXPECT_TRUE(sm_->Session2Claims(own).has_value());
}

// The limit is 128 and the store is filled to 124, so exactly four of the twenty creations may
// pass. If counting the users and adding one were separate steps, several requests could take the
// same last seat.
TEST_F(AccountRoutesTest, CreationsThatRaceStopAtTheLimit) {
  // Filled in one transaction: the case is about the last few seats.
  const int start = static_cast<int>(store_->db->GetUsers().size());
  auto filled =
      store_->client->DBOrm()->Transaction([&](database::Orm::Conn& c) -> std::expected<void, std::string> {
        for (int i = start; i < 124; ++i) {
          auto ran = c.Exec("INSERT INTO users (name, password, is_active) VALUES (?, ?, ?)",
                            "u" + std::to_string(i), std::string("unused"), true);
          if (!ran) return std::unexpected(ran.error());
        }
        return {};
      });
  ASSERT_TRUE(filled.has_value()) << filled.error();
  std::string admin = Login(1);
  std::vector<std::pair<int, std::string>> answers(20);
  {
    // Each thread writes its own element of `answers`, which is already at full size, so no lock
    // is needed. The threads join when this vector leaves the block, before the answers are read.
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
        // The round before left one of the two deactivated or demoted. Both are set back through
        // the store, active and with role 1; otherwise the next round would start with a single
        // administrator and there would be no race.
        model::User u = store_->db->GetUserByID(id).value();
        u.IsActive = true;
        u.Roles = std::vector<model::Role>{model::Role{}};
        u.Roles->front().ID = 1;
        u.Password.reset();
        ASSERT_TRUE(store_->db->UpdateUser(u, false).has_value());
      }
      // Taken after the reset in each round, because the winning change ends the sessions of the
      // account it hits. The pairs cross over: tokens[0] belongs to account 1 and targets[0] is
      // second.
      const std::string tokens[] = {Login(1), Login(second)};
      const std::string targets[] = {"/users/" + std::to_string(second), "/users/1"};
      std::pair<int, std::string> answers[2];
      {
        // Each thread waits until both have arrived, so the requests start together. Declared
        // before the threads, the latch outlives them, as they join first when the block ends.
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
      // Each comparison counts as 0 or 1. A sum of 2 would mean both lost their rights, and 0 that
      // neither change got through.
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
}  // namespace hub::auth::account::routestest
