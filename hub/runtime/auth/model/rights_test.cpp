#include "hub/runtime/auth/model/rights.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::auth::model {
namespace {

Permission P(std::map<std::string, std::string> urls) {
  Permission p;
  p.URLsBody = std::move(urls);
  return p;
}

const Permission kAllRW = P({{"*", "rw"}});
const Permission kAllRO = P({{"*", "ro"}});
const Permission kAccounts = P({{"/users", "rw"},
                                {"/roles", "rw"},
                                {"/permissions", "ro"},
                                {"/sessions", "ro"},
                                {"/auth-lock", "ro"},
                                {"/password-policy", "ro"}});

TEST(RightsTest, WhatAHolderCovers) {
  struct Case {
    std::string name;
    std::vector<Permission> held, wanted;
    bool covered;
  };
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
  };
  for (const auto& c : cases) EXPECT_EQ(Covers(c.held, c.wanted), c.covered) << c.name;
}

TEST(RightsTest, EverythingIsWriteOnEveryPath) {
  EXPECT_TRUE(GrantsEverything({kAllRW}));
  EXPECT_TRUE(GrantsEverything({kAllRO, kAllRW}));
  EXPECT_FALSE(GrantsEverything({kAllRO}));
  EXPECT_FALSE(GrantsEverything({kAllRO, kAccounts}));
  EXPECT_FALSE(GrantsEverything({}));
}

}  // namespace
}  // namespace hub::auth::model
