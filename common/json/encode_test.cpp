/*
 * Runs tables of inputs and exact expected texts through the encoder, the number formatter, the
 * generic decoder and the depth check. Number cases sit on both sides of the switch to exponents
 * and at the limits of double and float precision. Text cases are encoded twice, as a value and
 * directly, so that the two entry points cannot drift apart.
 */
#include "common/json/encode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace common::json {
namespace {

TEST(EncodeTest, TextsAndStructure) {
  struct Case {
    nlohmann::json in;
    std::string want;
  };
  // Plain literals become JSON strings and are not parsed. The first case goes in as b, a and
  // comes out as a, b because nlohmann::json sorts its keys.
  const Case cases[] = {
      {nlohmann::json::parse(R"({"b":[1,true,null],"a":"x"})"), R"({"a":"x","b":[1,true,null]})"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\x01", R"("tab\tnl\ncr\r\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json::array(), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want) << c.in.dump();
    if (!c.in.is_string()) continue;
    // The bracket already in the string shows that EncodeTextTo appends and leaves earlier content
    // alone.
    std::string text = "[";
    EncodeTextTo(text, c.in.get<std::string>());
    EXPECT_EQ(text, "[" + c.want) << c.in.dump();
  }
}

TEST(EncodeTest, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // 1e20 is still written in full and 1e21 is not; 0.000001 is fixed and 1e-7 is not. The last
  // literal is 2^53 + 1, which no double can hold, so it is already 9007199254740992 before
  // formatting.
  const Case cases[] = {{1.0, "1"},
                        {-2.5, "-2.5"},
                        {0, "0"},
                        {1e20, "100000000000000000000"},
                        {1e21, "1e+21"},
                        {1e-7, "1e-7"},
                        {0.000001, "0.000001"},
                        {123.456, "123.456"},
                        {9007199254740993.0, "9007199254740992"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
}

TEST(EncodeTest, FloatsInTheirOwnShortestForm) {
  struct Case {
    float in;
    const char* want;
  };
  // 16777217 is 2^24 + 1 and rounds to 16777216 as a float. The smallest normal float needs only
  // eight digits to read back, hence 1.1754944e-38.
  const Case cases[] = {{0.1f, "0.1"},
                        {1.0f, "1"},
                        {-3.25f, "-3.25"},
                        {16777217.0f, "16777216"},
                        {3.4028235e38f, "3.4028235e+38"},
                        {1e21f, "1e+21"},
                        {1e-7f, "1e-7"},
                        {0.000001f, "0.000001"},
                        {1.17549435e-38f, "1.1754944e-38"},
                        {0.0f, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
  // The double of 0.1f is not what a float reader wrote.
  EXPECT_EQ(FormatNumber(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(DecodeGenericTest, NumbersBecomeDoubles) {
  auto v = DecodeGeneric(R"({"big":9007199254740993,"n":1,"f":1.0})");
  ASSERT_TRUE(v.is_object());
  // The text says 1, an integer, but the decoded value must hold a double; Encode then prints it
  // as 1 again.
  EXPECT_TRUE(v["n"].is_number_float());
  EXPECT_EQ(Encode(v), R"({"big":9007199254740992,"f":1,"n":1})");
  EXPECT_TRUE(DecodeGeneric("{not json").is_discarded());
}

TEST(DepthWithinTest, CountsOnlyBracketsOutsideTexts) {
  struct Case {
    std::string text;
    std::size_t limit;
    // Limit 0 admits only values without brackets. In the case with "\\" the escaped backslash is
    // followed by a real closing quote, so the brackets after it count and reach depth 3.
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[[1]]", 2, true},
      {"[[[1]]]", 2, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      // Siblings do not add up: closed levels are given back.
      {"[[],[],[]]", 2, true},
      // Brackets inside texts, escaped quotes included, are no nesting.
      {R"(["[[[[", "\"[[[[", "{{{{"])", 1, true},
      {R"(["\\", [[1]]])", 2, false},
      // A stray closing bracket does not lend depth to what follows.
      {"]]][[[", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DepthWithin(c.text, c.limit), c.within) << c.text << " " << c.limit;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The check gives up at the 513th bracket, long before the end of the text.
  EXPECT_FALSE(DepthWithin(deep, 512));
}

}  // namespace
}  // namespace common::json
