/*
 * Runs the local password check over a table of policies and passwords, without a device, to pin
 * down each rule's result and the order of the rules.
 */
#include "plugins/secure-client/account.hpp"

#include <gtest/gtest.h>

namespace plugins::secure {
namespace {

TEST(SecurePasswordRules, FirstFailingRuleDecides) {
  sdsc_password_policy mixed{};
  mixed.min_length = 8;
  mixed.mixed_case = 1;
  sdsc_password_policy all = mixed;
  all.one_digit = 1;
  all.special_character = 1;
  sdsc_password_policy none{};
  struct Case {
    const sdsc_password_policy* policy;
    const char* password;
    int result;
  };
  // "abcdefgH1?" gives 4 because the question mark is not among the accepted special characters.
  // The bytes c3 89 are an upper-case letter in UTF-8, but only A to Z count, hence 2.
  const Case cases[] = {
      {&mixed, "abcdefg", 1},      {&mixed, "abcdefgh", 2},         {&mixed, "abcdefgH", 0},
      {&all, "abcdefgH1", 4},      {&all, "abcdefgH1?", 4},         {&all, "abcdefgH1_", 0},
      {&all, "abcdefgHi", 3},      {&mixed, "abcdefg\xc3\x89", 2},  {&none, "", 0},
      {&mixed, "ABCDEFGH", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(sdsc_CheckPasswordRules(c.password, c.policy), c.result) << c.password;
}

}  // namespace
}  // namespace plugins::secure
