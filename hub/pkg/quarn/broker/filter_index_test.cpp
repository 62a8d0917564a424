/*
 * Compares the index with a plain matching function that tests one filter at a time, then checks
 * replacing and removing filters.
 */
#include "hub/pkg/quarn/broker/filter_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/mqtt/topic.hpp"

namespace hub::quarn::broker {
namespace {

TEST(FilterIndexTest, MatchesAsTheFilterRuleDoesWithTheHighestQos) {
  const std::vector<std::string> filters{"a/b",  "a/+", "a/#", "+/b/c", "#",   "$SYS/#",   "+/+",
                                         "a//c", "/",   "+",   "a/b/#", "x/y", "$SYS/+/z", ""};
  const std::vector<std::string> topics{"a", "a/b", "a/b/c", "a//c", "x/b/c",  "$SYS",    "$SYS/q/z",
                                        "/", "",    "x",     "x/y",  "$x/b/c", "a/b/c/d", "a/"};
  // Each filter alone: the index agrees with the plain rule.
  for (const auto& f : filters) {
    // A fresh index for each filter, so that no other filter can hide a wrong answer.
    FilterIndex index;
    index.Set(f, 1);
    for (const auto& t : topics) {
      EXPECT_EQ(index.Match(t), common::mqtt::TopicMatches(f, t) ? 1 : -1)
          << "filter " << f << " topic " << t;
    }
  }
  // All of them, each with its own QoS: the highest of those that match.
  FilterIndex index;
  // QoS values cycle through 0, 1 and 2. Topic "a/b" meets "a/#" with 2 and must give 2; "x/b/c"
  // meets "+/b/c" with 0 and "#" with 1 and gives 1; "$x/b/c" meets none and gives -1.
  for (std::size_t i = 0; i < filters.size(); ++i) index.Set(filters[i], static_cast<std::uint8_t>(i % 3));
  for (const auto& t : topics) {
    int want = -1;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      if (common::mqtt::TopicMatches(filters[i], t)) want = std::max(want, static_cast<int>(i % 3));
    }
    EXPECT_EQ(index.Match(t), want) << "topic " << t;
  }
}

TEST(FilterIndexTest, RemovedFiltersMatchNothingAndLeaveNoNodes) {
  FilterIndex index;
  index.Set("a/b/c", 2);
  index.Set("a/#", 0);
  index.Set("a/b/c", 1);  // replaces
  // The later QoS counts even though it is lower than the first.
  EXPECT_EQ(index.Match("a/b/c"), 1);
  index.Remove("a/b/c");
  // Now "a/#" answers with QoS 0, which is a match and not the same as -1.
  EXPECT_EQ(index.Match("a/b/c"), 0);
  index.Remove("a/b");  // never set: nothing changes
  EXPECT_EQ(index.Match("a/x"), 0);
  index.Remove("a/#");
  EXPECT_EQ(index.Match("a/b/c"), -1);
  EXPECT_TRUE(index.empty());
}

}  // namespace
}  // namespace hub::quarn::broker
