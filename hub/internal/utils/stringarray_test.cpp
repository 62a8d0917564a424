/*
 * Checks both directions of StringArray's column text, and where they do not mirror each other.
 * Value and Scan are first tested apart on tables, then chained. The last two tests cover a null
 * value and a refused one.
 */
#include "hub/internal/utils/stringarray.hpp"

#include <gtest/gtest.h>

namespace hub::utils {
namespace {

using Items = std::vector<std::string>;

TEST(StringArrayTest, ValueJoinsWithCommas) {
  const struct {
    Items items;
    std::string text;
  } cases[] = {
      {{}, ""}, {{"a"}, "a"}, {{"a", "b"}, "a,b"}, {{"", ""}, ","}, {{"x y", "", "z"}, "x y,,z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringArray{c.items}.Value(), c.text);
  }
}

TEST(StringArrayTest, ScanSplitsTextAtEveryComma) {
  const struct {
    std::string text;
    Items items;
  } cases[] = {
      {"a,b", {"a", "b"}}, {"", {""}},        {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},     {"a,", {"a", ""}}, {" a , b ", {" a ", " b "}},
  };
  for (const auto& c : cases) {
    // Starts with an element in place, so the comparison also shows that Scan replaces the list
    // and does not append to it.
    StringArray array{{"stale"}};
    ASSERT_TRUE(array.Scan(c.text).has_value()) << c.text;
    EXPECT_EQ(array.items, c.items) << c.text;
  }
}

TEST(StringArrayTest, RoundTrips) {
  const StringArray two{{"a", "b"}};
  StringArray read;
  ASSERT_TRUE(read.Scan(two.Value()).has_value());
  EXPECT_EQ(read, two);

  // An empty list is stored as "" and comes back as one empty element.
  ASSERT_TRUE(read.Scan(StringArray{}.Value()).has_value());
  EXPECT_EQ(read.items, Items{""});
}

TEST(StringArrayTest, ScanOfNullGivesNoElements) {
  StringArray array{{"a", "b"}};
  ASSERT_TRUE(array.Scan(DBValue{}).has_value());
  EXPECT_TRUE(array.items.empty());
}

TEST(StringArrayTest, ScanRefusesBytesAndKeepsTheList) {
  StringArray array{{"kept"}};
  // Raw bytes are refused even though they spell "a,b", and `items` must come through untouched.
  auto result = array.Scan(std::vector<std::uint8_t>{'a', ',', 'b'});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid type for StringArray");
  EXPECT_EQ(array.items, Items{"kept"});
}

}  // namespace
}  // namespace hub::utils
