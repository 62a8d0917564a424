/*
 * Pins the exact results of the URL helpers with literal inputs and expected outputs, from escape
 * decoding to path joining. Each helper is called directly and the tests share no state, so they
 * can run in any order.
 */
#include "common/http/url.hpp"

#include <gtest/gtest.h>

namespace common::http {
namespace {

TEST(PercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
  struct Case {
    std::string_view in;
    bool plus;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2F%2f", false, "//"},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"ab%", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // Printing the input tells which table row failed, as all rows share this one assertion.
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.want) << c.in;
  }
}

TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~-._"), "a+b%26c%3Dd%2F%C3%A9~-._");
  // Blanks come back only with plusAsSpace set: the escaped form is "x+y%2Bz%25", in which the
  // real plus is already %2B.
  EXPECT_EQ(PercentDecode(QueryEscape("x y+z%"), true), "x y+z%");
}

TEST(ParseQuery, KeepsOrderRepeatsAndEmptyValues) {
  QueryValues want = {{"a", "1"}, {"b", ""}, {"a", "2"}, {"c d", "e&f"}, {"flag", ""}};
  EXPECT_EQ(ParseQuery("a=1&b=&a=2&c+d=e%26f&flag"), want);
}

TEST(ParseQuery, DropsMalformedPairs) {
  QueryValues want = {{"ok", "1"}, {"last", "y"}};
  // The pair with ';' is dropped whole, so neither semi nor x appears, and the empty stretch
  // between the two '&' adds no pair.
  EXPECT_EQ(ParseQuery("ok=1&bad=%zz&semi=1;x=2&&last=y"), want);
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(CleanPath, Normalises) {
  struct Case {
    std::string_view in, want;
  };
  // "a/../../b" has no root to stop at, so the second ".." stays in front.
  const Case cases[] = {
      {"/", "/"},
      {"", "."},
      {"//a//b/", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"/a/b/..", "/a"},
      {"/_/ping", "/_/ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPaths, JoinsUnderTheBaseAndKeepsATrailingSlash) {
  struct Case {
    std::string_view base, relative, want;
  };
  const Case cases[] = {
      {"/a", "b/", "/a/b/"},
      {"/a", "", "/a"},
      {"/", "_/ping", "/_/ping"},
      {"/dm-api/v1/devices", "", "/dm-api/v1/devices"},
      {"/dm-api/v1/devices", "/:deviceId", "/dm-api/v1/devices/:deviceId"},
      {"/dps-api/v1/devices/", "enroll", "/dps-api/v1/devices/enroll"},
      {"/", "/", "/"},
      {"/a/", "../b", "/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JoinPaths(c.base, c.relative), c.want) << c.base << " + " << c.relative;
}

}  // namespace
}  // namespace common::http
