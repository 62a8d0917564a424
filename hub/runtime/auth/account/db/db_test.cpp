/*
 * Checks the account store against a real, migrated database: what each operation returns, which
 * rows it leaves and what it logs. The fixture gives a case an empty database and a manual clock.
 * Store() then builds a store that seeds the database on first use, and Count() reads the tables
 * with plain SQL, past the store and its caches. As the role and permission caches belong to one
 * store object, several cases build a second store to see what is really stored. The closing tests
 * leave the fixture and go through the service handle and the bcrypt functions directly.
 */
#include "hub/runtime/auth/account/db/db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/auth/model/test_support.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"
#include "hub/runtime/database/manager/migrate.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/database/pgtest.hpp"

namespace hub::auth::account::db {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;

// The built-in defaults of the section, as the program carries them.
constexpr std::string_view kSection = R"json({
  "acccontDb": {
    "remindPasswordChange": false,
    "defaultAdmin": {"username": "admin", "password": "pyxel@748", "email": "Admin@Example.COM", "active": true, "roleId": 1},
    "defaultRoles": [{"id": 1, "name": "Administrator", "description": "Role of Administrator", "permissions": ["PERM_ALL_RW"]}],
    "defaultPermissions": [
      {"id": "PERM_ALL_RW", "name": "All Read/Write", "urls": {"*": "rw"}},
      {"id": "PERM_ALL_RO", "name": "All Read Only", "urls": {"*": "ro"}},
      {"id": "PERM_ACCOUNT_EXAMPLE", "name": "Permission Account Limit Read/Write",
       "urls": {"/users": "rw", "/roles": "rw", "/permissions": "ro", "/sessions": "ro", "/auth-lock": "ro", "/password-policy": "ro"}}
    ]
  }
})json";

// The order of the list is kept, so a comparison with the result also checks the order in which
// the store lists permissions.
std::vector<std::string> Ids(const std::vector<Permission>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ID);
  return out;
}

// Each case runs on SQLite and, where its programs are installed, on
// PostgreSQL (see the instantiation below).
class AccountDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The steps depend on each other: the target must exist before it is opened, and the tables
  // before a store is built, because building one already reads and seeds them. A failed ASSERT
  // here keeps the body of the case from running.
  void SetUp() override {
    if (GetParam() == "postgres" && !database::pgtest::Server::ProgramsPresent()) {
      // GTEST_SKIP returns from SetUp, and the case is then reported as skipped, not failed.
      GTEST_SKIP() << "PostgreSQL programs not installed";
    }
    auto target = database::pgtest::EmptyDatabase(GetParam(), dir_.path());
    ASSERT_TRUE(target.has_value()) << target.error();
    // Kept so that a case can open a second connection to the same database.
    target_ = *target;
    auto orm = database::Orm::Open(GetParam(), *target);
    ASSERT_TRUE(orm.has_value()) << orm.error();
    orm_ = *orm;
    // The parameter names both the engine to open and the folder of its migrations, so the two
    // must be spelled alike.
    auto migrated = database::manager::RunMigrations(
        *orm_, common::testing::SourcePath("hub/default/runtime/authManager/dbmigration/" + GetParam()));
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    // The client shares orm_, so rows written with raw SQL through orm_ and rows written by a
    // store are in the same database.
    client_ = std::make_shared<database::dbclient::DbClientImpl>(orm_);
  }

  // Each call makes a new store with caches of its own over the shared client, log and clock. The
  // first call in a case seeds the database; later ones find a role and add nothing.
  std::shared_ptr<AccountSelfDb> Store(std::string_view section = kSection) {
    return NewAccountDb(client_, confmap::ConfMap(std::string(section)), log_, clock_);
  }

  // A query that fails makes value() throw, which fails the case. The statement must yield at
  // least one row, as count(*) does, because front() is taken unchecked.
  int64_t Count(const std::string& sql) { return orm_->Query<int64_t>(sql).value().front(); }

  // Builds an unsaved record. Its roles carry nothing but an id, which is what the store judges
  // them by, and the e-mail has capitals so that a save shows the change to lower case.
  User NewUser(const std::string& name, std::vector<int64_t> roles, std::string password = "Passw0rd!") {
    User u;
    u.Name = name;
    u.Email = name + "@Example.com";
    u.IsActive = true;
    u.Password = password;
    // Engages the list even when no role is asked for. Without it the push_back below would reach
    // through an empty optional.
    u.Roles.emplace();
    for (int64_t r : roles) {
      Role role;
      role.ID = r;
      u.Roles->push_back(role);
    }
    return u;
  }

  // Declared first and so destroyed last: the client and the database handle are released before
  // the directory that may hold the database file is removed.
  common::testing::TempDir dir_;
  std::string target_;
  database::OrmPtr orm_;
  std::shared_ptr<database::DBClient> client_;
  // One logger serves all stores of a case, so its messages include those of the seeding.
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
};

