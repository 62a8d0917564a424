/*
 * Checks the comparison of permission sets with tables of cases. Each table row runs through
 * Covers or PatternMatches and is compared with the expected answer, so a new rule is tested by
 * adding a row. Covers relies on PatternMatches for its paths, so when both tables fail, start
 * with the pattern table.
 */
#include "hub/runtime/auth/model/rights.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::auth::model {
namespace {

// Fills only URLsBody, the one member Covers reads; id, name and the stored text stay empty.
Permission P(std::map<std::string, std::string> urls) {
  Permission p;
  p.URLsBody = std::move(urls);
  return p;
}

const Permission kAllRW = P({{"*", "rw"}});
const Permission kAllRO = P({{"*", "ro"}});
// Mixes writable and read-only paths, so one holder can show both a refusal because of the path
// and a refusal because of the access.
const Permission kAccounts = P({{"/users", "rw"},
                                {"/roles", "rw"},
                                {"/permissions", "ro"},
                                {"/sessions", "ro"},
                                {"/auth-lock", "ro"},
                                {"/password-policy", "ro"}});

// Each row asks whether held lets through all that wanted does. A wanted permission without
// entries asks for nothing and is covered even by an empty held list. Separate wanted entries may
// be covered by different held permissions, but each must be covered by one held entry alone.
TEST(RightsTest, WhatAHolderCovers) {
  struct Case {
    std::string name;
    std::vector<Permission> held, wanted;
    bool covered;
  };
  // Held "/users" covers wanted "/users/7", as the path begins with it and a '/' follows. Held
  // "/users/" does not cover "/users", which is shorter than the pattern. A wanted "" is read as
  // "/", which "/users" does not match, while a held "" also reads as "/" and so covers "*". The
  // access "admin" is not "ro", so a read-only holder is refused; the held access "all" is unknown
  // and covers nothing.
  const Case cases[] = {
      {"everything covers everything", {kAllRW}, {kAllRW, kAllRO, kAccounts}, true},
      {"nothing wanted", {}, {}, true},
      {"an empty permission", {}, {P({})}, true},
      {"nothing held", {}, {kAllRO}, false},
      {"the account example is not everything", {kAccounts}, {kAllRW}, false},
      {"nor reading everything", {kAccounts}, {kAllRO}, false},
      {"it covers itself", {kAccounts}, {kAccounts}, true},
      {"read-only everywhere is not write", {kAllRO}, {P({{"/users", "rw"}})}, false},
      {"read-only everywhere reads a part", {kAllRO}, {P({{"/devices", "ro"}})}, true},
      {"a longer path within a held one", {kAccounts}, {P({{"/users/7", "rw"}})}, true},
      {"a shorter path than the held one", {P({{"/users/7", "rw"}})}, {P({{"/users", "rw"}})}, false},
      {"reading where writing is held", {kAccounts}, {P({{"/roles", "ro"}})}, true},
      {"writing where reading is held", {kAccounts}, {P({{"/sessions", "rw"}})}, false},
      {"a pattern that matches every path", {kAccounts}, {P({{"", "ro"}})}, false},
      {"held, it matches every path", {P({{"", "rw"}})}, {kAllRW}, true},
      {"an unknown access is wanted as write", {kAllRO}, {P({{"/x", "admin"}})}, false},
      {"an unknown access held covers nothing", {P({{"*", "all"}})}, {P({{"/x", "ro"}})}, false},
      {"two holders, each its part", {kAccounts, P({{"/devices", "rw"}})},
       {P({{"/devices", "rw"}, {"/users", "ro"}})}, true},
      {"one entry of several missing", {kAccounts}, {P({{"/users", "rw"}, {"/devices", "ro"}})}, false},
      {"a path that only contains a held one", {kAccounts}, {P({{"/dm-api/v1/secrets/users", "rw"}})}, false},
      {"a path that only begins with a held name", {kAccounts}, {P({{"/usersx", "rw"}})}, false},
      {"a held pattern without its slash", {P({{"users", "rw"}})}, {P({{"/users/7", "rw"}})}, true},
      {"a wanted pattern without its slash", {kAccounts}, {P({{"users/7", "rw"}})}, true},
      {"a held trailing slash leaves out the bare path", {P({{"/users/", "rw"}})}, {P({{"/users", "rw"}})},
       false},
      {"a wanted trailing slash within the bare path", {kAccounts}, {P({{"/users/", "rw"}})}, true},
      {"everything is not a path", {P({{"/users", "rw"}})}, {P({{"*", "rw"}})}, false},
  };
  // Prints the row's name on failure, as the compared booleans alone would not tell which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(Covers(c.held, c.wanted), c.covered) << c.name;
}

// Matching is by text from the start of the path and must end at a segment boundary. For "/users"
// against "/usersx" the prefix fits, but the next character is 'x' and not '/', so it fails;
// against "/users/7" the next character is '/'.
TEST(RightsTest, APatternMatchesALeadingRunOfSegments) {
  struct Case {
    std::string_view pattern, path;
    bool matches;
  };
  // The rows also fix that a pattern without a leading slash is anchored at the root, so "users"
  // does not match "/x/users", that "" acts like "/", and that case matters: "/Users" is not
  // "/users".
  const Case cases[] = {
      {"/users", "/users", true},
      {"/users", "/users/", true},
      {"/users", "/users/7", true},
      {"/users", "/users/me/password", true},
      {"/users", "/usersx", false},
      {"/users", "/dm-api/v1/secrets/users", false},
      {"/users", "/sessions/users", false},
      {"/users", "/user", false},
      {"/users", "/", false},
      {"users", "/users/7", true},
      {"users", "/x/users", false},
      {"/users/", "/users", false},
      {"/users/", "/users/7", true},
      {"/dm-api/v1/devices", "/dm-api/v1/devices/3/state", true},
      {"/dm-api/v1/devices", "/dm-api/v1/devicesx", false},
      {"*", "/anything/at/all", true},
      {"/", "/anything", true},
      {"", "/anything", true},
      {"/Users", "/users", false},
  };
  // Pattern and path together identify the failing row, so these cases carry no name.
  for (const auto& c : cases) EXPECT_EQ(PatternMatches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

// Only a single entry that reaches every path with "rw" is enough, wherever it stands in the list.
TEST(RightsTest, EverythingIsWriteOnEveryPath) {
  EXPECT_TRUE(GrantsEverything({kAllRW}));
  EXPECT_TRUE(GrantsEverything({kAllRO, kAllRW}));
  EXPECT_FALSE(GrantsEverything({kAllRO}));
  // Reading everywhere plus writing on some paths does not add up: "*" fails on its access and
  // "/users" on its path.
  EXPECT_FALSE(GrantsEverything({kAllRO, kAccounts}));
  // With nothing held, no entry can cover the wanted "*", so the answer is no.
  EXPECT_FALSE(GrantsEverything({}));
}

}  // namespace
}  // namespace hub::auth::model
