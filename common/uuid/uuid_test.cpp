/*
 * Checks that Parse maps each accepted spelling to the same bytes and refuses near misses, and
 * that NewRandom yields canonical, distinct ids.
 */
#include "common/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace common::uuid {
namespace {

constexpr const char* kX = "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b";

TEST(ParseUUIDTest, AcceptsTheUsualFormsInEitherCaseAndNothingElse) {
  auto canonical = Parse(kX);
  ASSERT_TRUE(canonical);
  EXPECT_EQ((*canonical)[0], 0x0b);
  EXPECT_EQ((*canonical)[15], 0x4b);
  for (const char* same :
       {"0B7C4F0E-5D3A-4C1E-9F2A-6B8D1E2F3A4B", "0b7c4f0e5d3a4c1e9f2a6b8d1e2f3a4b",
        "{0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b}", "urn:uuid:0b7c4f0e-5d3a-4C1E-9f2a-6b8d1e2f3a4b"}) {
    EXPECT_EQ(Parse(same), canonical) << same;
    EXPECT_EQ(Canonical(same), std::string(kX)) << same;
  }
  // Each entry breaks one rule, such as a wrong length, a wrong separator, a non-hex digit or a
  // leading space. The last braced and urn entries hold 32 bare digits, which are accepted only
  // without a wrapper.
  for (const char* bad :
       {"", "dev1", "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4", "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4bb",
        "0b7c4f0e+5d3a-4c1e-9f2a-6b8d1e2f3a4b", "0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4g",
        "0b7c4f0e5d3a4c1e9f2a6b8d1e2f3a4-", "(0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b)",
        "urn:uuix:0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b", "{0b7c4f0e5d3a4c1e9f2a6b8d1e2f3a4b}",
        "urn:uuid:0b7c4f0e5d3a4c1e9f2a6b8d1e2f3a4b", " 0b7c4f0e-5d3a-4c1e-9f2a-6b8d1e2f3a4b"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
    EXPECT_FALSE(Canonical(bad)) << bad;
  }
}

TEST(NewRandomTest, CanonicalVersionFourAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewRandom();
    // Canonical returns its input unchanged only for valid lower-case hyphenated text, so this
    // checks the whole format.
    ASSERT_EQ(Canonical(id), id);
    // Index 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace common::uuid