TEST_P(AccountDbTest, AnEmptyDatabaseIsSeededFromTheSettings) {
  auto store = Store();
  // The listing is ordered by id, not as in the settings, where PERM_ALL_RW comes first. That is
  // why index 2 below is PERM_ALL_RW and index 0 is PERM_ACCOUNT_EXAMPLE.
  EXPECT_EQ(Ids(store->GetPermissions()),
            (std::vector<std::string>{"PERM_ACCOUNT_EXAMPLE", "PERM_ALL_RO", "PERM_ALL_RW"}));
  auto perms = store->GetPermissions();
  EXPECT_EQ(perms[2].URLsBody, (std::map<std::string, std::string>{{"*", "rw"}}));
  // The stored text has its keys sorted, so the same set of URLs gives the same text whatever
  // order the settings use.
  EXPECT_EQ(
      perms[0].URLs,
      R"({"/auth-lock":"ro","/password-policy":"ro","/permissions":"ro","/roles":"rw","/sessions":"ro","/users":"rw"})");

  auto roles = store->GetRoles();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].ID, 1);
  EXPECT_EQ(roles[0].Name, "Administrator");
  EXPECT_EQ(roles[0].Description, "Role of Administrator");
  EXPECT_EQ(roles[0].PermissionsBody, (std::vector<std::string>{"PERM_ALL_RW"}));

  auto admin = store->GetUserByName("admin");
  ASSERT_TRUE(admin.has_value()) << admin.error();
  EXPECT_EQ(admin->ID, 1);
  EXPECT_EQ(admin->Email, "admin@example.com");
  EXPECT_EQ(admin->IsActive, true);
  // Reminders are off in these settings, so the seeded account carries no demand to change its
  // password.
  EXPECT_EQ(admin->Flag, "");
  ASSERT_TRUE(admin->Password.has_value());
  EXPECT_TRUE(admin->Password->starts_with("$2b$10$")) << *admin->Password;
  EXPECT_NE(*admin->Password, "pyxel@748");
  EXPECT_TRUE(store->DoAuth(*admin, "pyxel@748"));
  EXPECT_FALSE(store->DoAuth(*admin, "pyxel@749"));
  ASSERT_EQ(admin->Roles->size(), 1u);
  EXPECT_EQ((*admin->Roles)[0].PermissionsBody, (std::vector<std::string>{"PERM_ALL_RW"}));
  EXPECT_TRUE(store->IsAdmin(*admin));
  EXPECT_TRUE(store->IsExist("admin"));
  // Account names are compared with regard to case, on both engines.
  EXPECT_FALSE(store->IsExist("Admin"));
  EXPECT_EQ(Count("SELECT count(*) FROM user_roles WHERE user_id = 1 AND role_id = 1"), 1);
  // The seeding handles the clear password of the settings; none of the captured messages may
  // contain it.
  for (const auto& m : log_->Messages()) EXPECT_EQ(m.find("pyxel@748"), std::string::npos) << m;

  // A second construction seeds nothing more.
  Store();
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM permissions"), 3);
}

TEST_P(AccountDbTest, ADatabaseWithARoleIsNotSeeded) {
  // One role is enough to make the database count as used, even with no user and no permission in
  // it.
  ASSERT_TRUE(orm_->Exec("INSERT INTO roles (id, name) VALUES (5, 'Operators')").has_value());
  auto store = Store();
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM permissions"), 0);
}

TEST_P(AccountDbTest, SeedingSkipsARoleWithAnUnknownPermissionAndAPermissionThatExists) {
  // Takes the id of one of the default permissions, so that adding it during the seeding fails.
  // The table of roles stays empty, so the seeding still runs.
  ASSERT_TRUE(
      orm_->Exec("INSERT INTO permissions (id, name, urls) VALUES ('PERM_ALL_RO', 'old', '{}')").has_value());
  std::string section(kSection);
  // 17 is the length of the text searched for, up to and including the bracket. The broken role is
  // put before the good one, so the case also shows that seeding goes on after a role that failed.
  section.replace(section.find(R"("defaultRoles": [)"), 17,
                  R"("defaultRoles": [{"id": 2, "name": "Broken", "permissions": ["PERM_NONE"]}, )");
  auto store = Store(section);
  EXPECT_TRUE(log_->Has("failed to add role: invalid permission"));
  bool warned = false;
  for (const auto& e : log_->Entries()) {
    // Just the start of the message is compared; the rest is the error's own text.
    warned |= e.level == logging::Level::Warning && e.message.starts_with("add permission failed, err: ");
  }
  EXPECT_TRUE(warned);
  auto roles = store->GetRoles();
  // The refused role leaves no row behind, and the administrator's role and account are still
  // created.
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].Name, "Administrator");
  EXPECT_TRUE(store->GetUserByName("admin").has_value());
}

TEST_P(AccountDbTest, TheSeededAdministratorMustChangeItsPasswordWhenRemindersAreOn) {
  std::string section(kSection);
  // 29 is the length of the whole replaced text, from the opening quote of the key to the end of
  // false.
  section.replace(section.find("\"remindPasswordChange\": false"), 29, "\"remindPasswordChange\": true");
  auto store = Store(section);
  auto admin = store->GetUserByID(1).value();
  EXPECT_EQ(admin.Flag, "[passwordMustChange]");
  EXPECT_TRUE(store->RemindPasswordEnable());

  // The flag now holds three marks. Saving a new password as its owner removes the two about
  // passwords and leaves the third, so the store edits the flag and does not clear it.
  admin.Flag += "[passwordChangeRemind][expireNotification]";
  admin.Password = "N3w-password";
  ASSERT_TRUE(store->UpdateUser(admin, true).has_value());
  EXPECT_EQ(store->GetUserByID(1)->Flag, "[expireNotification]");
}

TEST_P(AccountDbTest, WithoutRemindersAPasswordSaveLeavesTheFlag) {
  auto store = Store();
  auto admin = store->GetUserByID(1).value();
  // The mark is set by hand because the seeding adds none with reminders off. It is saved as
  // given, although the owner sets a new password in the same write.
  admin.Flag = "[passwordMustChange]";
  admin.Password = "N3w-password";
  ASSERT_TRUE(store->UpdateUser(admin, true).has_value());
  EXPECT_EQ(store->GetUserByID(1)->Flag, "[passwordMustChange]");
}

