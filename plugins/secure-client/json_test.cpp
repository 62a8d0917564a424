/*
 * Exercises the JSON readers and writers through their public functions, checking both the result
 * code and what is left in the output. The reader tests feed literal texts and cover conversions,
 * missing values, bad indexes and fields that are too small. The writer tests apply calls in
 * sequence to one zeroed buffer and compare the final text exactly, so member order and number
 * format are part of the contract. The last tests cover full buffers, invalid UTF-8 and extreme
 * nesting.
 */
#include "plugins/secure-client/json.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace plugins::secure {
namespace {

TEST(SecureJson, IntegersAreCutTowardZero) {
  struct Case {
    const char* text;
    int result;
    std::int32_t value;
  };
  // Covers cutting in both directions, a number in quotes, an absent member, unparsable text, a
  // leading byte-order mark, and a value far beyond the 32-bit range that must saturate.
  const Case cases[] = {
      {R"({"data":{"n":2.9}})", 1, 2},   {R"({"data":{"n":-2.9}})", 1, -2},
      {R"({"data":{"n":7}})", 1, 7},     {R"({"data":{"n":"7"}})", -1, 0},
      {R"({"data":{}})", -1, 0},         {R"(not json)", -1, 0},
      {"\xEF\xBB\xBF{\"data\":{\"n\":5}}", 1, 5},
      {R"({"data":{"n":1e300}})", 1, 2147483647},
  };
  for (const auto& c : cases) {
    // Reset on every round, so the expected 0 in the failing cases shows that the output was not
    // written.
    std::int32_t value = 0;
    EXPECT_EQ(sdsc_JsonGetInt(c.text, "data.n", &value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  EXPECT_EQ(sdsc_JsonGetInt(nullptr, "data.n", nullptr), -2);
}

TEST(SecureJson, StringsStayInsideTheirField) {
  // Room for five characters and the terminator: "12345" just fits and "123456" is one too long.
  char out[6];
  EXPECT_EQ(sdsc_JsonGetString(R"({"a":{"b":"12345"}})", "a.b", sizeof out, out), 1);
  EXPECT_STREQ(out, "12345");
  EXPECT_EQ(sdsc_JsonGetString(R"({"a":{"b":"123456"}})", "a.b", sizeof out, out), -4);
  EXPECT_STREQ(out, "");
  // Old content is planted so that the empty result proves the reader clears the field even when
  // the path is missing.
  std::strcpy(out, "old");
  EXPECT_EQ(sdsc_JsonGetString(R"({"a":{}})", "a.b", sizeof out, out), -1);
  EXPECT_STREQ(out, "");
}

TEST(SecureJson, ArraysAndRootArrays) {
  const char* text = R"({"d":{"v":["x","y"],"n":[1.5],"o":[{"k":"s","i":3,"b":true}]}})";
  std::int32_t count = 0;
  EXPECT_EQ(sdsc_JsonGetArrayCount(text, "d.v", &count), 1);
  EXPECT_EQ(count, 2);
  char out[8];
  EXPECT_EQ(sdsc_JsonGetArrayString(text, "d.v", 1, sizeof out, out), 1);
  EXPECT_STREQ(out, "y");
  // An index past the end counts as a missing value, while the negative one below is rejected as a
  // bad argument.
  EXPECT_EQ(sdsc_JsonGetArrayString(text, "d.v", 2, sizeof out, out), -1);
  EXPECT_EQ(sdsc_JsonGetArrayString(text, "d.v", -1, sizeof out, out), -2);
  double number = 0;
  EXPECT_EQ(sdsc_JsonGetArrayNumber(text, "d.n", 0, &number), 1);
  EXPECT_EQ(number, 1.5);
  std::int32_t i = 0;
  std::uint8_t b = 0;
  EXPECT_EQ(sdsc_JsonGetArrayItemString(text, "d.o", "k", 0, sizeof out, out), 1);
  EXPECT_STREQ(out, "s");
  EXPECT_EQ(sdsc_JsonGetArrayItemInt(text, "d.o", "i", 0, &i), 1);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(sdsc_JsonGetArrayItemBool(text, "d.o", "b", 0, &b), 1);
  EXPECT_EQ(b, 1);

  const char* root = R"([{"name":{"a":1},"s":"t","n":4,"f":false}])";
  EXPECT_EQ(sdsc_JsonRootArrayCount(root, &count), 1);
  EXPECT_EQ(count, 1);
  // The root of `text` is an object, so it has no root elements to count.
  EXPECT_EQ(sdsc_JsonRootArrayCount(text, &count), -1);
  std::size_t length = 0;
  char big[32];
  EXPECT_EQ(sdsc_JsonRootArrayGetText(root, 0, "name", &length, sizeof big, big), 1);
  EXPECT_STREQ(big, R"({"a":1})");
  EXPECT_EQ(sdsc_JsonRootArrayGetString(root, 0, "s", &length, sizeof big, big), 1);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(sdsc_JsonRootArrayGetInt(root, 0, "n", &i), 1);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(sdsc_JsonRootArrayGetBool(root, 0, "f", &b), 1);
  EXPECT_EQ(b, 0);
}

TEST(SecureJson, GetTextReportsTheLengthEvenWhenItDoesNotFit) {
  std::size_t length = 0;
  char out[4];
  EXPECT_EQ(sdsc_JsonGetText(R"({"a":{"b":[1,2]}})", "a", &length, sizeof out, out), -4);
  // The full 11 characters are reported although the field holds only 4 bytes.
  EXPECT_EQ(length, std::strlen(R"({"b":[1,2]})"));
}

TEST(SecureJson, WritersKeepOrderAndFormat) {
  // The zeroed buffer reads as empty text, from which the first write starts a new object.
  char buffer[256] = {};
  // Checks two things at once: the dot stays part of the key, and the value is cut to three bytes.
  EXPECT_EQ(sdsc_JsonSetString(buffer, sizeof buffer, "z.name", 3, "abcdef"), 1);
  EXPECT_EQ(sdsc_JsonDotSetString(buffer, sizeof buffer, "a.b", "http://x/y"), 1);
  EXPECT_EQ(sdsc_JsonSetNumber(buffer, sizeof buffer, "n", 5), 1);
  EXPECT_EQ(sdsc_JsonSetNumber(buffer, sizeof buffer, "f", 0.1), 1);
  EXPECT_EQ(sdsc_JsonSetBool(buffer, sizeof buffer, "t", 7), 1);
  EXPECT_EQ(sdsc_JsonSetNumber(buffer, sizeof buffer, "n", 6), 1);  // replaced in place
  // Members appear in the order they were first set; "n" keeps its place after being set again,
  // and 0.1 shows all 17 digits.
  EXPECT_STREQ(buffer, R"({"z.name":"abc","a":{"b":"http://x/y"},"n":6,"f":0.10000000000000001,"t":true})");
}

TEST(SecureJson, ArrayWritersAndObjects) {
  char buffer[256] = {};
  // The empty second text does not parse, so it must be dropped from the list rather than stored
  // as an empty element.
  const char* objects[] = {R"({"ip":"10.0.0.1"})", ""};
  EXPECT_EQ(sdsc_JsonDotSetObjectArray(buffer, sizeof buffer, "data.list", 2, objects), 1);
  const char* texts[] = {"a", "b"};
  EXPECT_EQ(sdsc_JsonSetStringArray(buffer, sizeof buffer, "s", 2, texts), 1);
  // Unparsable text still succeeds and stores an empty object.
  EXPECT_EQ(sdsc_JsonSetObject(buffer, sizeof buffer, "o", "not json"), 1);
  EXPECT_STREQ(buffer, R"({"data":{"list":[{"ip":"10.0.0.1"}]},"s":["a","b"],"o":{}})");
}

TEST(SecureJson, AWriteThatDoesNotFitLeavesTheBuffer) {
  char buffer[16] = {};
  EXPECT_EQ(sdsc_JsonSetString(buffer, sizeof buffer, "a", 32, "b"), 1);
  // The combined text would take 29 characters, more than the 16 bytes available, so the earlier
  // 9-character object must survive unchanged.
  EXPECT_EQ(sdsc_JsonSetString(buffer, sizeof buffer, "long", 32, "value here"), -4);
  EXPECT_STREQ(buffer, R"({"a":"b"})");
}

TEST(SecureJson, InvalidUtf8IsReplacedOnOutput) {
  char buffer[64] = {};
  // Each of the two invalid bytes becomes its own U+FFFD, written as EF BF BD, and the valid
  // letters around them stay.
  EXPECT_EQ(sdsc_JsonSetString(buffer, sizeof buffer, "a", 32, "x\xff\xfey"), 1);
  EXPECT_STREQ(buffer, "{\"a\":\"x\xEF\xBF\xBD\xEF\xBF\xBDy\"}");
}

TEST(SecureJson, HostileTextGivesCodes) {
  // Far deeper than the limit of 64, so it must come back as an ordinary parse failure instead of
  // exhausting the stack.
  std::string deep(100000, '[');
  std::int32_t value = 0;
  EXPECT_EQ(sdsc_JsonGetInt(deep.c_str(), "a", &value), -1);
  EXPECT_EQ(sdsc_JsonRootArrayCount(deep.c_str(), &value), -1);
  char out[8];
  // Invalid UTF-8 is refused when reading, in contrast to writing, where it is replaced.
  EXPECT_EQ(sdsc_JsonGetString("{\"a\":\"\xff\xfe\"}", "a", sizeof out, out), -1);
}

}  // namespace
}  // namespace plugins::secure
