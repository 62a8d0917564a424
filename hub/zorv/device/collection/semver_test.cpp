/*
 * Pins down which constraint texts parse, which versions they accept, and that a version needs
 * exactly three parts. The accepted constraints run through Parse, ParseVersion and Check together
 * from one table.
 */
#include "hub/zorv/device/collection/semver.hpp"

#include <gtest/gtest.h>

namespace hub::device::collection {
namespace {

TEST(Constraint, TableOfConstraintsAndVersions) {
  struct Case {
    std::string constraint;
    std::string version;
    bool satisfied;
  };
  // Many rows come in pairs on either side of a bound, such as 4.99.99 and 5.0.0 for "< 5.0.0", so
  // a wrong inclusive flag shows up.
  const std::vector<Case> cases = {
      {">= 0.0.0", "0.0.0", true},
      {">= 0.0.0", "9.9.9", true},
      {"< 5.0.0", "4.99.99", true},
      {"< 5.0.0", "5.0.0", false},
      {">= 5.0.0", "5.0.0", true},
      {">5.0.0", "5.0.0", false},
      {">5", "5.0.1", true},
      {"<=1.2", "1.2.0", true},
      {"<=1.2", "1.2.1", false},
      {"=1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"1.2", "1.2.9", true},
      {"1.2.x", "1.3.0", false},
      {"!=1.2.3", "1.2.3", false},
      {"!=1.2.3", "1.2.4", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      {"^1.2.3", "1.9.9", true},
      {"^1.2.3", "2.0.0", false},
      {"^1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.4", false},
      {"*", "7.1.2", true},
      {">= 1.0, < 2.0", "1.5.0", true},
      {">= 1.0, < 2.0", "2.0.0", false},
      {">= 1.0 < 2.0", "0.9.0", false},
      {"< 1.0 || >= 3.0", "3.1.0", true},
      {"< 1.0 || >= 3.0", "2.0.0", false},
  };
  for (const auto& c : cases) {
    auto constraint = Constraint::Parse(c.constraint);
    // Must be an ASSERT, since the constraint is dereferenced below; error() is evaluated just
    // when the assertion fails.
    ASSERT_TRUE(constraint) << c.constraint << ": " << constraint.error();
    auto version = ParseVersion(c.version);
    ASSERT_TRUE(version) << c.version;
    EXPECT_EQ(constraint->Check(*version), c.satisfied) << c.constraint << " with " << c.version;
  }
}

TEST(Constraint, TextsThatDoNotParse) {
  for (std::string text : {"", "not a constraint", ">= 1.a", "1.2.3.4", "|| 1.0", ">= 1.0-beta", "x.1"}) {
    EXPECT_FALSE(Constraint::Parse(text)) << text;
  }
}

TEST(ParseVersion, ExactlyThreeParts) {
  EXPECT_EQ(ParseVersion("1.2.3").value(), (Version{1, 2, 3}));
  EXPECT_FALSE(ParseVersion("1.2"));
  EXPECT_FALSE(ParseVersion("v1.2.3"));
  EXPECT_EQ(ParseVersion("1.2").error(), "invalid semantic version: 1.2");
}

}  // namespace
}  // namespace hub::device::collection