TEST_P(AccountDbTest, AUserWithAnUnknownRoleIsRefusedAndNothingIsWritten) {
  auto store = Store();
  // Role 1 exists and role 7 does not: one unknown role refuses the whole account, not just that
  // link.
  User u = NewUser("bob", {1, 7});
  auto added = store->AddUser(u);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "invalid role");
  EXPECT_FALSE(store->IsExist("bob"));
  // The one link left is that of the seeded administrator.
  EXPECT_EQ(Count("SELECT count(*) FROM user_roles"), 1);
}

TEST_P(AccountDbTest, PasswordsAreKeptChangedAndDatedAsSaved) {
  auto store = Store();
  User u = NewUser("bob", {1});
  ASSERT_TRUE(store->AddUser(u).has_value());
  // The seeding took id 1. AddUser writes the new id back into the caller's record, which later
  // cases rely on when they use u.ID.
  EXPECT_EQ(u.ID, 2);
  User stored = store->GetUserByName("bob").value();
  EXPECT_EQ(stored.Email, "bob@example.com");
  std::string firstHash = *stored.Password;

  // Without a password the stored hash stays.
  stored.Password.reset();
  stored.Description = "ops";
  ASSERT_TRUE(store->UpdateUser(stored, false).has_value());
  User again = store->GetUserByID(2).value();
  EXPECT_EQ(*again.Password, firstHash);
  EXPECT_EQ(again.Description, "ops");
  EXPECT_TRUE(store->DoAuth(again, "Passw0rd!"));

  // An own change dates the password; a change by someone else clears the date.
  clock_->Advance(1h);
  again.Password = "Other-pass1";
  ASSERT_TRUE(store->UpdateUser(again, true).has_value());
  User own = store->GetUserByID(2).value();
  EXPECT_NE(*own.Password, firstHash);
  EXPECT_TRUE(store->DoAuth(own, "Other-pass1"));
  EXPECT_FALSE(store->DoAuth(own, "Passw0rd!"));
  ASSERT_TRUE(own.ChangedPasswordAt.has_value());
  // Both times are cut to microseconds, since a database timestamp can be coarser than the clock;
  // PostgreSQL keeps no finer unit.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(*own.ChangedPasswordAt),
            std::chrono::floor<std::chrono::microseconds>(clock_->Now()));
  // The same kind of write with ownChange false: the password is replaced, but as its owner did
  // not choose it, the date set by the write before is removed.
  own.Password = "Third-pass1";
  ASSERT_TRUE(store->UpdateUser(own, false).has_value());
  EXPECT_FALSE(store->GetUserByID(2)->ChangedPasswordAt.has_value());
}

TEST_P(AccountDbTest, APasswordBcryptCannotTakeWholeIsRefusedAndNothingIsStored) {
  auto store = Store();
  // One byte over the limit of 72. Cutting the password short instead would let every password
  // with the same first 72 bytes log in.
  User u = NewUser("carol", {1}, std::string(73, 'a'));
  auto added = store->AddUser(u);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "password longer than 72 bytes cannot be hashed");
  EXPECT_FALSE(store->IsExist("carol"));
  EXPECT_TRUE(log_->Has("hash password: password longer than 72 bytes cannot be hashed"));

  User admin = store->GetUserByID(1).value();
  std::string hash = *admin.Password;
  admin.Password = std::string(100, 'b');
  EXPECT_FALSE(store->UpdateUser(admin, true).has_value());
  // The refused update leaves the earlier hash in place, so the old password goes on working.
  EXPECT_EQ(*store->GetUserByID(1)->Password, hash);

  // Exactly at the limit, and the whole length must count. One byte more fails although bcrypt
  // would not read it, one byte less fails, and so does a password of the same length with a zero
  // byte at index 10.
  User seventyTwo = NewUser("dave", {1}, std::string(72, 'c'));
  ASSERT_TRUE(store->AddUser(seventyTwo).has_value());
  User dave = store->GetUserByName("dave").value();
  EXPECT_TRUE(store->DoAuth(dave, std::string(72, 'c')));
  EXPECT_FALSE(store->DoAuth(dave, std::string(72, 'c') + "d"));
  EXPECT_FALSE(store->DoAuth(dave, std::string(71, 'c')));
  EXPECT_FALSE(store->DoAuth(dave, std::string(72, 'c').replace(10, 1, 1, '\0')));
}

TEST_P(AccountDbTest, ARoleReadTwiceListsItsPermissionsOnce) {
  auto store = Store();
  Role r;
  r.ID = 1;
  ASSERT_TRUE(store->GetRole(r).has_value());
  // Reads into a record that is already filled. The lists must be replaced, not added to, or the
  // permission would appear twice.
  ASSERT_TRUE(store->GetRole(r).has_value());
  EXPECT_EQ(r.PermissionsBody, (std::vector<std::string>{"PERM_ALL_RW"}));
  EXPECT_EQ(r.Permissions->size(), 1u);
  ASSERT_TRUE(r.Users.has_value());
  EXPECT_EQ(r.Users->size(), 1u);
  Role missing;
  missing.ID = 42;
  EXPECT_EQ(store->GetRole(missing).error(), "record not found");
}

