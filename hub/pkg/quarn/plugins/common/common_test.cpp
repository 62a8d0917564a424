/*
 * Checks the key lookup against small JSON objects, and the settings reader against files written
 * to a temporary directory. Both tests walk a table in which a null expectation stands for the
 * opposite outcome: nothing found in the first, a successful read in the second.
 */
#include "hub/pkg/quarn/plugins/common/common.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testing/tempdir.hpp"

namespace hub::quarn::plugins {
namespace {

// In the two rows holding both spellings, the capitalised key sorts first whatever its place in
// the text, so expecting "exact" proves that the exact match is tried before the scan. The "authx"
// and "aut" rows rule out prefix matches, and the array row covers a value that has no members.
TEST(FindKeyTest, ExactNameFirstThenAnyLetterCase) {
  struct Case {
    const char* json;
    const char* key;
    const char* want;  // null: not found
  };
  const Case cases[] = {
      {R"({"auth":"a"})", "auth", "a"},
      {R"({"AUTH":"a"})", "auth", "a"},
      {R"({"Auth":"x","auth":"exact"})", "auth", "exact"},
      {R"({"auth":"exact","AUTH":"x"})", "auth", "exact"},
      {R"({"authx":"a"})", "auth", nullptr},
      {R"({"aut":"a"})", "auth", nullptr},
      {R"([1,2])", "auth", nullptr},
  };
  for (const auto& c : cases) {
    auto object = nlohmann::json::parse(c.json);
    const auto* found = FindKey(object, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(found, nullptr) << c.json;
    } else {
      ASSERT_NE(found, nullptr) << c.json;
      EXPECT_EQ(found->get<std::string>(), c.want) << c.json;
    }
  }
}

// The sv suffix keeps the bytes after an embedded NUL; built from a plain character pointer, the
// view would end there and the row would hold valid JSON.
TEST(ReadSettingsTest, ANulByteAnywhereMakesTheTextMalformed) {
  using namespace std::string_view_literals;
  common::testing::TempDir dir;
  struct Case {
    std::string_view text;
    const char* error;  // null: read
  };
  const Case cases[] = {
      {R"({"auth":"a"})"sv, nullptr},
      {"{\"auth\":\"a\"}\0{\"auth\":\"b\"}"sv, "Unmarshal config file error: not a JSON text"},
      {"{\"auth\":\"a\"}\0"sv, "Unmarshal config file error: not a JSON text"},
      {"{\"auth\":\"a\0b\"}"sv, "Unmarshal config file error: not a JSON text"},
  };
  for (const auto& c : cases) {
    common::testing::WriteFile(dir / "s.json", std::string(c.text));
    nlohmann::json json;
    auto read = ReadSettings((dir / "s.json").string(), json);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(json["auth"], "a");
    } else {
      ASSERT_FALSE(read) << c.text.size();
      EXPECT_EQ(read.error(), c.error);
    }
    // The same text goes straight to the parser, so both entry points must agree on what is
    // malformed.
    EXPECT_EQ(ParseJSON(c.text).is_discarded(), c.error != nullptr);
  }
}

}  // namespace
}  // namespace hub::quarn::plugins
