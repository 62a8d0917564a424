/*
 * Tests the parser on tables of accepted and rejected texts, and the loader on files in temporary
 * directories. The loader's tests work on the real environment of the process, so they use names
 * with a prefix of their own, put those variables into a known state first and, where a load sets
 * some, remove them at the end.
 */
#include "common/dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/testing/tempdir.hpp"

namespace common::dotenv {
namespace {

using Entries = std::vector<Entry>;

// The cases pair a text with its entries in file order. Among them are both line endings, '#' with
// and without a blank before it, and a key given twice, which Parse keeps as two entries.
TEST(Parse, AcceptedForms) {
  struct Case {
    std::string text;
    Entries want;
  } cases[] = {
      {"", {}},
      {"\n\n  \t\n# comment\n  # indented comment\n", {}},
      {"A=1", {{"A", "1"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"  KEY_2 \t=  \tvalue with spaces  \t", {{"KEY_2", "value with spaces"}}},
      {"export DB_PATH=/data/app.db", {{"DB_PATH", "/data/app.db"}}},
      {"exportX=1", {{"exportX", "1"}}},
      {"A=", {{"A", ""}}},
      {"A=x # comment", {{"A", "x"}}},
      {"A=x#not-a-comment", {{"A", "x#not-a-comment"}}},
      {"A=#", {{"A", "#"}}},
      {"A='  lit $X \\n # kept '  # c", {{"A", "  lit $X \\n # kept "}}},
      {"A=\"a\\nb\\r\\tc\\\"d\\\\e\\$f\"", {{"A", "a\nb\r\tc\"d\\e$f"}}},
      {"A=\"# not comment\" ", {{"A", "# not comment"}}},
      {"A=''", {{"A", ""}}},
      {"A=mid\"quote", {{"A", "mid\"quote"}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"URL=http://h/p?a=b&c=d", {{"URL", "http://h/p?a=b&c=d"}}},
      {"_=x", {{"_", "x"}}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // Stops the test here, since *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Parse, RejectedFormsNameTheLine) {
  struct Case {
    // A std::string, because one case holds a NUL byte that would end a C string.
    std::string text;
    std::string error;
  } cases[] = {
      {"1A=x", "line 1: expected a variable name"},
      {"A B=x", "line 1: expected '=' after the variable name"},
      {"A:x", "line 1: expected '=' after the variable name"},
      {"A", "line 1: expected '=' after the variable name"},
      {"ok=1\n-A=x", "line 2: expected a variable name"},
      {"A='open", "line 1: single quote not closed"},
      {"A=\"open", "line 1: double quote not closed"},
      {"A=\"ends with backslash\\", "line 1: double quote not closed"},
      {"A=\"multi\nline\"", "line 1: double quote not closed"},
      {"A='x' y", "line 1: text after closing quote"},
      {"A=\"x\"y", "line 1: text after closing quote"},
      {"A=\"\\q\"", "line 1: unknown escape in double quotes"},
      {std::string("A=x\0y", 5), "line 1: NUL byte"},
      {"export", "line 1: expected '=' after the variable name"},
      {"export =1", "line 1: expected a variable name"},
      {std::string(300, 'K') + "=1", "line 1: variable name too long"},
      {std::string(kMaxFileSize + 1, '#'), "file larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // Cut to 40 characters because one text is over a megabyte.
    ASSERT_FALSE(got.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(got.error().message, c.error) << c.text.substr(0, 40);
  }
}

TEST(Load, ExistingVariablesWinAndTheLastEntryOfAKeyCounts) {
  common::testing::TempDir dir;
  common::testing::WriteFile(dir / ".env", "DOTENV_T_KEEP=file\nDOTENV_T_NEW=first\nDOTENV_T_NEW=second\n");
  // The third argument 1 overwrites, so the test holds whatever the process started with.
  setenv("DOTENV_T_KEEP", "process", 1);
  unsetenv("DOTENV_T_NEW");
  ASSERT_TRUE(Load(dir / ".env").has_value());
  EXPECT_STREQ(std::getenv("DOTENV_T_KEEP"), "process");
  EXPECT_STREQ(std::getenv("DOTENV_T_NEW"), "second");
  unsetenv("DOTENV_T_KEEP");
  unsetenv("DOTENV_T_NEW");
}

// The first line is valid by itself; its variable must stay unset because the second line fails to
// parse.
TEST(Load, ABadFileSetsNothing) {
  common::testing::TempDir dir;
  common::testing::WriteFile(dir / ".env", "DOTENV_T_A=1\nDOTENV_T_B='open\n");
  unsetenv("DOTENV_T_A");
  auto got = Load(dir / ".env");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, (dir / ".env").string() + ": line 2: single quote not closed");
  EXPECT_EQ(std::getenv("DOTENV_T_A"), nullptr);
}

TEST(Load, MissingFileOrDirectoryFails) {
  common::testing::TempDir dir;
  auto missing = Load(dir / ".env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + (dir / ".env").string() + ": No such file or directory");
  // Opening a directory for reading succeeds on Linux; the error comes from read, hence the other
  // prefix.
  auto directory = Load(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "read " + dir.path().string() + ": Is a directory");
}

TEST(Load, OversizedFileFails) {
  common::testing::TempDir dir;
  // The content is one long comment, so its size is the only reason to refuse it.
  common::testing::WriteFile(dir / ".env", std::string(kMaxFileSize + 10, '#'));
  auto got = Load(dir / ".env");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, (dir / ".env").string() + ": file larger than 1048576 bytes");
}

}  // namespace
}  // namespace common::dotenv