TEST_P(AccountDbTest, RolesAndTheirCache) {
  auto store = Store();
  ASSERT_EQ(store->GetRoles().size(), 1u);
  Role ops;
  ops.Name = "Operators";
  ops.PermissionsBody = std::vector<std::string>{"PERM_ALL_RO", "PERM_ACCOUNT_EXAMPLE"};
  ASSERT_TRUE(store->AddRole(ops).has_value());
  EXPECT_EQ(ops.ID, 2);
  auto roles = store->GetRoles();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_TRUE(roles[1].Users->empty());
  // Permissions come back ordered by id, not in the order given when the role was added.
  EXPECT_EQ(roles[1].PermissionsBody, (std::vector<std::string>{"PERM_ACCOUNT_EXAMPLE", "PERM_ALL_RO"}));
  EXPECT_TRUE(store->IsExistRoleByName(ops));
  Role other;
  other.Name = "Nobody";
  EXPECT_FALSE(store->IsExistRoleByName(other));

  // A user change does not refresh the cached roles; a role change does.
  User u = NewUser("erin", {2});
  ASSERT_TRUE(store->AddUser(u).has_value());
  // The link to role 2 is in the database by now, but GetRoles answers from its cache. This
  // staleness is expected behaviour: a caller that needs current users of a role cannot take them
  // from here after a user change.
  EXPECT_TRUE(store->GetRoles()[1].Users->empty());
  Role bad;
  bad.Name = "Bad";
  bad.PermissionsBody = std::vector<std::string>{"PERM_NOPE"};
  EXPECT_EQ(store->AddRole(bad).error(), "invalid permission");
  // A role write that was refused does not empty the cache either; the list still shows no user.
  EXPECT_TRUE(store->GetRoles()[1].Users->empty());
  ops.Description = "changed";
  ASSERT_TRUE(store->UpdateRole(ops).has_value());
  // The successful update makes the next GetRoles read the database, and erin's link shows up. It
  // also proves that updating a role leaves its user links alone.
  EXPECT_EQ(store->GetRoles()[1].Users->size(), 1u);
  EXPECT_EQ(store->GetRoles()[1].Description, "changed");
}

TEST_P(AccountDbTest, ARoleUpdateThatFailsKeepsTheOldPermissionLinks) {
  auto store = Store();
  Role ops;
  ops.Name = "Operators";
  ops.PermissionsBody = std::vector<std::string>{"PERM_ALL_RO"};
  ASSERT_TRUE(store->AddRole(ops).has_value());
  Role change;
  change.ID = ops.ID;
  change.Name = "Administrator";  // taken: the row write fails
  change.PermissionsBody = std::vector<std::string>{"PERM_ALL_RW"};
  // The links and the row belong to one transaction, so the failing name also undoes any change to
  // the permission links.
  ASSERT_FALSE(store->UpdateRole(change).has_value());
  Role stored;
  stored.ID = ops.ID;
  ASSERT_TRUE(store->GetRole(stored).has_value());
  EXPECT_EQ(stored.Name, "Operators");
  EXPECT_EQ(stored.PermissionsBody, (std::vector<std::string>{"PERM_ALL_RO"}));
}

TEST_P(AccountDbTest, AUserUpdateThatFailsKeepsTheOldRoleLinks) {
  auto store = Store();
  User u = NewUser("frank", {1});
  ASSERT_TRUE(store->AddUser(u).has_value());
  User change = store->GetUserByID(u.ID).value();
  change.Name = "admin";  // taken: the row write fails
  // An empty list, unlike the untouched one, asks for all role links to be removed; the failure
  // must bring them back.
  change.Roles = std::vector<Role>{};
  ASSERT_FALSE(store->UpdateUser(change, false).has_value());
  User stored = store->GetUserByID(u.ID).value();
  EXPECT_EQ(stored.Name, "frank");
  ASSERT_EQ(stored.Roles->size(), 1u);
  EXPECT_EQ((*stored.Roles)[0].ID, 1);
}

