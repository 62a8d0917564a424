/*
 * Builds the account store that the route and service tests run against and sends their requests.
 * The constructor opens a database in the given directory, migrates it, puts the account database
 * and the password policy on top, and adds two roles through AddRole. AddUser then creates
 * accounts that refer to roles by id. Failures are reported as gtest expectations.
 */
#include "hub/runtime/auth/account/test_support.hpp"

namespace hub::auth::testing {

Store::Store(const std::filesystem::path& dir, std::string_view section, schedule::ClockPtr clock,
             int hashCost) {
  auto orm = database::Orm::Open("sqlite", (dir / "authManager.db").string());
  EXPECT_TRUE(orm.has_value()) << (orm ? "" : orm.error());
  // The migrations create the tables, so they run before the account database is built on the
  // client.
  auto migrated = database::manager::RunMigrations(
      **orm, common::testing::SourcePath("hub/default/runtime/authManager/dbmigration/sqlite"));
  EXPECT_TRUE(migrated.has_value()) << (migrated ? "" : migrated.error());
  client = std::make_shared<database::dbclient::DbClientImpl>(*orm);
  db = account::db::NewAccountDb(client, confmap::ConfMap(std::string(section)),
                                 std::make_shared<CaptureLogger>(), clock, hashCost);
  // Shares the clock with the account database, so a test that passes a manual clock moves both
  // together.
  policy = std::make_shared<account::policy::PwPolicySelfMgr>(confmap::ConfMap(std::string(section)),
                                                              dir / "pwPolicy.json",
                                                              std::make_shared<CaptureLogger>(), clock);
  AddRole(kReaderRole, "Readers", "PERM_ALL_RO");
  AddRole(kAccountsRole, "Accounts", "PERM_ACCOUNT_EXAMPLE");
}

void Store::AddRole(int64_t id, std::string name, std::string permission) {
  model::Role r;
  r.ID = id;
  r.Name = std::move(name);
  r.PermissionsBody = std::vector<std::string>{std::move(permission)};
  auto added = db->AddRole(r);
  EXPECT_TRUE(added.has_value()) << (added ? "" : added.error());
}

int64_t Store::AddUser(const std::string& name, std::vector<int64_t> roles, const std::string& password,
                       std::string flag) {
  model::User u;
  u.Name = name;
  u.Email = name + "@example.com";
  u.IsActive = true;
  u.Password = password;
  u.Flag = std::move(flag);
  // Roles is optional; it is created here so that an account without roles has an empty list and
  // push_back has something to act on.
  u.Roles.emplace();
  for (int64_t id : roles) {
    model::Role r;
    // Only the id is filled in, which is what ties the account to an existing role.
    r.ID = id;
    u.Roles->push_back(r);
  }
  auto added = db->AddUser(u);
  EXPECT_TRUE(added.has_value()) << (added ? "" : added.error());
  // The id is read back from u, where AddUser of the account database has put it.
  return u.ID;
}

common::http::testing::TestResponse Send(uint16_t port, std::string_view method, std::string_view target,
                                         Headers headers, std::string_view body) {
  using namespace std::chrono_literals;
  common::http::testing::TestClient client(port);
  // The content type is sent only with a body, so a request without one carries just the caller's
  // headers.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  EXPECT_TRUE(client.Send(common::http::testing::RequestText(method, target, headers, body)));
  return client.Read(5s).value_or(common::http::testing::TestResponse{});
}

}  // namespace hub::auth::testing
