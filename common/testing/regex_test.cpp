/*
 * Checks the wrapper's own promises about groups and copies along with the ECMAScript rules that
 * callers lean on.
 */
#include "common/testing/regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace common::testing {
namespace {

TEST(RegexTest, MatchesTheWholeTextOnly) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  // In the back-reference rows the group captures "a" and \1{2} demands two more: "aaab" has them,
  // "aabb" has only one. An empty pattern matches only an empty text.
  const Case cases[] = {
      {"[INFO] 2026-01-02 03:04:05 hello", R"(\[INFO\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d hello)", true},
      {"[INFO] 2026-01-02 03:04:05 hello!", R"(\[INFO\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d hello)", false},
      {"aaab", R"(([a-d])\1{2}b)", true},  // back-references, as ECMAScript has them
      {"aabb", R"(([a-d])\1{2}b)", false},
      {"", "", true},
      {"x", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegexMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(RegexTest, GroupsHoldTheWholeMatchThenEachSubMatch) {
  std::vector<std::string> groups{"stale"};
  ASSERT_TRUE(RegexMatch("t3 seq 000042", R"(t(\d) seq (\d{6})(  t=\d)?)", &groups));
  // The optional third group took no part and gives an empty entry, and "stale" is gone.
  EXPECT_EQ(groups, (std::vector<std::string>{"t3 seq 000042", "3", "000042", ""}));
  std::vector<std::string> untouched{"kept"};
  EXPECT_FALSE(RegexMatch("t3 seq 42", R"(t(\d) seq (\d{6}))", &untouched));
  EXPECT_EQ(untouched, std::vector<std::string>{"kept"});
}

TEST(RegexTest, SearchFindsAPartReplaceRewritesEveryMatch) {
  EXPECT_TRUE(RegexSearch("a\r\n\r\nid,code\n", "\r\n\r\nid,code\n"));
  EXPECT_FALSE(RegexSearch("abc", "^b"));
  // In the format a backslash is an ordinary character and $& is the match, so "[" becomes "\[".
  EXPECT_EQ(RegexReplace("[ERRO] ", R"([\[\]])", R"(\$&)"), R"(\[ERRO\] )");
  // The pattern is a real newline, the format a backslash followed by an n.
  EXPECT_EQ(RegexReplace("a\nb\n", "\n", "\\n"), "a\\nb\\n");
  EXPECT_EQ(RegexReplace("x 2026-01-02 03:04:05 y", R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", "<stamp>"),
            "x <stamp> y");
}

TEST(RegexTest, ACopySharesThePatternABadPatternThrows) {
  Regex a(std::string("b+"));
  Regex b = a;
  EXPECT_TRUE(RegexMatch("bbb", b));
  EXPECT_THROW(Regex("(unclosed"), std::runtime_error);  // std::regex_error is one
}

}  // namespace
}  // namespace common::testing
