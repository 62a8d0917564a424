/*
 * Tests the text helpers, the role tables and the environment values captured at start-up. The
 * helpers run over tables of cases. The captured values need a fresh process, so one test starts
 * this same binary again with a chosen environment and a filter that selects the test doing the
 * checks.
 */
#include "ownerset/pkg/common/common.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/testing/daemon.hpp"
#include "ownerset/pkg/account/account.hpp"
#include "ownerset/pkg/authorize/authorize.hpp"

namespace ownerset {
namespace {

// The case "\r\\n" is CR, backslash, n: the CR has no LF after it and stays, the other two become
// LF, and the resulting CR LF is not scanned again.
TEST(ReplaceNewlines, CrLfAndBackslashNBecomeLineFeeds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\\nb", "a\nb"}, {"a\r\nb", "a\nb"}, {"a\rb\n", "a\rb\n"},      {"\r\\n", "\r\n"}, {"\\\\n", "\\\n"},
      {"\\", "\\"},      {"end\r", "end\r"}, {"\r\n\r\n\\n", "\n\n\n"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::ReplaceNewlines(c.in), c.out) << c.in;
}

TEST(IsSafeFilename, OnlyTheAllowedCharacters) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"report-2024_05.csv", true},
      {"a+b~c", true},
      {"..", true},
      {"", false},
      {"a b", false},
      {"../etc", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"x;rm", false},
      {std::string(100000, 'a'), true},
  };
  // Only 20 characters are printed, so a failure of the 100000-letter case stays readable.
  for (const auto& c : cases) EXPECT_EQ(common::IsSafeFilename(c.name), c.safe) << c.name.substr(0, 20);
}

TEST(RoleNames, BothPackagesMapTheBuiltInRoles) {
  std::map<std::string, std::int64_t> want{{"Admin", 1}, {"Supervisor", 2}, {"User", 3}, {"Provisioner", 4}};
  EXPECT_EQ(authorize::RolePermissionNameMap, want);
  EXPECT_EQ(account::RolePermissionNameMap, want);
  EXPECT_EQ(authorize::provisionerAllowedPaths, (std::set<std::string>{"/enrollments", "/login"}));
}

// Runs in a child process that the next test starts with a known
// environment; skipped when run on its own.
TEST(StartUpValues, ChildSeesTheValuesOfItsStart) {
  // The WANT_ variables carry the parent's expected values, and their absence marks a run without
  // the parent.
  const char* rtm = std::getenv("WANT_RTM_URL");
  const char* nodeward = std::getenv("WANT_NODEWARD_URL");
  if (rtm == nullptr || nodeward == nullptr) GTEST_SKIP() << "started by ParentStartsAChild";
  EXPECT_EQ(common::RTM_URL, rtm);
  EXPECT_EQ(authorize::NODEWARD_URL, nodeward);
  // A .env file loaded after start must not change them.
  setenv("RTM_URL", "http://later", 1);
  setenv("NODEWARD_URL", "http://later", 1);
  EXPECT_EQ(common::RTM_URL, rtm);
  EXPECT_EQ(authorize::NODEWARD_URL, nodeward);
}

TEST(StartUpValues, ParentStartsAChild) {
  ::common::testing::ProcessOptions options;
  // This link leads to the running test binary, so parent and child share the same code.
  options.program = std::filesystem::read_symlink("/proc/self/exe");
  options.args = {"--gtest_filter=StartUpValues.ChildSeesTheValuesOfItsStart"};
  options.env = {{"RTM_URL", "http://rtm.example:9000"},
                 {"WANT_RTM_URL", "http://rtm.example:9000"},
                 {"WANT_NODEWARD_URL", ""}};
  // Removes a value the parent may have inherited, so the child covers the unset case, expected as
  // empty text.
  options.unset = {"NODEWARD_URL"};
  auto run = ::common::testing::RunProgram(options);
  EXPECT_EQ(run.status, 0) << run.output;
  // A skipped test also exits with status 0, so this line is what proves that the child ran its
  // checks.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

}  // namespace
}  // namespace ownerset
