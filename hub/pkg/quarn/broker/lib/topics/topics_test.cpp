/*
 * Exercises the topic manager behind NewManager("mem"), which keeps two trees: subscriptions,
 * looked up by topic, and retained messages, looked up by filter. Subscribers here are shared
 * strings holding their own names, so Receivers and RetainedTopics can flatten a lookup into
 * sorted text that a test compares whole. The tests build managers of their own, so no
 * subscription or message leaks from one to the next. Matching is checked against hand-written
 * tables and also against common::mqtt::TopicMatches on random input.
 */
#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/packet.hpp"
#include "common/mqtt/topic.hpp"

namespace hub::quarn::topics {
namespace {

using common::mqtt::Publish;

// A subscriber record that names itself, so that results read as names.
Subscriber Sub(std::string name) { return std::make_shared<std::string>(std::move(name)); }
// Valid only for records made by Sub: the cast takes for granted that the pointer leads to a
// std::string.
std::string NameOf(const Subscriber& s) { return *static_cast<const std::string*>(s.get()); }

Manager NewMem() {
  auto manager = NewManager("mem");
  EXPECT_TRUE(manager.has_value());
  return std::move(*manager);
}

// name:qos of each listed subscriber, sorted.
std::vector<std::string> Receivers(Manager& m, std::string_view topic, std::uint8_t qos = 2) {
  // Subscribers must replace what the vectors hold. If it appended instead, "stale:9" would turn
  // up in the results.
  std::vector<Subscriber> subs{Sub("stale")};
  std::vector<std::uint8_t> qoss{9};
  auto result = m.Subscribers(topic, qos, subs, qoss);
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(result.has_value()) << topic << ": " << result.error();
  EXPECT_EQ(subs.size(), qoss.size());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < subs.size(); ++i)
    out.push_back(NameOf(subs[i]) + ":" + std::to_string(qoss[i]));
  // Sorting keeps the tests independent of the order in which the tree is walked.
  std::sort(out.begin(), out.end());
  return out;
}

// An empty payload makes this a deletion request once it is given to Retain.
PublishPtr Msg(std::string topic, std::string payload) {
  auto p = std::make_shared<Publish>();
  p->topic = std::move(topic);
  p->payload = common::mqtt::Payload::Copy(std::string_view(payload));
  p->retain = true;
  return p;
}

// Starts from an empty vector because Retained appends, unlike Subscribers, which overwrites.
std::vector<std::string> RetainedTopics(Manager& m, std::string_view filter) {
  std::vector<PublishPtr> msgs;
  auto result = m.Retained(filter, msgs);
  EXPECT_TRUE(result.has_value()) << filter << ": " << result.error();
  std::vector<std::string> out;
  for (const auto& msg : msgs) out.push_back(msg->topic);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TopicsTest, SubscribeRefusesBadInput) {
  // With `subscriber` false the case passes a null subscriber.
  struct Case {
    std::string filter;
    std::uint8_t qos;
    bool subscriber;
    std::string error;
  };
  // "#/" is refused because an empty level follows the '#'. The filter of 65536 bytes is one over
  // the limit. The case with U+0000 gives its length, 5, since a plain literal would end at the
  // zero byte. C0 AF is an overlong '/', and ED A0 80 is the surrogate U+D800.
  const std::vector<Case> cases = {
      {"a", 3, true, "Invalid QoS 3"},
      {"a", 1, false, "Subscriber cannot be nil"},
      {"a/#/b", 0, true, "Multi-level wildcard found in topic and it's not at the last level"},
      {"#/", 0, true, "Multi-level wildcard found in topic and it's not at the last level"},
      {"a/b+", 0, true, "Wildcard character '+' must occupy entire topic level"},
      {"a/b#", 0, true, "Wildcard character '#' must occupy entire topic level"},
      {"a/+b", 0, true, "Wildcard characters '#' and '+' must occupy entire topic level"},
      {"a/#b", 0, true, "Wildcard characters '#' and '+' must occupy entire topic level"},
      {"", 0, true, "topic filter is empty"},
      {std::string(65536, 'a'), 0, true, "topic filter is longer than 65535 bytes"},
      {std::string("a/\0/b", 5), 0, true, "string contains U+0000"},
      {"a/\xC0\xAF", 0, true, "string has an overlong UTF-8 sequence"},
      {"a/\xED\xA0\x80", 0, true, "string encodes a UTF-16 surrogate"},
      {"a/\xFF", 0, true, "string is not valid UTF-8"},
  };
  Manager m = NewMem();
  for (const auto& c : cases) {
    auto granted = m.Subscribe(c.filter, c.qos, c.subscriber ? Sub("s") : nullptr);
    // ASSERT and not EXPECT: the next line calls error(), which is undefined when a value is
    // present.
    ASSERT_FALSE(granted.has_value()) << c.filter;
    EXPECT_EQ(granted.error(), c.error) << c.filter;
  }
  // Nothing of the refused filters stayed behind.
  EXPECT_EQ(Receivers(m, "a"), std::vector<std::string>{});
  std::vector<Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  // The lookup checks its QoS as well, with the same text as Subscribe.
  EXPECT_EQ(m.Subscribers("a", 3, subs, qoss).error(), "Invalid QoS 3");
}

// Which filters match which topics, by MQTT 3.1.1 section 4.7.
TEST(TopicsTest, MatchesByTheStandard) {
  // Each filter is subscribed under its own text as the name, so a result lists the filters that
  // matched.
  const std::vector<std::string> filters = {"a",   "a/",   "a/b",   "a/+", "a/#", "#",      "+",
                                            "+/b", "a//b", "a/+/b", "/a",  "+/a", "$SYS/#", "$SYS/+",
                                            "+/+", "/#",   "a/b/c", "+/#", "//",  "$share"};
  // An empty level counts as a level: "a/" has two, so "+/+" matches it and "+" does not. "a/#"
  // also takes its parent "a". A leading wildcard passes over topics that start with '$', so
  // "$SYS/x" is missed by "#" and "+/+". "$share" is an ordinary one-level filter here.
  const std::map<std::string, std::set<std::string>> expected = {
      {"a", {"a", "a/#", "#", "+", "+/#"}},
      {"a/", {"a/", "a/+", "a/#", "#", "+/+", "+/#"}},
      {"a/b", {"a/b", "a/+", "a/#", "#", "+/b", "+/+", "+/#"}},
      {"a/x/b", {"a/#", "#", "a/+/b", "+/#"}},
      {"a//b", {"a//b", "a/+/b", "a/#", "#", "+/#"}},
      {"a/b/c", {"a/#", "#", "a/b/c", "+/#"}},
      {"/a", {"/a", "+/a", "#", "+/+", "/#", "+/#"}},
      {"//", {"//", "#", "/#", "+/#"}},
      {"$SYS/x", {"$SYS/#", "$SYS/+"}},
      {"$SYS", {"$SYS/#"}},
      {"$share", {"$share"}},
      {"b", {"#", "+", "+/#"}},
  };
  Manager m = NewMem();
  // Granted at QoS 1 and looked up at 2, so each match reads "name:1".
  for (const auto& f : filters) ASSERT_TRUE(m.Subscribe(f, 1, Sub(f)).has_value()) << f;
  for (const auto& [topic, matching] : expected) {
    std::vector<std::string> want;
    for (const auto& f : matching) want.push_back(f + ":1");
    // The set is ordered without the suffix. Since ':' sorts after '/', "a:1" comes after "a/#:1"
    // although "a" comes before "a/#".
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Receivers(m, topic), want) << topic;
  }
}

