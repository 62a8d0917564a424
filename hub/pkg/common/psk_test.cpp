#include "hub/pkg/common/psk.hpp"

#include <gtest/gtest.h>

#include <set>

namespace hub::common {
namespace {

TEST(CreatePSKTest, IsSixtyFourLowerCaseHexDigits) {
  const std::string psk = CreatePSK();
  ASSERT_EQ(psk.size(), 64u);
  EXPECT_EQ(psk.find_first_not_of("0123456789abcdef"), std::string::npos) << psk;
}

TEST(CreatePSKTest, UsesEveryDigitAndNeverRepeats) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 64; ++i) {
    const std::string psk = CreatePSK();
    seen.insert(psk);
    digits.insert(psk.begin(), psk.end());
  }
  EXPECT_EQ(seen.size(), 64u);
  // 4096 random digits miss one of the sixteen with negligible probability;
  // a fault in the nibble split (e.g. only high halves) would not.
  EXPECT_EQ(digits.size(), 16u);
}

}  // namespace
}  // namespace hub::common
