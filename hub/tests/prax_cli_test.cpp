/*
 * Runs the built prax program as a child process, without its daemon command, and checks what a
 * shell user gets from it: exit status, printed text and the folders it leaves. Each test has a
 * temporary directory of its own, used as KELDPATH or as the home of a copied executable, so no
 * run sees another's files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace {

using common::testing::BuildPath;
using common::testing::RunProgram;
using common::testing::TempDir;
using ::testing::HasSubstr;

TEST(PraxCliTest, NoArgumentsShowsUsageNamingDaemon) {
  TempDir root;
  auto r = RunProgram({.program = BuildPath("hub/prax"), .env = {{"KELDPATH", root.path().string()}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("prax CLI"));
  EXPECT_THAT(r.output, HasSubstr("Usage: prax"));
  EXPECT_THAT(r.output, testing::ContainsRegex("daemon +Run daemon"));
  EXPECT_THAT(r.output, testing::Not(HasSubstr("completion")));
}

TEST(PraxCliTest, UnknownSubCommandIsOneLineOnStandardOutputAndStatusOne) {
  TempDir root;
  auto stdoutOnly = root / "stdout";
  // The shell takes the first argument after its script as $0 and the next as $1, so prax is $0
  // and the output file $1. Standard error is thrown away, so the file shows what went to standard
  // output alone.
  auto r = RunProgram({.program = "/bin/sh",
                       .args = {"-c", "\"$0\" frobnicate 2>/dev/null >\"$1\"", BuildPath("hub/prax").string(),
                                stdoutOnly.string()},
                       .env = {{"KELDPATH", root.path().string()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(common::testing::ReadFile(stdoutOnly), "The following argument was not expected: frobnicate\n");
}

TEST(PraxCliTest, RenamedExecutableRenamesTheRootCommand) {
  TempDir root;
  auto renamed = root / "keld-hub";
  std::filesystem::copy_file(BuildPath("hub/prax"), renamed);
  std::filesystem::permissions(renamed, std::filesystem::perms::owner_all);
  auto r = RunProgram({.program = renamed, .env = {{"KELDPATH", root.path().string()}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("Usage: keld-hub"));
  EXPECT_THAT(r.output, HasSubstr("prax CLI"));
}

TEST(PraxCliTest, WithoutKeldPathTheExecutableDirectoryIsTheRoot) {
  TempDir root;
  auto exe = root / "prax";
  std::filesystem::copy_file(BuildPath("hub/prax"), exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  // Removed from the child's environment, since an inherited value could move the root away from
  // the copied executable.
  auto r = RunProgram({.program = exe, .unset = {"KELDPATH"}});
  EXPECT_EQ(r.status, 0);
  for (const char* dir : {"tmp", "conf", "log"})
    EXPECT_TRUE(std::filesystem::is_directory(root / dir)) << dir;
  EXPECT_TRUE(std::filesystem::exists(root / "tmp/.debug"));
}

}  // namespace
