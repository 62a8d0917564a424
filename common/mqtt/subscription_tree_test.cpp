/*
 * Exercises the tree with small hand-made sets of filters, then compares it with TopicMatches on
 * random input. Most checks go through MatchAll, which turns the callbacks of Match into a sorted
 * list that can be compared as a whole. Values often repeat the filter they are stored under, so a
 * failed comparison shows which filter was wrongly matched or missed.
 */
#include "common/mqtt/subscription_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/mqtt/topic.hpp"

namespace common::mqtt {
namespace {

using Tree = SubscriptionTree<int, std::string>;

// Sorting makes the result independent of the order in which Match walks its branches. Duplicates
// are kept, so a filter reported twice fails the comparison.
std::vector<std::pair<int, std::string>> MatchAll(const Tree& tree, std::string_view topic) {
  std::vector<std::pair<int, std::string>> found;
  tree.Match(topic, [&](int key, const std::string& value) { found.emplace_back(key, value); });
  std::sort(found.begin(), found.end());
  return found;
}

using Found = std::vector<std::pair<int, std::string>>;

TEST(SubscriptionTreeTest, MatchesExactAndWildcardFilters) {
  Tree tree;
  tree.Insert("a/b", 1, "a/b");
  tree.Insert("a/+", 2, "a/+");
  tree.Insert("a/#", 3, "a/#");
  tree.Insert("#", 4, "#");
  tree.Insert("+/b", 5, "+/b");
  tree.Insert("$SYS/#", 6, "$SYS/#");
  EXPECT_EQ(tree.size(), 6u);

  EXPECT_EQ(MatchAll(tree, "a/b"), (Found{{1, "a/b"}, {2, "a/+"}, {3, "a/#"}, {4, "#"}, {5, "+/b"}}));
  // "a/#" matches through its parent level, while "+/b" and "a/+" need a second level.
  EXPECT_EQ(MatchAll(tree, "a"), (Found{{3, "a/#"}, {4, "#"}}));
  EXPECT_EQ(MatchAll(tree, "a/c/d"), (Found{{3, "a/#"}, {4, "#"}}));
  EXPECT_EQ(MatchAll(tree, "x/b"), (Found{{4, "#"}, {5, "+/b"}}));
  EXPECT_EQ(MatchAll(tree, "$SYS/x"), (Found{{6, "$SYS/#"}}));
  // "+/b" would fit level by level, but a wildcard in the first level does not match a topic
  // beginning with '$'.
  EXPECT_EQ(MatchAll(tree, "$SYS/b"), (Found{{6, "$SYS/#"}}));
}

TEST(SubscriptionTreeTest, OneEntryPerKeyAndFilter) {
  Tree tree;
  EXPECT_TRUE(tree.Insert("a/b", 1, "first"));
  EXPECT_FALSE(tree.Insert("a/b", 1, "second"));
  EXPECT_TRUE(tree.Insert("a/b", 2, "other"));
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(MatchAll(tree, "a/b"), (Found{{1, "second"}, {2, "other"}}));
  ASSERT_NE(tree.Find("a/b", 1), nullptr);
  EXPECT_EQ(*tree.Find("a/b", 1), "second");
  // Here the node exists without an entry for key 3; the next check asks for a filter that has no
  // node at all.
  EXPECT_EQ(tree.Find("a/b", 3), nullptr);
  EXPECT_EQ(tree.Find("a/c", 1), nullptr);
}

TEST(SubscriptionTreeTest, EraseRemovesOnlyThatEntry) {
  Tree tree;
  tree.Insert("a/+", 1, "x");
  tree.Insert("a/+", 2, "y");
  tree.Insert("a/+/c", 1, "z");
  EXPECT_TRUE(tree.Erase("a/+", 1));
  // Three ways to find nothing: the node remains but holds only key 2, the path is missing from
  // its first level, and "a" exists without a "#" child.
  EXPECT_FALSE(tree.Erase("a/+", 1));
  EXPECT_FALSE(tree.Erase("never/there", 1));
  EXPECT_FALSE(tree.Erase("a/#", 1));
  EXPECT_EQ(MatchAll(tree, "a/b"), (Found{{2, "y"}}));
  EXPECT_EQ(MatchAll(tree, "a/b/c"), (Found{{1, "z"}}));
  // This leaves the "+" node without entries, but it must stay as the way to "c". Erasing "a/+/c"
  // then prunes the whole branch.
  EXPECT_TRUE(tree.Erase("a/+", 2));
  EXPECT_TRUE(tree.Erase("a/+/c", 1));
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(MatchAll(tree, "a/b"), Found{});
  // Pruned nodes come back when needed.
  tree.Insert("a/+/c", 3, "again");
  EXPECT_EQ(MatchAll(tree, "a/q/c"), (Found{{3, "again"}}));
}

TEST(SubscriptionTreeTest, FindForChangeAndEraseIf) {
  Tree tree;
  tree.Insert("a/b", 1, "one");
  tree.Insert("a/b", 2, "two");
  tree.Insert("a/b", 3, "three");
  tree.Insert("a/b/c", 4, "deeper");
  // The pointer leads into the node's own entries, so the change shows up in Match; it is used
  // before EraseIf moves those entries.
  std::string* value = tree.Find("a/b", 2);
  ASSERT_NE(value, nullptr);
  *value = "changed";
  EXPECT_EQ(MatchAll(tree, "a/b"), (Found{{1, "one"}, {2, "changed"}, {3, "three"}}));

  EXPECT_EQ(tree.EraseIf("a/x", [](int, const std::string&) { return true; }), 0u);
  // Keys 1 and 3 go, so the size falls from 4 to 2: key 2 here and key 4 one level deeper.
  EXPECT_EQ(tree.EraseIf("a/b", [](int key, const std::string&) { return key != 2; }), 2u);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(MatchAll(tree, "a/b"), (Found{{2, "changed"}}));
  EXPECT_EQ(tree.EraseIf("a/b", [](int, const std::string&) { return true; }), 1u);
  // "a/b" is empty now but still leads to "a/b/c".
  EXPECT_EQ(MatchAll(tree, "a/b/c"), (Found{{4, "deeper"}}));
  EXPECT_TRUE(tree.Erase("a/b/c", 4));
  EXPECT_TRUE(tree.empty());
}

TEST(SubscriptionTreeTest, HandlesVeryDeepFiltersAndTopics) {
  Tree tree;
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += i == 0 ? "a" : "/a";
  tree.Insert(deep, 1, "deep");
  tree.Insert("+/#", 2, "wild");
  EXPECT_EQ(MatchAll(tree, deep), (Found{{1, "deep"}, {2, "wild"}}));
  // 60000 slashes separate 60001 empty levels. "+" accepts an empty level, so "+/#" matches, while
  // the deep filter fails at its first "a".
  std::string slashes(60000, '/');
  tree.Insert(slashes, 3, "slashes");
  EXPECT_EQ(MatchAll(tree, slashes), (Found{{2, "wild"}, {3, "slashes"}}));
  EXPECT_TRUE(tree.Erase(deep, 1));
  tree.Clear();
  EXPECT_TRUE(tree.empty());
  tree.Insert(slashes, 3, "slashes");  // torn down by the destructor
}

// The tree agrees with TopicMatches on random filters and topics.
TEST(SubscriptionTreeTest, AgreesWithTopicMatches) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(7);
  auto pick = [&](std::vector<std::string> options) {
    return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(random)];
  };
  auto levels = [&](bool wildcards) {
    int n = std::uniform_int_distribution<int>(1, 4)(random);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += '/';
      // "+" is listed twice to be drawn in 2 of 7 cases. "$s" can land in any level, which tests
      // that '$' is special only in the first.
      std::string level = wildcards ? pick({"a", "b", "", "$s", "+", "+", "#"}) : pick({"a", "b", "", "$s"});
      if (level == "#") {
        s += "#";
        break;
      }
      s += level;
    }
    // A single empty level would give an empty string, which ValidateTopicFilter rejects.
    return s.empty() ? std::string("a") : s;
  };
  std::vector<std::string> filters;
  Tree tree;
  for (int i = 0; i < 300; ++i) {
    std::string filter = levels(true);
    ASSERT_TRUE(ValidateTopicFilter(filter)) << filter;
    // Repeated filters replace their entry and return false, so the list holds each filter once,
    // like the tree.
    if (tree.Insert(filter, 0, filter)) filters.push_back(filter);
  }
  for (int i = 0; i < 500; ++i) {
    std::string topic = levels(false);
    std::set<std::string> expected;
    for (const auto& f : filters) {
      if (TopicMatches(f, topic)) expected.insert(f);
    }
    std::set<std::string> actual;
    // A set alone would hide a filter reported twice, so the result of each insertion is checked.
    tree.Match(topic, [&](int, const std::string& f) { EXPECT_TRUE(actual.insert(f).second) << f; });
    EXPECT_EQ(actual, expected) << topic;
  }
}

}  // namespace
}  // namespace common::mqtt
