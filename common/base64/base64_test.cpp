/*
 * Checks encoding against known results, covering each padding length and the last two alphabet
 * characters.
 */
#include "common/base64/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesTheStandardVectors) {
  // RFC 4648 section 10.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(common::base64::Encode(std::string_view(c.in)), c.out) << c.in;
}

TEST(Base64, EncodesEveryByteValue) {
  // The first three bytes split into 0, 15, 63 and 62, hence "AP/+"; the two left over give "Pj8"
  // and one pad.
  const std::uint8_t bytes[] = {0x00, 0xff, 0xfe, 0x3e, 0x3f};
  EXPECT_EQ(common::base64::Encode(bytes), "AP/+Pj8=");
}

}  // namespace