TEST_P(AccountDbTest, DeletingRoles) {
  auto store = Store();
  Role admin;
  admin.ID = 1;
  ASSERT_TRUE(store->GetRole(admin).has_value());
  // Success here does not mean the role is gone. A caller that must know has to look at the role
  // again.
  ASSERT_TRUE(store->DeleteRole(admin).has_value());  // it has a user: nothing goes
  EXPECT_EQ(Count("SELECT count(*) FROM roles WHERE id = 1"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM role_permissions WHERE role_id = 1"), 1);

  Role ops;
  ops.Name = "Operators";
  ops.PermissionsBody = std::vector<std::string>{"PERM_ALL_RO"};
  ASSERT_TRUE(store->AddRole(ops).has_value());
  // Read without users, then a user is linked: the links decide.
  Role stale = ops;
  // The record claims to have no users while the database holds gina's link. DeleteRole must go by
  // the database, or it would remove a role that is in use.
  stale.Users = std::vector<model::RoleUser>{};
  User u = NewUser("gina", {ops.ID});
  ASSERT_TRUE(store->AddUser(u).has_value());
  ASSERT_TRUE(store->DeleteRole(stale).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM roles WHERE name = 'Operators'"), 1);

  // Takes away the last link, after which the same role can be deleted. Resetting the password
  // makes the update keep the stored hash.
  u.Roles = std::vector<Role>{};
  u.Password.reset();
  ASSERT_TRUE(store->UpdateUser(u, false).has_value());
  ASSERT_TRUE(store->DeleteRole(ops).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM roles WHERE name = 'Operators'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM role_permissions WHERE role_id = " + std::to_string(ops.ID)), 0);
  EXPECT_EQ(store->GetRoles().size(), 1u);
}

TEST_P(AccountDbTest, ADeleteRoleThatFailsSaysSo) {
  auto store = Store();
  Role ops;
  ops.Name = "Operators";
  ops.PermissionsBody = std::vector<std::string>{"PERM_ALL_RO"};
  ASSERT_TRUE(store->AddRole(ops).has_value());
  // Renaming the table makes the removal of the permission links fail inside the transaction. The
  // name is put back before the rows are counted.
  ASSERT_TRUE(orm_->Exec("ALTER TABLE role_permissions RENAME TO role_permissions_gone").has_value());
  auto deleted = store->DeleteRole(ops);
  EXPECT_FALSE(deleted.has_value());
  ASSERT_TRUE(orm_->Exec("ALTER TABLE role_permissions_gone RENAME TO role_permissions").has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM roles WHERE name = 'Operators'"), 1);  // rolled back whole
}

TEST_P(AccountDbTest, DeletingAUserRemovesItsRoleLinks) {
  auto store = Store();
  User u = NewUser("hank", {1});
  ASSERT_TRUE(store->AddUser(u).has_value());
  ASSERT_TRUE(store->DeleteUser(u).has_value());
  EXPECT_FALSE(store->GetUserByID(u.ID).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM user_roles WHERE user_id = " + std::to_string(u.ID)), 0);
  ASSERT_TRUE(orm_->Exec("ALTER TABLE users RENAME TO users_gone").has_value());
  // Here the caller gets the store's own fixed text and not the message of the database layer.
  EXPECT_EQ(store->DeleteUser(u).error(), "delete user failed");
  ASSERT_TRUE(orm_->Exec("ALTER TABLE users_gone RENAME TO users").has_value());
}

TEST_P(AccountDbTest, TheLastActiveAdministrator) {
  auto store = Store();
  User admin = store->GetUserByID(1).value();
  EXPECT_TRUE(store->IsLastActiveAdmin(admin));
  User second = NewUser("ivy", {1});
  ASSERT_TRUE(store->AddUser(second).has_value());
  // Read back so that the record holds what is stored, including the roles with their permissions.
  second = store->GetUserByID(second.ID).value();
  EXPECT_FALSE(store->IsLastActiveAdmin(admin));
  // With two active administrators neither is the last, so either one could be removed.
  EXPECT_FALSE(store->IsLastActiveAdmin(second));
  second.IsActive = false;
  second.Password.reset();
  ASSERT_TRUE(store->UpdateUser(second, false).has_value());
  EXPECT_TRUE(store->IsLastActiveAdmin(admin));
  // An account that is not active is never the last active administrator, even though its role
  // still grants everything.
  EXPECT_FALSE(store->IsLastActiveAdmin(second));
  admin.IsActive = false;
  admin.Password.reset();
  // The default guard is None, so the store lets the last administrator be deactivated. From then
  // on the answer is false for this account too.
  ASSERT_TRUE(store->UpdateUser(admin, false).has_value());
  EXPECT_FALSE(store->IsLastActiveAdmin(admin));
  User plain = NewUser("jack", {});
  EXPECT_FALSE(store->IsLastActiveAdmin(plain));
}

TEST_P(AccountDbTest, AnAdministratorIsWhoeverItsRolesLetDoEverything) {
  auto store = Store();
  // A role numbered below 1, as an older store may hold one, grants what it
  // names and no more; no account may be given it.
  Role minus;
  // AddRole takes an id given by the caller, which makes it possible to store a role below 1.
  minus.ID = -5;
  minus.Name = "minus";
  minus.PermissionsBody = std::vector<std::string>{"PERM_ALL_RO"};
  ASSERT_TRUE(store->AddRole(minus).has_value());
  Role all;
  all.Name = "all";
  // One permission that writes everything is enough; the read-only one beside it takes nothing
  // away.
  all.PermissionsBody = std::vector<std::string>{"PERM_ALL_RO", "PERM_ALL_RW"};
  ASSERT_TRUE(store->AddRole(all).has_value());

  const std::tuple<std::string, std::vector<int64_t>, bool> cases[] = {
      {"role 1", {1}, true},
      {"another role writing everything", {all.ID}, true},
      {"a role below 1", {-5}, false},
      {"an unknown role", {99}, false},
      {"no role", {}, false},
  };
  // These accounts are never saved. IsAdmin looks up the role ids of the record in the database,
  // so a bare id is enough for an answer.
  for (const auto& [name, roles, admin] : cases) EXPECT_EQ(store->IsAdmin(NewUser("x", roles)), admin) << name;

  User u = NewUser("neg", {-5});
  // The role exists, yet its id is not positive, so the account is refused just as with an unknown
  // role.
  EXPECT_EQ(store->AddUser(u).error(), "invalid role");
  EXPECT_FALSE(store->IsExist("neg"));

  // With a second administrator by another role the first is not the last.
  User admin = store->GetUserByID(1).value();
  User second = NewUser("ivy", {all.ID});
  ASSERT_TRUE(store->AddUser(second).has_value());
  EXPECT_FALSE(store->IsLastActiveAdmin(admin));
  // An expired one does not count.
  second = store->GetUserByID(second.ID).value();
  // The expiry is set to the present moment, which already counts as expired, so no time has to
  // pass.
  second.ExpiredAfter = clock_->Now();
  second.Password.reset();
  ASSERT_TRUE(store->UpdateUser(second, false).has_value());
  EXPECT_TRUE(store->IsLastActiveAdmin(admin));
}

TEST_P(AccountDbTest, AdditionsThatRaceStopAtTheLimit) {
  // Cost 4: the case is about the count, not the hashes.
  auto store = NewAccountDb(client_, confmap::ConfMap(std::string(kSection)), log_, clock_, 4);
  // Counted from eight threads at once, hence atomic.
  std::atomic<int> added = 0, refused = 0, other = 0;
  {
    // The threads are joined at the end of this block, so the counts below are final.
    std::vector<std::jthread> adders;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value, because the loop changes it while the threads run;
      // the rest is shared by reference.
      adders.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          // Names such as u3x7 are unique over all threads, so an addition can fail on the limit
          // but not on a name already taken.
          User u = NewUser("u" + std::to_string(t) + "x" + std::to_string(i), {1});
          auto done = store->AddUser(u);
          if (done) {
            ++added;
          } else if (done.error() == kUserLimitReached) {
            ++refused;
          } else {
            ++other;
          }
        }
      });
    }
  }
  // 8 threads times 20 additions make 160 attempts. The limit is 128 and the seeding used one
  // place, so 127 pass and 33 are refused.
  EXPECT_EQ(added, 127);  // beside the seeded administrator
  EXPECT_EQ(refused, 160 - 127);
  // Waiting for each other must not surface as an error: any answer besides success and the limit
  // would be counted here.
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 128);
  // One link per account, so the refused additions left no link behind.
  EXPECT_EQ(Count("SELECT count(*) FROM user_roles"), 128);
}

// Two administrators take away each other's rights at the same moment, each
// over a connection of its own: one change passes, the other is refused, and
// an active administrator is left, whatever the kind of the changes.
TEST_P(AccountDbTest, GuardedChangesThatRaceLeaveAnAdministrator) {
  auto store = NewAccountDb(client_, confmap::ConfMap(std::string(kSection)), log_, clock_, 4);
  // A second connection to the same database. With one connection the case could pass through a
  // lock inside the process and would not show that the guard also holds between connections.
  auto otherOrm = database::Orm::Open(GetParam(), target_);
  ASSERT_TRUE(otherOrm.has_value()) << otherOrm.error();
  auto otherClient = std::make_shared<database::dbclient::DbClientImpl>(*otherOrm);
  Role readers;
  readers.Name = "readers";
  readers.PermissionsBody = std::vector<std::string>{"PERM_ALL_RO"};
  ASSERT_TRUE(store->AddRole(readers).has_value());

  // A change made through `s` that takes the administrator rights of `u`
  // (who holds `role`, a role of its own writing everything).
  using Change = std::function<Status(AccountSelfDb& s, User u, Role role)>;
  const Change deactivate = [](AccountSelfDb& s, User u, Role) {
    u.IsActive = false;
    u.Password.reset();
    return s.UpdateUser(u, false, AdminGuard::Keep);
  };
  const Change demote = [&](AccountSelfDb& s, User u, Role) {
    u.Roles = std::vector<Role>{readers};
    u.Password.reset();
    return s.UpdateUser(u, false, AdminGuard::Keep);
  };
  const Change remove = [](AccountSelfDb& s, User u, Role) { return s.DeleteUser(u, AdminGuard::Keep); };
  const Change narrow = [](AccountSelfDb& s, User, Role role) {
    role.PermissionsBody = std::vector<std::string>{"PERM_ALL_RO"};
    // The role was filled by GetRole and so carries its permissions in two lists. Both are
    // changed, so that the record no longer holds the old grant.
    role.Permissions.reset();
    return s.UpdateRole(role, AdminGuard::Keep);
  };
  const std::tuple<std::string, Change, Change> cases[] = {
      {"both deactivated", deactivate, deactivate},
      {"demoted and deleted", demote, remove},
      {"a role narrowed and a deactivation", narrow, deactivate},
      {"both roles narrowed", narrow, narrow},
  };
  // Runs on over cases and repeats, 0 to 11, and is part of the role and account names, which must
  // be unique in a database shared by all rounds.
  int round = 0;
  for (const auto& [name, first, second] : cases) {
    for (int repeat = 0; repeat < 3; ++repeat, ++round) {
      // Only the pair is active at the start of the round.
      for (User u : store->GetUsers()) {
        if (!u.IsActive.value_or(false)) continue;
        // Done without the guard, as Keep would refuse the last of them and leave a third
        // administrator beside the pair.
        u.IsActive = false;
        u.Password.reset();
        ASSERT_TRUE(store->UpdateUser(u, false).has_value());
      }
      std::vector<User> pair;
      std::vector<Role> roles;
      for (std::string side : {"a", "b"}) {
        // Each side has a role of its own, so that narrowing one role takes the rights of one
        // account and not of both.
        Role all;
        all.Name = "all" + side + std::to_string(round);
        all.PermissionsBody = std::vector<std::string>{"PERM_ALL_RW"};
        ASSERT_TRUE(store->AddRole(all).has_value());
        User u = NewUser(side + std::to_string(round), {all.ID});
        ASSERT_TRUE(store->AddUser(u).has_value());
        pair.push_back(store->GetUserByID(u.ID).value());
        roles.push_back(all);
        ASSERT_TRUE(store->GetRole(roles.back()).has_value());
      }
      // Each side's role cache knows the pair's roles.
      auto other = NewAccountDb(otherClient, confmap::ConfMap(std::string(kSection)), log_, clock_, 4);
      // Holds both threads until each has arrived, so the two changes start together and are
      // likely to overlap.
      std::latch start(2);
      Status firstDone, secondDone;
      {
        std::jthread one([&] {
          start.arrive_and_wait();
          // The sides are crossed: this thread changes the second account while the other changes
          // the first. Each outcome has its own variable, read after both threads are joined.
          firstDone = first(*store, pair[1], roles[1]);
        });
        std::jthread two([&] {
          start.arrive_and_wait();
          secondDone = second(*other, pair[0], roles[0]);
        });
      }
      // Exactly one may pass. Two successes would leave no administrator, and two refusals would
      // mean that the guard blocked a change it had to allow.
      EXPECT_NE(firstDone.has_value(), secondDone.has_value()) << name;
      for (const Status& done : {firstDone, secondDone}) {
        if (!done) {
          EXPECT_EQ(done.error(), kLastAdmin) << name;
        }
      }
      // Each racing store may hold roles cached from before the other's write, so the result is
      // judged by a third one.
      auto fresh = Store();  // role caches of neither side
      size_t admins = 0;
      for (const auto& u : fresh->GetUsers()) {
        if (u.IsActive.value_or(false) && !fresh->IsUserExpired(u) && fresh->IsAdmin(u)) ++admins;
      }
      EXPECT_EQ(admins, 1u) << name;
      // The other store may have changed a role behind this one's cache, so the next round starts
      // with a new store.
      store = NewAccountDb(client_, confmap::ConfMap(std::string(kSection)), log_, clock_, 4);
    }
  }
  // Alone, the last administrator is kept too; without the guard the store
  // writes what it is given.
  auto users = store->GetUsers();
  // The last round leaves one active administrator, and this finds it whichever side won.
  auto admin = std::find_if(users.begin(), users.end(), [&](const User& u) { return store->IsLastActiveAdmin(u); });
  ASSERT_NE(admin, users.end());
  User last = *admin;
  last.IsActive = false;
  last.Password.reset();
  EXPECT_EQ(store->UpdateUser(last, false, AdminGuard::Keep).error(), kLastAdmin);
  EXPECT_TRUE(store->GetUserByID(last.ID)->IsActive.value_or(false));
  // The same record as two checks above, now without the guard: the refusal came from Keep alone
  // and not from the record.
  EXPECT_TRUE(store->UpdateUser(last, false).has_value());
}

TEST_P(AccountDbTest, AWeakHashIsReplacedOnceThePasswordIsProved) {
  // A store of cost 4 creates the weak hashes. It also seeds the database, so the store of cost 10
  // built later adds nothing.
  auto weak = NewAccountDb(client_, confmap::ConfMap(std::string(kSection)), log_, clock_, 4);
  User u = NewUser("old", {1});
  ASSERT_TRUE(weak->AddUser(u).has_value());
  User stored = weak->GetUserByID(u.ID).value();
  ASSERT_EQ(HashCost(*stored.Password), 4);

  auto store = Store();
  ASSERT_TRUE(store->UpgradeHash(stored, "Passw0rd!").has_value());
  User after = store->GetUserByID(u.ID).value();
  EXPECT_EQ(HashCost(*after.Password), 10) << *after.Password;
  EXPECT_TRUE(store->DoAuth(after, "Passw0rd!"));
  // A hash of the store's cost stays as it is.
  ASSERT_TRUE(store->UpgradeHash(after, "Passw0rd!").has_value());
  // Equal text proves that nothing was hashed again, since a new hash of the same password would
  // have another salt.
  EXPECT_EQ(store->GetUserByID(u.ID).value().Password, after.Password);

  // A password changed since the proof is not written over.
  User other = NewUser("older", {1});
  ASSERT_TRUE(weak->AddUser(other).has_value());
  // Holds the hash against which the old password was proved. The upgrade compares it with the
  // stored one before it writes.
  User proved = weak->GetUserByID(other.ID).value();
  User changed = proved;
  changed.Password = "Changed-pass1";
  ASSERT_TRUE(weak->UpdateUser(changed, true).has_value());
  // Answers success although nothing is written. Otherwise the old password would come back into
  // force over the one just chosen.
  ASSERT_TRUE(store->UpgradeHash(proved, "Passw0rd!").has_value());
  EXPECT_TRUE(store->DoAuth(store->GetUserByID(other.ID).value(), "Changed-pass1"));
}

TEST_P(AccountDbTest, AFlagWriteLeavesTheRestOfTheRecord) {
  auto store = Store();
  User u = NewUser("flo", {1});
  ASSERT_TRUE(store->AddUser(u).has_value());
  User stale = store->GetUserByID(u.ID).value();
  // Demoted and deactivated after the read.
  User now = stale;
  now.Roles = std::vector<Role>{};
  now.IsActive = false;
  now.Password.reset();
  ASSERT_TRUE(store->UpdateUser(now, false).has_value());
  // This record still says active and holding role 1. A full update with it would give back the
  // rights taken away in between; UpdateFlag writes the one column.
  stale.Flag = "[expireNotification]";
  ASSERT_TRUE(store->UpdateFlag(stale).has_value());
  User after = store->GetUserByID(u.ID).value();
  EXPECT_EQ(after.Flag, "[expireNotification]");
  EXPECT_TRUE(after.Roles->empty());
  EXPECT_EQ(after.IsActive, false);
  EXPECT_TRUE(store->DoAuth(after, "Passw0rd!"));
}

TEST_P(AccountDbTest, ExpiryAndListings) {
  auto store = Store();
  User u = NewUser("kate", {1});
  u.ExpiredAfter = clock_->Now() + 10s;
  ASSERT_TRUE(store->AddUser(u).has_value());
  User kate = store->GetUserByName("kate").value();
  ASSERT_TRUE(kate.ExpiredAfter.has_value());
  EXPECT_FALSE(store->IsUserExpired(kate));
  // Advances exactly to the stored moment: the account is valid before it and expired from it on.
  clock_->Advance(10s);
  EXPECT_TRUE(store->IsUserExpired(kate));
  // The seeded administrator has no expiry date and so does not expire.
  EXPECT_FALSE(store->IsUserExpired(store->GetUserByID(1).value()));
  auto users = store->GetUsers();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(*users[0].Name, "admin");
  EXPECT_EQ(*users[1].Name, "kate");
  // The check for an expired password gives an error and not false, so a caller cannot take the
  // answer for a judgement.
  EXPECT_EQ(store->IsPasswordExpired(kate).error(), "not implemented");
  EXPECT_EQ(store->GetUserByName("nobody").error(), "record not found");
}

TEST_P(AccountDbTest, AFailedPermissionReadIsTriedAgain) {
  // Called for its effect alone: it seeds the database with the three permissions read further
  // down.
  Store();
  // A store of its own, whose caches are still empty.
  auto store =
      std::make_shared<AccountSelfDb>(client_, confmap::ConfMap(std::string(kSection)), log_, clock_);
  ASSERT_TRUE(orm_->Exec("ALTER TABLE permissions RENAME TO permissions_gone").has_value());
  // A failed read shows as an empty list, which a caller cannot tell from a store without
  // permissions.
  EXPECT_TRUE(store->GetPermissions().empty());
  ASSERT_TRUE(orm_->Exec("ALTER TABLE permissions_gone RENAME TO permissions").has_value());
  // The empty list of the failed read was not cached. Had it been, this store would go on listing
  // no permissions after the table is back.
  EXPECT_EQ(store->GetPermissions().size(), 3u);
}

TEST_P(AccountDbTest, WithoutADatabaseEveryOperationSaysSo) {
  // The client is present but has no database behind it. Operations that can return an error name
  // the cause, while lists come back empty and the existence check says no.
  auto store = std::make_shared<AccountSelfDb>(std::make_shared<database::dbclient::DbClientImpl>(nullptr),
                                               confmap::ConfMap(std::string(kSection)), log_, clock_);
  EXPECT_EQ(store->ResetDefault().error(), "db client not init");
  EXPECT_EQ(store->GetUserByID(1).error(), "db client not init");
  EXPECT_TRUE(store->GetRoles().empty());
  EXPECT_TRUE(store->GetPermissions().empty());
  EXPECT_FALSE(store->IsExist("admin"));
  Role r;
  EXPECT_EQ(store->DeleteRole(r).error(), "db client not init");
}

// The PostgreSQL cases run in a binary of their own, as one test, so that
// they share one server instead of starting one per case.
#ifndef KELD_AUTH_DB_ENGINE
#define KELD_AUTH_DB_ENGINE "sqlite"
#endif
// One engine per binary: a build that defines the macro as postgres runs the same cases there,
// under the name that SetUp compares with.
INSTANTIATE_TEST_SUITE_P(Engines, AccountDbTest, ::testing::Values(KELD_AUTH_DB_ENGINE));

TEST(AccountServiceDbTest, TheShippedMigrationsCreateTheStoreThroughTheServiceHandle) {
  common::testing::TempDir dir;
  auto sr =
      std::make_shared<database::scheduler::Scheduler>(logging::NewForFile((dir / "scheduler.log").string()));
  // The scheduler is started before the manager that is given it is used.
  ASSERT_TRUE(sr->Start().has_value());
  auto manager = std::make_shared<database::manager::SQLiteDb>((dir / "database/sqlite").string(), sr);
  auto svcDb = database::dbclient::NewServiceDB("runtime", "authManager", manager,
                                                common::testing::SourcePath("hub/default/runtime").string());
  // Creates the database file and its tables from the shipped migrations. It has to come before
  // NewAccountDb, whose seeding writes to those tables.
  ASSERT_TRUE(svcDb->CreateServiceDB().has_value());
  // The path is made of the manager's root, the service name and the database name.
  EXPECT_TRUE(std::filesystem::exists(dir / "database/sqlite/runtime/authManager.db"));
  auto store =
      NewAccountDb(svcDb, confmap::ConfMap(std::string(kSection)), std::make_shared<CaptureLogger>());
  auto admin = store->GetUserByName("admin");
  ASSERT_TRUE(admin.has_value()) << admin.error();
  EXPECT_TRUE(store->DoAuth(*admin, "pyxel@748"));
  sr->Stop();
}

TEST(PasswordHashTest, BcryptAtCostTenUnlessAskedOtherwise) {
  auto hash = HashPassword("pyxel@748");
  ASSERT_TRUE(hash.has_value());
  // The prefix with version and cost takes 7 characters, the salt 22 and the hash 31, together 60.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_EQ(HashCost(*hash), 10);
  EXPECT_TRUE(CheckPassword(*hash, "pyxel@748"));
  hash = HashPassword("pyxel@748", 4);
  ASSERT_TRUE(hash.has_value());
  // The text form writes the cost with two digits, so 4 appears as 04 and must still be read back
  // as 4.
  EXPECT_TRUE(hash->starts_with("$2b$04$")) << *hash;
  EXPECT_EQ(HashCost(*hash), 4);
  EXPECT_NE(*hash, HashPassword("pyxel@748", 4).value());  // salted
  EXPECT_TRUE(CheckPassword(*hash, "pyxel@748"));
  EXPECT_FALSE(CheckPassword(*hash, "pyxel@74"));
  // The published test vector of the older prefix.
  EXPECT_TRUE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
  EXPECT_FALSE(CheckPassword("", "password"));
  // Text that is not a bcrypt hash matches nothing, not even a password equal to it, so a clear
  // password stored by mistake could not be used to log in.
  EXPECT_FALSE(CheckPassword("password", "password"));
  EXPECT_FALSE(CheckPassword("$1$abc$xyz", "password"));
  // In turn: empty text, no cost, a cost that is not a number, another scheme, and a cost of three
  // digits. None may yield a number, as the cost decides whether a hash is replaced.
  for (std::string_view text : {"", "$2b$", "$2b$1x$abc", "$1$10$abc", "$2b$100$abc"})
    EXPECT_EQ(HashCost(text), std::nullopt) << text;
}

}  // namespace
}  // namespace hub::auth::account::db