TEST(TopicsTest, SubscriptionQoSAndRepeats) {
  Manager m = NewMem();
  Subscriber s = Sub("s");
  Subscriber t = Sub("t");
  // Subscribe returns the granted QoS, which here equals the requested one.
  EXPECT_EQ(m.Subscribe("a/b", 0, s).value(), 0);
  EXPECT_EQ(m.Subscribe("a/b", 2, s).value(), 2);  // replaces, no second entry
  // Overlapping filters of one subscriber stay separate entries; only the same filter again
  // replaces.
  EXPECT_EQ(m.Subscribe("a/+", 1, s).value(), 1);
  EXPECT_EQ(m.Subscribe("a/#", 0, s).value(), 0);
  EXPECT_EQ(m.Subscribe("a/b", 1, t).value(), 1);
  // Once per matching filter, each at the lower of the two QoS.
  EXPECT_EQ(Receivers(m, "a/b", 2), (std::vector<std::string>{"s:0", "s:1", "s:2", "t:1"}));
  // At publish QoS 1 the entries of s give min(2,1)=1 for "a/b", min(1,1)=1 for "a/+" and
  // min(0,1)=0 for "a/#".
  EXPECT_EQ(Receivers(m, "a/b", 1), (std::vector<std::string>{"s:0", "s:1", "s:1", "t:1"}));
  EXPECT_EQ(Receivers(m, "a/b", 0), (std::vector<std::string>{"s:0", "s:0", "s:0", "t:0"}));
}

