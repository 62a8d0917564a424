/*
 * Pins down the topic validators and the matcher with tables of inputs. Rejected values are
 * checked by error code, by exact message or by both, so rewording a message breaks these tests.
 * The matching table holds only filters and topics that the validators accept, since TopicMatches
 * is specified for valid input alone.
 */
#include "common/mqtt/topic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common::mqtt {
namespace {

TEST(TopicTest, Utf8Validity) {
  EXPECT_TRUE(ValidateUtf8(""));
  EXPECT_TRUE(ValidateUtf8("plain/ascii"));
  EXPECT_TRUE(ValidateUtf8("\xC3\xA4"));          // U+00E4
  EXPECT_TRUE(ValidateUtf8("\xE2\x82\xAC"));      // U+20AC
  EXPECT_TRUE(ValidateUtf8("\xF0\x9F\x98\x80"));  // U+1F600
  EXPECT_TRUE(ValidateUtf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_TRUE(ValidateUtf8("\xEF\xBF\xBF"));      // U+FFFF, a non-character the standard lets pass
  EXPECT_TRUE(ValidateUtf8("\x01\x7F"));          // control characters are allowed

  // The text is a std::string so that the first row can give its length, 3, and keep the NUL in
  // the middle; a bare literal would stop after "a".
  struct Bad {
    std::string text;
    std::string message;
  };
  // Many rows sit on a boundary. C0 80 would decode to U+0000, yet it must be reported as
  // overlong. ED A0 80 and ED BF BF are U+D800 and U+DFFF, the two ends of the surrogate range,
  // and F4 90 80 80 is 0x110000, one past the last code point.
  for (const auto& bad :
       {Bad{std::string("a\0b", 3), "string contains U+0000"},
        Bad{"\xC0\x80", "string has an overlong UTF-8 sequence"},
        Bad{"\xE0\x80\xAF", "string has an overlong UTF-8 sequence"},
        Bad{"\xF0\x80\x80\xAF", "string has an overlong UTF-8 sequence"},
        Bad{"\xED\xA0\x80", "string encodes a UTF-16 surrogate"},
        Bad{"\xED\xBF\xBF", "string encodes a UTF-16 surrogate"},
        Bad{"\xF4\x90\x80\x80", "string encodes a code point above U+10FFFF"},
        Bad{"\xF8\x88\x80\x80\x80", "string is not valid UTF-8"}, Bad{"\xFF", "string is not valid UTF-8"},
        Bad{"\x80", "string is not valid UTF-8"}, Bad{"\xC3\x28", "string is not valid UTF-8"},
        Bad{"ab\xE2\x82", "string ends inside a UTF-8 sequence"}}) {
    auto result = ValidateUtf8(bad.text);
    // Stops the test here on an unexpected success, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(result) << bad.message;
    EXPECT_EQ(result.error().code, ErrorCode::kInvalidUtf8);
    EXPECT_EQ(result.error().message, bad.message);
  }
}

TEST(TopicTest, TopicNames) {
  // Empty levels are legal, so "/" and "a//b" pass, and a leading `$` is no obstacle.
  for (const char* good : {"a", "/", "a/b", "/a/", "$SYS/x", "a b", "a//b"}) {
    EXPECT_TRUE(ValidateTopicName(good)) << good;
  }
  EXPECT_EQ(ValidateTopicName("").error().message, "topic name is empty");
  EXPECT_EQ(ValidateTopicName("a/+").error().message, "topic name contains a wildcard");
  EXPECT_EQ(ValidateTopicName("#").error().code, ErrorCode::kInvalidTopicName);
  EXPECT_EQ(ValidateTopicName("a+b").error().code, ErrorCode::kInvalidTopicName);
  // The explicit length 2 keeps the NUL. Encoding faults keep their own code instead of becoming
  // kInvalidTopicName.
  EXPECT_EQ(ValidateTopicName(std::string("a\0", 2)).error().code, ErrorCode::kInvalidUtf8);
  // 65535 is the most that MQTT's two-byte length prefix can express, so both sides of the limit
  // are tried.
  EXPECT_TRUE(ValidateTopicName(std::string(65535, 'a')));
  EXPECT_EQ(ValidateTopicName(std::string(65536, 'a')).error().message,
            "topic name is longer than 65535 bytes");
}

TEST(TopicTest, TopicFilters) {
  for (const char* good : {"#", "+", "a/#", "a/+", "+/+", "+/a/#", "/#", "a//+", "$SYS/#", "a/b", "+/"}) {
    EXPECT_TRUE(ValidateTopicFilter(good)) << good;
  }
  // "#/a" has `#` as a whole level but not the last one; in "##" and "++" no wildcard has a level
  // to itself.
  for (const char* bad : {"a#", "#/a", "a/#/b", "a+", "+a", "a/+b", "a/b+/c", "##", "++"}) {
    auto result = ValidateTopicFilter(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().code, ErrorCode::kInvalidTopicFilter) << bad;
  }
  EXPECT_EQ(ValidateTopicFilter("a#").error().message,
            "'#' must be the whole last level of the topic filter");
  EXPECT_EQ(ValidateTopicFilter("a+").error().message, "'+' must occupy a whole level of the topic filter");
  EXPECT_EQ(ValidateTopicFilter("").error().message, "topic filter is empty");
  EXPECT_EQ(ValidateTopicFilter("\xC0\x80").error().code, ErrorCode::kInvalidUtf8);
}

TEST(TopicTest, Matching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool matches;
  };
  // `+` takes exactly one level, which may be empty: "a/" splits into "a" and "", so "a/+" matches
  // it but not "a". `#` also covers its parent level, hence "a/#" matches "a". The `$` rule
  // concerns the first level only, so "a/+" still matches "a/$x".
  for (const auto& c : {
           Case{"a/b", "a/b", true},       Case{"a/b", "a/c", false},   Case{"a/b", "a/b/c", false},
           Case{"a/b/c", "a/b", false},    Case{"a/+", "a/b", true},    Case{"a/+", "a/b/c", false},
           Case{"a/+", "a/", true},        Case{"a/+", "a", false},     Case{"+/+", "/a", true},
           Case{"+", "/a", false},         Case{"/+", "/a", true},      Case{"+/b/+", "x/b/y", true},
           Case{"#", "a", true},           Case{"#", "a/b/c", true},    Case{"#", "/", true},
           Case{"a/#", "a", true},         Case{"a/#", "a/b/c", true},  Case{"a/#", "ab", false},
           Case{"a/#", "b/a", false},      Case{"a/b/#", "a", false},   Case{"+/#", "a", true},
           Case{"a//b", "a//b", true},     Case{"a/+/b", "a//b", true}, Case{"#", "$SYS/x", false},
           Case{"+/x", "$SYS/x", false},   Case{"+", "$SYS", false},    Case{"$SYS/#", "$SYS/x", true},
           Case{"$SYS/+", "$SYS/x", true}, Case{"a/#", "a/$x", true},   Case{"a/+", "a/$x", true},
       }) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.matches) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace common::mqtt
