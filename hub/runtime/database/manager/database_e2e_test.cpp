/*
 * Starts the real daemon in a fresh install root, stops it, and then checks its log, its output
 * and the database folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/tests/support/install_root.hpp"

namespace {

using common::testing::BuildPath;
using common::testing::Process;
using common::testing::ReadFile;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PraxDatabaseTest, TheDatabaseServiceStartsFirstAndNeverShowsTheServerPassword) {
  TempDir root;
  hub::testing::PrepareInstallRoot(root.path());
  Process daemon(
      {.program = BuildPath("hub/prax"), .args = {"daemon"}, .env = {{"KELDPATH", root.path().string()}}});
  ASSERT_TRUE(daemon.WaitForOutput(">>  prax is Ready ")) << daemon.Output();
  daemon.Signal(SIGTERM);
  // The log is read only after the process has ended, so that it is complete.
  ASSERT_EQ(daemon.Wait(), 0) << daemon.Output();

  std::string log = ReadFile(root / "log/application.log");
  // The 1 is the service's place in the start order; the total after the slash is left open.
  EXPECT_THAT(log, HasSubstr(">> SERVICE:database(1/"));
  EXPECT_THAT(log, HasSubstr("is providing"));
  EXPECT_THAT(log, HasSubstr(" ready  service=runtime.database\n"));
  EXPECT_THAT(log, HasSubstr(R"("rootPw":"******")"));
  EXPECT_THAT(log, HasSubstr(R"("driver":"sqlite")"));
  // The masked form above proves that the setting was logged, so this check is not passing on an
  // empty log.
  for (const std::string& text : {log, daemon.Output()}) EXPECT_THAT(text, Not(HasSubstr("pyxel@748")));

  struct stat st {};
  ASSERT_EQ(::stat((root / "conf/runtime/database").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