// The two errors differ: "No topic found" when the filter holds nothing to remove, "No topic found
// for subscriber" when others hold it but this one does not.
TEST(TopicsTest, UnsubscribeRemovesAndPrunes) {
  Manager m = NewMem();
  Subscriber s = Sub("s");
  Subscriber t = Sub("t");
  ASSERT_TRUE(m.Subscribe("a/b", 1, s));
  ASSERT_TRUE(m.Subscribe("a/b", 1, t));
  ASSERT_TRUE(m.Subscribe("a/b/c", 1, t));

  EXPECT_EQ(m.Unsubscribe("x/y", s).error(), "No topic found");
  // Only t holds "a/b/c".
  EXPECT_EQ(m.Unsubscribe("a/b/c", s).error(), "No topic found for subscriber");
  EXPECT_EQ(m.Unsubscribe("a/b#", s).error(), "Wildcard character '#' must occupy entire topic level");
  EXPECT_TRUE(m.Unsubscribe("a/b", s));
  // The second removal finds the filter still there, kept by t.
  EXPECT_EQ(m.Unsubscribe("a/b", s).error(), "No topic found for subscriber");
  EXPECT_EQ(Receivers(m, "a/b"), (std::vector<std::string>{"t:1"}));
  EXPECT_EQ(Receivers(m, "a/b/c"), (std::vector<std::string>{"t:1"}));

  // Without a subscriber, everyone under that filter goes.
  ASSERT_TRUE(m.Subscribe("a/b", 0, s));
  EXPECT_TRUE(m.Unsubscribe("a/b", nullptr));
  EXPECT_EQ(Receivers(m, "a/b"), std::vector<std::string>{});
  // "a/b" still leads to "a/b/c", but a level without subscribers counts as not found.
  EXPECT_EQ(m.Unsubscribe("a/b", nullptr).error(), "No topic found");
  EXPECT_TRUE(m.Unsubscribe("a/b/c", t));
  // With the last subscriber of "a/b/c" gone, nothing of the path is left to find.
  EXPECT_EQ(m.Unsubscribe("a", t).error(), "No topic found");
  // A pruned path can be built again from scratch.
  ASSERT_TRUE(m.Subscribe("a/b/c", 2, s));
  EXPECT_EQ(Receivers(m, "a/b/c"), (std::vector<std::string>{"s:2"}));
}

