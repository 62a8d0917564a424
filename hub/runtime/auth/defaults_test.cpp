// The program's built-in access-control defaults, read the way every
// access-control package reads them.

#include <gtest/gtest.h>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/products/prax/cmd/prax/config_texts.hpp"
#include "hub/runtime/auth/account/db/db.hpp"
#include "hub/runtime/auth/account/policy/policy.hpp"
#include "hub/runtime/auth/authlock/acclock/acclock.hpp"
#include "hub/runtime/auth/authlock/fail2ban/fail2ban.hpp"
#include "hub/runtime/auth/model/test_support.hpp"
#include "hub/runtime/auth/session/conf.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/manager/migrate.hpp"

namespace hub::auth {
namespace {

// Parses the built-in text anew on each call. A missing section is reported here but does not stop
// the caller, whose own comparisons then run on whatever was returned.
confmap::ConfMap Section() {
  auto [section, found] =
      confmap::ConfMap(std::string(prax::kRuntimeDefaults)).GetConfMap("runtime.authManager");
  EXPECT_TRUE(found);
  return section;
}

TEST(DefaultsTest, SessionsLockoutAndBans) {
  auto section = Section();
  EXPECT_EQ(section.GetString("failMessage").first, "the account or password you entered is not correct.");
  EXPECT_EQ(session::SectionConf(section), (session::SessionConf{1440, 1024, 5, 5}));

  common::testing::TempDir dir;
  // Both paths lie in a fresh, empty directory, so no stored file can take the place of the
  // section's values.
  authlock::acclock::AccountLock lock(section, {dir / "acclock.json", dir / "failrecords.json"},
                                      schedule::SystemClock(), std::make_shared<testing::CaptureLogger>());
  EXPECT_EQ(lock.GetConf(), (authlock::acclock::Configuration{false, 15, 10, 10}));

  authlock::fail2ban::Fail2Ban bans;
  bans.InitConf(section, dir / "fail2ban.json");
  // The ban is off by default, yet its numbers are filled in: 5 failures within 10 minutes would
  // ban for 5 minutes.
  EXPECT_EQ(bans.Conf(), (authlock::fail2ban::Configuration{false, 5, 1, 10, 10, 1, 1440, 5, 1, 60}));
}

TEST(DefaultsTest, PasswordPolicy) {
  common::testing::TempDir dir;
  account::policy::PwPolicySelfMgr policy(Section(), dir / "pwPolicy.json",
                                          std::make_shared<testing::CaptureLogger>());
  // Compared by position, so reordering the fields of Configuration changes what these values
  // mean.
  EXPECT_EQ(policy.Current(), (account::policy::Configuration{
                                  8, false, false, false, "~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./", false, 180}));
  EXPECT_FALSE(policy.InBlacklist(""));
}

TEST(DefaultsTest, TheSeededAdministratorAndItsPasswordIsMaskedInTheStartUpLine) {
  common::testing::TempDir dir;
  auto orm = database::Orm::Open("sqlite", (dir / "authManager.db").string()).value();
  // The migrations must run before the store is built on the same database. ASSERT ends the test
  // here if they fail, so the checks below never run on an incomplete schema.
  ASSERT_TRUE(database::manager::RunMigrations(
                  *orm, common::testing::SourcePath("hub/default/runtime/authManager/dbmigration/sqlite"))
                  .has_value());
  auto store = account::db::NewAccountDb(std::make_shared<database::dbclient::DbClientImpl>(orm), Section(),
                                         std::make_shared<testing::CaptureLogger>());
  auto admin = store->GetUserByName("admin");
  // Must be an ASSERT, because admin is dereferenced below.
  ASSERT_TRUE(admin.has_value());
  EXPECT_TRUE(store->DoAuth(*admin, "pyxel@748"));
  EXPECT_EQ(admin->Email, "admin@example.com");
  EXPECT_EQ(admin->Flag, "");
  EXPECT_EQ(store->GetPermissions().size(), 3u);

  // Masking is tested from both sides: the password must be gone, while the username key must
  // remain, so blanking the whole text would not pass.
  std::string shown = confmap::MaskCredentials(prax::kRuntimeDefaults);
  EXPECT_EQ(shown.find("pyxel@748"), std::string::npos);
  EXPECT_NE(shown.find("\"username\""), std::string::npos);
}

}  // namespace
}  // namespace hub::auth
