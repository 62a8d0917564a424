/*
 * Runs the base64 decoder over two tables: texts that must decode to given bytes, and texts that
 * must fail with an exact message and offset.
 */
#include "hub/pkg/common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::common {
namespace {

std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(DecodeBase64StdTest, DecodesStandardAlphabetWithPadding) {
  // The rows cover all three group endings, line ends between symbols and even between the two "="
  // signs, the last two symbols of the alphabet, and zero bytes.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zm\n9vYg=\n=", "foob"},
      {"+/8=", "\xfb\xff"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    auto out = DecodeBase64Std(c.in);
    // Stops the test on failure, because reading the value of a failed result is undefined.
    ASSERT_TRUE(out.has_value()) << c.in << ": " << out.error();
    EXPECT_EQ(AsText(*out), c.out) << c.in;
  }
}

TEST(DecodeBase64StdTest, NamesTheFirstIllegalByte) {
  // A wrong character is reported at its own position, but text that ends too early at the start
  // of its last group: "Zg=" gives 0, not 3.
  const struct {
    std::string in;
    std::size_t at;
  } cases[] = {
      {"Zm9v!", 4},                   // outside the alphabet
      {"Zm9-", 3},                    // URL alphabet is not standard
      {"Zm 9v", 2},                   // blanks are not skipped
      {"Zg", 0},                      // missing padding
      {"Zg=", 0},                     // half the padding
      {"Z===", 1},                    // one symbol cannot carry a byte
      {"====", 0},  {"Zg==Zg==", 4},  // data after padding
      {"Zm9=v", 4}, {"Zm9vY", 4},
  };
  for (const auto& c : cases) {
    auto out = DecodeBase64Std(c.in);
    ASSERT_FALSE(out.has_value()) << c.in;
    EXPECT_EQ(out.error(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
  }
}

}  // namespace
}  // namespace hub::common