TEST(TopicsTest, SharedGroupHasOneReceiverPerMessage) {
  Manager m = NewMem();
  std::vector<Subscriber> members = {Sub("g1"), Sub("g2"), Sub("g3")};
  for (const auto& s : members) ASSERT_TRUE(m.Subscribe("s/#", 1, s, "g"));
  // Subscribing again replaces g1's QoS, 1 with 2, and must not give it a second place in the
  // group.
  ASSERT_TRUE(m.Subscribe("s/#", 2, members[0], "g"));  // same member again: one entry
  Subscriber other = Sub("h1");
  ASSERT_TRUE(m.Subscribe("s/#", 0, other, "h"));
  Subscriber plain = Sub("p");
  ASSERT_TRUE(m.Subscribe("s/#", 2, plain));

  std::map<std::string, int> picked;
  for (int i = 0; i < 300; ++i) {
    auto got = Receivers(m, "s/x", 2);
    // One receiver from group g, one from group h, and the plain subscriber. Sorting puts them in
    // that order, so got[0] is the pick from g.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "h1:0");
    EXPECT_EQ(got[2], "p:2");
    ++picked[got[0]];
  }
  // Every member gets its share; g1 re-subscribed at QoS 2.
  EXPECT_EQ(picked.size(), 3u);
  // Only a share above zero is asked for, so the test does not depend on how the members are
  // chosen.
  EXPECT_GT(picked["g1:2"], 0);
  EXPECT_GT(picked["g2:1"], 0);
  EXPECT_GT(picked["g3:1"], 0);

  // Holding the same filter outside the group does not make p a member of g.
  EXPECT_EQ(m.Unsubscribe("s/#", plain, "g").error(), "No topic found for subscriber");
  EXPECT_TRUE(m.Unsubscribe("s/#", members[0], "g"));
  EXPECT_TRUE(m.Unsubscribe("s/#", members[1], "g"));
  // With g3 as the only member left, every pick has to be g3.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Receivers(m, "s/x")[0], "g3:1");
  // A null subscriber with a group name empties that group alone; p's plain subscription outlives
  // both groups.
  EXPECT_TRUE(m.Unsubscribe("s/#", nullptr, "h"));
  EXPECT_TRUE(m.Unsubscribe("s/#", members[2], "g"));
  EXPECT_EQ(Receivers(m, "s/x"), (std::vector<std::string>{"p:2"}));
}

TEST(TopicsTest, RetainedMessages) {
  Manager m = NewMem();
  for (std::string topic : {"a", "a/b", "a/b/c", "a//b", "b", "$SYS/x", "/a"}) {
    ASSERT_TRUE(m.Retain(Msg(topic, "v")).has_value()) << topic;
  }
  // A second message for a topic replaces the first, so "a/b" is still listed once below.
  ASSERT_TRUE(m.Retain(Msg("a/b", "newer")));
  // "a/+" finds only "a/b", since "a//b" and "a/b/c" have three levels. "a/+/b" finds "a//b"
  // because '+' also takes an empty level. "a/" asks for an empty second level, where nothing is
  // stored. "#" and "+/x" leave out "$SYS/x".
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a/#", {"a", "a//b", "a/b", "a/b/c"}},
      {"#", {"/a", "a", "a//b", "a/b", "a/b/c", "b"}},
      {"+", {"a", "b"}},
      {"a/+", {"a/b"}},
      {"a/+/b", {"a//b"}},
      {"a//b", {"a//b"}},
      {"a/", {}},
      {"$SYS/#", {"$SYS/x"}},
      {"+/x", {}},
      {"+/a", {"/a"}},
      {"x/#", {}},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(RetainedTopics(m, filter), want) << filter;

  std::vector<PublishPtr> msgs;
  ASSERT_TRUE(m.Retained("a/b", msgs));
  ASSERT_TRUE(m.Retained("a/b", msgs));  // appends
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]->payload.text(), "newer");

  // An empty payload deletes: the parent's message stays.
  EXPECT_TRUE(m.Retain(Msg("a/b", "")));
  // Removing "a/b" also leaves "a/b/c" below it in place.
  EXPECT_EQ(RetainedTopics(m, "a/#"), (std::vector<std::string>{"a", "a//b", "a/b/c"}));
  EXPECT_TRUE(m.Retain(Msg("a/b/c", "")));
  // Deleting what is not stored is an error, so callers must expect it when deletions repeat.
  EXPECT_EQ(m.Retain(Msg("a/b/c", "")).error(), "No topic found");  // pruned
  EXPECT_EQ(m.Retain(Msg("never/stored", "")).error(), "No topic found");
  EXPECT_EQ(RetainedTopics(m, "a/#"), (std::vector<std::string>{"a", "a//b"}));

  EXPECT_EQ(m.Retain(Msg("a/+", "v")).error(), "topic name contains a wildcard");
  EXPECT_EQ(m.Retain(Msg("", "v")).error(), "topic name is empty");
  EXPECT_EQ(m.Retain(Msg(std::string("a\0", 2), "v")).error(), "string contains U+0000");
  EXPECT_EQ(m.Retain(nullptr).error(), "Message cannot be nil");
  // Retained checks its filter by the same rules as Subscribe.
  EXPECT_EQ(m.Retained("a/#/b", msgs).error(),
            "Multi-level wildcard found in topic and it's not at the last level");
}

