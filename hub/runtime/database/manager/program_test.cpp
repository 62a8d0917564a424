/*
 * Checks the program runner and the secret helpers by their real effects. The runner tests start
 * small shell commands and compare output, exit status, signal state, process group and
 * environment with what RunProgram promises. The remaining tests look at file modes, owners and
 * contents in temporary folders, and at the text forms PostgreSQL reads. Some expectations depend
 * on whether the test runs as root, since only then is there a server user to change to.
 */
#include "hub/runtime/database/manager/program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/role_passwords.hpp"
#include "hub/runtime/database/manager/secret_file.hpp"

namespace hub::database::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::ReadFile;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

TEST(RunProgram, GivesStandardOutputOrTheExitStatusWithStandardError) {
  // On success the text on standard error is dropped and only standard output comes back.
  auto ok = RunProgram({.command = {"/bin/sh", "-c", "echo out; echo err >&2"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().error;
  EXPECT_EQ(*ok, "out\n");

  auto failed = RunProgram({.command = {"/bin/sh", "-c", "echo why >&2; exit 3"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 3);
  EXPECT_EQ(failed.error().error, "exit status 3");
  EXPECT_EQ(failed.error().output, "why\n");

  // The fork itself works here; the failing execve is reported back by the child, so the code is
  // -1 and not the child's exit status.
  auto missing = RunProgram({.command = {"/nonexistent/program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, -1);
  EXPECT_EQ(missing.error().error, "failed to start \"/nonexistent/program\": No such file or directory");

  // There is no search along PATH, so a bare name is refused before anything starts.
  EXPECT_EQ(RunProgram({.command = {"sh", "-c", "true"}}).error().error, "program path must be absolute");
}

TEST(RunProgram, ATimeOutKillsTheProgramAndEverythingItStarted) {
  TempDir dir;
  fs::path pidFile = dir / "child.pid";
  auto started = std::chrono::steady_clock::now();
  // The shell starts a second process, notes its id and waits. Killing the shell alone would leave
  // the sleep running.
  auto ran = RunProgram(
      {.command = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile.string() + "; wait"}, .timeout = 1s});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().error, "killed after the time-out of 1 s");
  EXPECT_EQ(ran.error().code, -1);
  EXPECT_LT(took, 10s);
  pid_t child = std::stoi(ReadFile(pidFile));
  // The killed grandchild may take a moment to be reaped by init.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    // No stat text means the process is gone, and state Z that it is dead but not yet reaped, as
    // in "123 (sleep) Z 1". The loop allows 100 times 20 ms, about 2 s.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the program's own child must be killed with it";
}

TEST(RunProgram, StartsWithNoBlockedSignalsInAGroupOfItsOwn) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  // A child inherits the mask of the thread that forks, so without a reset these three signals
  // would show up in SigBlk.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto ran =
      RunProgram({.command = {"/bin/sh", "-c",
                              "grep -E '^(SigBlk|SigIgn)' /proc/self/status; ps -o pgid= -p $$; echo $$"}});
  // Restored before the first assertion, so a failing test does not leave the signals blocked for
  // the next one.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(ran.has_value()) << ran.error().error;
  EXPECT_THAT(*ran, HasSubstr("SigBlk:\t0000000000000000\n"));
  // The standard signals (1 to 31) start with their default action. The C
  // library reserves two real-time signals and cannot reset them, so a
  // caller's environment that ignores those is passed on; the server does not
  // use them.
  auto ign = ran->find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // 8 is the length of "SigIgn:" with its tab; 16 hexadecimal digits follow.
  unsigned long long ignored = std::stoull(ran->substr(ign + 8, 16), nullptr, 16);
  // Signal n is bit n-1, so this mask covers signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << *ran;
  std::istringstream lines(*ran);
  std::string line, pgid, pid;
  // Skips the two lines from grep. The stream reads after them also skip the padding that ps puts
  // before the number.
  std::getline(lines, line);
  std::getline(lines, line);
  lines >> pgid >> pid;
  // Equal numbers mean that the shell leads its own group. It must also differ from the test's
  // group, or a kill at the time-out would hit the caller.
  EXPECT_EQ(pgid, pid) << *ran;
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
}

TEST(RunProgram, TheHubsPostgresVariablesStayOutAndTheGivenOnesGoIn) {
  ::setenv("PGPASSWORD", "leaked", 1);
  ::setenv("PGHOST", "elsewhere", 1);
  // One variable of the PG family is given while two others sit in the hub's environment, which
  // shows that the filter applies to inherited entries and not to run.env.
  auto ran = RunProgram({.command = {"/usr/bin/env"}, .env = {{"PGPASSFILE", "/x/pgpass"}}});
  ::unsetenv("PGPASSWORD");
  ::unsetenv("PGHOST");
  ASSERT_TRUE(ran.has_value());
  EXPECT_THAT(*ran, HasSubstr("PGPASSFILE=/x/pgpass\n"));
  EXPECT_THAT(*ran, Not(HasSubstr("leaked")));
  EXPECT_THAT(*ran, Not(HasSubstr("PGHOST")));
  // Ordinary variables are still passed on.
  EXPECT_THAT(*ran, HasSubstr("PATH="));
}

TEST(RunProgram, RunsAsTheServerUserWhenTheHubIsRoot) {
  auto user = ProgramUserForHub();
  ASSERT_TRUE(user.has_value()) << user.error();
  // Without root there is no account to switch to, which is an empty optional and not an error.
  if (::geteuid() != 0) {
    EXPECT_FALSE(user->has_value());
    GTEST_SKIP() << "needs root";
  }
  ASSERT_TRUE(user->has_value());
  EXPECT_EQ((*user)->name, "postgres");
  auto ran = RunProgram({.command = {"/bin/sh", "-c", "id -u; id -G; pwd; echo $HOME"}, .user = *user});
  ASSERT_TRUE(ran.has_value()) << ran.error().error << ran.error().output;
  // id -G must print a single group, which shows that root's supplementary groups are gone as
  // well.
  EXPECT_EQ(*ran, std::to_string((*user)->uid) + "\n" + std::to_string((*user)->gid) + "\n/\n" +
                      (*user)->home + "\n");
}

TEST(RunProgram, ServerOutputCanGoToTheHubsStandardError) {
  ::testing::internal::CaptureStderr();
  // The capture redirects descriptor 2 itself, so the child inherits it. Both streams share it,
  // which keeps the two lines in order.
  auto ran =
      RunProgram({.command = {"/bin/sh", "-c", "echo to-out; echo to-err >&2"}, .inheritOutput = true});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran.has_value());
  // Nothing was collected, so a successful run gives an empty text.
  EXPECT_EQ(*ran, "");
  EXPECT_EQ(err, "to-out\nto-err\n");
}

TEST(Redact, MasksEveryOccurrence) {
  EXPECT_EQ(Redact("a pyxel@748 b pyxel@748", "pyxel@748"), "a ****** b ******");
  EXPECT_EQ(Redact("nothing", ""), "nothing");
  // Each x becomes six stars, twelve in all.
  EXPECT_EQ(Redact("xx", "x"), "************");
}

TEST(SecretFile, LiesAloneInAPrivateFolderWithMode0600AndGoesWithTheObject) {
  TempDir dir;
  auto user = ProgramUserForHub();
  ASSERT_TRUE(user.has_value());
  // Declared outside the block so that the paths can still be checked once the secret object is
  // gone.
  fs::path file, folder;
  {
    auto secret = SecretFile::Make(dir.path(), ".pgpass-", "pwfile", "s3cret", *user);
    ASSERT_TRUE(secret.has_value()) << secret.error();
    file = (*secret)->Path();
    folder = file.parent_path();
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_THAT(folder.filename().string(), StartsWith(".pgpass-"));
    EXPECT_EQ(file.filename(), "pwfile");
    EXPECT_EQ(ReadFile(file), "s3cret");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits only, so any extra bit fails the test.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (*user) {
      EXPECT_EQ(st.st_uid, (*user)->uid);
    }
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (*user) {
      EXPECT_EQ(st.st_uid, (*user)->uid);
    }
    // No stray copy may turn up in the current folder under either name.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwfile"));
    EXPECT_FALSE(fs::exists(fs::current_path() / ".pgpass"));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(SecretFile, StaleFoldersAreRemoved) {
  TempDir dir;
  fs::create_directories(dir / ".pgpass-abc123");
  common::testing::WriteFile(dir / ".pgpass-abc123/pgpass", "x");
  fs::create_directories(dir / "keep");
  // Matches by the start of the name and removes a folder with its contents; "keep" lacks the
  // prefix and stays.
  RemoveStaleSecretFolders(dir.path(), ".pgpass-");
  EXPECT_FALSE(fs::exists(dir / ".pgpass-abc123"));
  EXPECT_TRUE(fs::exists(dir / "keep"));
}

TEST(PgPassLine, EscapesSeparators) {
  // The fields are host, port, database, user and password, the first three being wildcards. An @
  // needs no escape.
  EXPECT_EQ(PgPassLine("postgres", "pyxel@748"), "*:*:*:postgres:pyxel@748\n");
  // Colons and backslashes get a backslash in front, since a bare colon would end the field: the
  // password c\d:e is written as c\\d\:e.
  EXPECT_EQ(PgPassLine("a:b", "c\\d:e"), "*:*:*:a\\:b:c\\\\d\\:e\n");
}

TEST(RolePasswords, AreRandomStoredPrivatelyAndStable) {
  TempDir dir;
  RolePasswords store(dir / "postgres-roles.json");
  // Get only looks up; it does not create a password for an unknown role.
  EXPECT_EQ(store.Get("authmanager").error(), "no password stored for role authmanager");
  auto first = store.GetOrCreate("authmanager");
  ASSERT_TRUE(first.has_value()) << first.error();
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_THAT(*first, MatchesRegex("[0-9a-f]{64}"));
  auto other = store.GetOrCreate("eventmgr");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*first, *other);
  EXPECT_EQ(store.GetOrCreate("authmanager").value(), *first);
  // A second object on the same file finds the password, so GetOrCreate must have written it out
  // and not just kept it in memory.
  RolePasswords reopened(dir / "postgres-roles.json");
  EXPECT_EQ(reopened.Get("authmanager").value(), *first);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "postgres-roles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // No file with the ".new" ending may remain after a save.
  EXPECT_FALSE(fs::exists(dir / "postgres-roles.json.new"));

  // This is valid JSON but an array, so the error is about the type of the content and not about
  // parsing.
  common::testing::WriteFile(dir / "broken.json", "[1,2]");
  RolePasswords broken(dir / "broken.json");
  EXPECT_EQ(broken.GetOrCreate("x").error(), "role passwords file is not a JSON object");
}

TEST(ScramVerifier, HasPostgresFormAndAFreshSaltEachTime) {
  auto a = ScramVerifier("a-longer-password");
  auto b = ScramVerifier("a-longer-password");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The parts are the iteration count, the salt and two keys. In base64, 24 characters hold a
  // 16-byte salt and 44 hold a 32-byte SHA-256 value.
  EXPECT_THAT(
      *a, MatchesRegex(R"(SCRAM-SHA-256\$4096:[A-Za-z0-9+/=]{24}\$[A-Za-z0-9+/=]{44}:[A-Za-z0-9+/=]{44})"));
  // The same password gives two different texts because the salt differs, so verifiers cannot be
  // compared as strings.
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, Not(HasSubstr("a-longer-password")));
}

}  // namespace
}  // namespace hub::database::manager
