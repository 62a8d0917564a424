#include "hub/pkg/common/version.hpp"

#include <gtest/gtest.h>

namespace hub::common {
namespace {

TEST(VersionPaddingTest, BringsVersionsToThreeParts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"v1.2.3", "V1.2.3"},
      {"1.2", "1.2.0"},
      {"V1.2 build 1234", "V1.2.0"},
      {"3", "3.0.0"},
      {"1.2.3.4", "1.2.3"},
      {"2.1a", "2.1A.0"},
      {"V", "V.0.0"},
      {"v", "V.0.0"},
      {"1..2", "1..2"},
      {"1.2.", "1.2."},
      {" 1.2", ".0.0"},
      {"vv1", "VV1.0.0"},
      {"1.0.0-rc1 (x)", "1.0.0-RC1"},
      {"1.2\t3", "1.2\t3.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionPadding(c.in), c.out) << "input: \"" << c.in << "\"";
  }
}

}  // namespace
}  // namespace hub::common