// A filter or topic of tens of thousands of levels costs its length, and
// neither tree recurses per level.
TEST(TopicsTest, VeryDeepFiltersAndTopics) {
  Manager m = NewMem();
  std::string pluses = "+";
  std::string topic = "a";
  // Both strings grow by two bytes a round, from 1 to 65535, the longest allowed. That makes 1 +
  // 32767 = 32768 levels each.
  while (pluses.size() + 2 <= 65535) {
    pluses += "/+";
    topic += "/a";
  }
  // 65535 slashes separate 65536 empty levels.
  std::string slashes(65535, '/');
  Subscriber s = Sub("s");
  ASSERT_TRUE(m.Subscribe(pluses, 1, s));
  ASSERT_TRUE(m.Subscribe(slashes, 1, s));
  ASSERT_TRUE(m.Subscribe("#", 0, Sub("all")));
  // `slashes` does not match here: its levels are empty and those of `topic` are "a".
  EXPECT_EQ(Receivers(m, topic), (std::vector<std::string>{"all:0", "s:1"}));
  // 65536 empty levels: one more than the pluses have.
  EXPECT_EQ(Receivers(m, slashes), (std::vector<std::string>{"all:0", "s:1"}));
  ASSERT_TRUE(m.Retain(Msg(topic, "deep")));
  ASSERT_TRUE(m.Retain(Msg(slashes, "slashes")));
  EXPECT_EQ(RetainedTopics(m, pluses).size(), 1u);
  EXPECT_EQ(RetainedTopics(m, "#").size(), 2u);
  // Only `topic` begins with the level "a"; `slashes` begins with an empty one.
  EXPECT_EQ(RetainedTopics(m, "a/#").size(), 1u);
  EXPECT_TRUE(m.Unsubscribe(pluses, s));
  EXPECT_TRUE(m.Retain(Msg(topic, "")));
  // The rest is torn down by Close and by the destructor.
  ASSERT_TRUE(m.Retain(Msg(topic, "deep")));
  EXPECT_TRUE(m.Close());
  // Close empties both trees.
  EXPECT_EQ(RetainedTopics(m, "#").size(), 0u);
  EXPECT_EQ(Receivers(m, topic), std::vector<std::string>{});
  // The manager still takes messages after Close, and this one leaves a deep branch for the
  // destructor.
  ASSERT_TRUE(m.Retain(Msg(topic, "deep")));
}

