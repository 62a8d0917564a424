/*
 * Checks lookup, order and replacement of header fields, and that a field's value can be fed back
 * into the same Headers while its buffer grows.
 */
#include "common/http/headers.hpp"

#include <gtest/gtest.h>

namespace common::http {
namespace {

TEST(Headers, MatchNamesWithoutCaseAndKeepOrder) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string_view>{"3"}));
  h.Remove("CONTENT-TYPE");
  // Set put X-Multi behind Content-Type, and the removal leaves it as the only entry.
  std::vector<Headers::Field> all(h.begin(), h.end());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "X-Multi");
  EXPECT_EQ(all[0].second, "3");
}

TEST(Headers, CopyingOwnValueSurvivesGrowth) {
  Headers h;
  h.Add("A", std::string(100, 'a'));
  // Twenty copies of 100 bytes force the buffer to reallocate while the argument still points into
  // it.
  for (int i = 0; i < 20; ++i) h.Add("B" + std::to_string(i), h.Get("A"));
  EXPECT_EQ(h.Get("B19"), std::string(100, 'a'));
  h.Set("A", h.Get("B3"));
  EXPECT_EQ(h.Get("A"), std::string(100, 'a'));
}

}  // namespace
}  // namespace common::http
