#include "hub/pkg/quarn/plugins/common/common.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace hub::quarn::plugins {
namespace {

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

}  // namespace
}  // namespace hub::quarn::plugins