// Both trees agree with the plain matcher on random filters and topics.
TEST(TopicsTest, AgreesWithReferenceMatcher) {
  // A fixed seed, so that a failure can be repeated.
  std::mt19937 random(11);
  // Returns a copy, which matters because the option lists are temporaries that end with the call.
  auto pick = [&](const std::vector<std::string>& options) {
    return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(random)];
  };
  auto make = [&](bool wildcards) {
    int n = std::uniform_int_distribution<int>(1, 4)(random);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += '/';
      // '+' is listed twice to come up more often. "$s" may land on any level, though only a
      // leading '$' is special.
      std::string level = wildcards ? pick({"a", "b", "", "$s", "+", "+", "#"}) : pick({"a", "b", "", "$s"});
      s += level;
      // '#' is valid only as the last level.
      if (level == "#") break;
    }
    // One empty level gives an empty string, which the manager refuses.
    return s.empty() ? std::string("a") : s;
  };
  Manager m = NewMem();
  std::set<std::string> filters;
  std::set<std::string> topics;
  for (int i = 0; i < 200; ++i) {
    std::string f = make(true);
    // Every Sub is a new subscriber, so a repeated filter would be listed twice under one name.
    if (filters.insert(f).second) {
      ASSERT_TRUE(m.Subscribe(f, 0, Sub(f))) << f;
    }
    std::string t = make(false);
    if (topics.insert(t).second) {
      ASSERT_TRUE(m.Retain(Msg(t, "v"))) << t;
    }
  }
  for (const auto& t : topics) {
    std::vector<std::string> want;
    for (const auto& f : filters) {
      if (common::mqtt::TopicMatches(f, t)) want.push_back(f + ":0");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Receivers(m, t), want) << t;
  }
  // The same pairs from the other side: filters against the retained tree.
  for (const auto& f : filters) {
    std::vector<std::string> want;
    for (const auto& t : topics) {
      if (common::mqtt::TopicMatches(f, t)) want.push_back(t);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(RetainedTopics(m, f), want) << f;
  }
}

TEST(TopicsTest, ConcurrentClients) {
  Manager m = NewMem();
  // Workers only set this flag; the check is made once, after the join.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      Subscriber mine = Sub("c" + std::to_string(t));
      std::vector<Subscriber> subs;
      std::vector<std::uint8_t> qoss;
      std::vector<PublishPtr> msgs;
      for (int i = 0; i < 2000; ++i) {
        // The threads share seven filter prefixes and so collide on the same branches. For
        // example, i = 8 gives "d/1/+" and i = 9 gives "d/2/#".
        std::string filter = "d/" + std::to_string(i % 7) + (i % 2 ? "/#" : "/+");
        if (!m.Subscribe(filter, 1, mine, i % 3 == 0 ? "g" : "")) failed = true;
        if (!m.Subscribers("d/" + std::to_string(i % 7) + "/x", 2, subs, qoss)) failed = true;
        // Every fourth round sends an empty payload, a deletion.
        if (!m.Retain(Msg("d/" + std::to_string(i % 5), i % 4 ? "v" : ""))) {
          // deleting what another thread deleted first is fine
        }
        // Retained appends, so without this the vector would grow from round to round.
        msgs.clear();
        if (!m.Retained("d/#", msgs)) failed = true;
        (void)m.Unsubscribe(filter, mine, i % 3 == 0 ? "g" : "");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
}

TEST(TopicsTest, ProviderRegistry) {
  // The line feed and the quotes must come back escaped, which keeps the error text on one line.
  auto unknown = NewManager("disk\n\"x\"");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "topics: unknown provider \"disk\\x0a\\\"x\\\"\"");
  try {
    // Register throws on the taken name, so the null provider of this factory is never used.
    Register("mem", [] { return std::unique_ptr<TopicsProvider>(); });
    FAIL() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "topics: Register called twice for provider mem");
  }
  // Each manager has trees of its own.
  Manager one = NewMem();
  Manager two = NewMem();
  ASSERT_TRUE(one.Subscribe("a", 0, Sub("s")));
  EXPECT_EQ(Receivers(one, "a"), (std::vector<std::string>{"s:0"}));
  EXPECT_EQ(Receivers(two, "a"), std::vector<std::string>{});
}

}  // namespace
}  // namespace hub::quarn::topics
