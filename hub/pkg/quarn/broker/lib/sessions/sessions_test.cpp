/*
 * Exercises the "mem" session provider through Manager, and Session directly. The store tests
 * follow a key through creation, replacement, deletion and Close, and show that lookups go by the
 * key given to New, whatever Init later does to the session's own identifier. The Session tests
 * cover the order of Init, Update and the topic calls, with the exact error texts. A threaded test
 * mixes these calls on a few shared identifiers, and the last one checks provider names and the
 * separation of managers.
 */
#include "hub/pkg/quarn/broker/lib/sessions/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/mqtt/packet.hpp"

namespace hub::quarn::sessions {
namespace {

using common::mqtt::Connect;
using common::mqtt::QoS;

// Will topic, payload and retain flag are fixed; willQos has an effect only when `will` is true.
// The result points to a const packet, so a test cannot change it after handing it to a session.
ConnectPtr MakeConnect(std::string clientId, bool clean = false, bool will = false,
                       QoS willQos = QoS::kAtMostOnce) {
  auto c = std::make_shared<Connect>();
  c->client_id = std::move(clientId);
  c->clean_session = clean;
  if (will)
    c->will =
        common::mqtt::Will{"dev/gone", common::mqtt::Payload::Copy(std::string_view("bye")), willQos, true};
  return c;
}

// A failed EXPECT does not stop the function, so without a manager the dereference below would
// still run. Each call yields a store of its own.
Manager NewMem() {
  auto manager = NewManager("mem");
  EXPECT_TRUE(manager.has_value());
  return std::move(*manager);
}

TEST(SessionsTest, StoreOperations) {
  Manager m = NewMem();
  EXPECT_EQ(m.Get("dev-1").error(), "store/Get: No session found for key dev-1");

  SessionPtr first = m.New("dev-1").value();
  EXPECT_EQ(m.Get("dev-1").value(), first);
  EXPECT_EQ(first->Id(), "dev-1");
  EXPECT_EQ(m.Count(), 1u);

  // A second New replaces the stored session.
  SessionPtr second = m.New("dev-1").value();
  // Holders of `first` keep a valid session through their shared pointer, but the store now hands
  // out only `second`.
  EXPECT_NE(second, first);
  EXPECT_EQ(m.Get("dev-1").value(), second);
  EXPECT_EQ(m.Count(), 1u);

  ASSERT_TRUE(m.New("dev-2"));
  EXPECT_EQ(m.Count(), 2u);
  EXPECT_TRUE(m.Save("dev-2"));
  m.Del("dev-2");
  // Deleting an absent key is silently accepted: the count goes from 2 to 1 through "dev-2" alone.
  m.Del("never-there");
  EXPECT_EQ(m.Count(), 1u);
  EXPECT_FALSE(m.Get("dev-2"));
  EXPECT_TRUE(m.Close());
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_FALSE(m.Get("dev-1"));
}

TEST(SessionsTest, EmptyKeyGetsAGeneratedOne) {
  Manager m = NewMem();
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    SessionPtr s = m.New("").value();
    std::string key = s->Id();
    ASSERT_EQ(key.size(), 20u) << key;
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << key;
    EXPECT_EQ(m.Get(key).value(), s);
    keys.insert(key);
    // Init takes the CONNECT's empty identifier: key and id part.
    ASSERT_TRUE(s->Init(MakeConnect("", true)));
    // Id() is now empty, yet the store still finds the session under the generated key. Code that
    // needs the store key later must keep it itself, not read it back from the session.
    EXPECT_EQ(s->Id(), "");
    EXPECT_EQ(m.Get(key).value(), s);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(SessionsTest, InitAndUpdate) {
  Session s("key");
  EXPECT_EQ(s.ID(), "");
  EXPECT_FALSE(s.WillFlag());
  EXPECT_FALSE(s.CleanSession());
  s.SetWillFlag(true);  // nothing to set without a CONNECT
  EXPECT_FALSE(s.WillFlag());

  ConnectPtr first = MakeConnect("dev-1", false, true, QoS::kExactlyOnce);
  ASSERT_TRUE(s.Init(first));
  EXPECT_EQ(s.Id(), "dev-1");
  EXPECT_EQ(s.ID(), "dev-1");
  EXPECT_EQ(s.Cmsg(), first);
  ASSERT_NE(s.Will(), nullptr);
  EXPECT_EQ(s.Will()->topic, "dev/gone");
  EXPECT_EQ(s.Will()->payload.text(), "bye");
  EXPECT_EQ(s.Will()->qos, QoS::kExactlyOnce);
  EXPECT_TRUE(s.Will()->retain);
  EXPECT_TRUE(s.WillFlag());

  // A refused second Init must leave the first CONNECT in place, which the next check confirms by
  // pointer.
  EXPECT_EQ(s.Init(MakeConnect("other")).error(), "Session already initialized");
  EXPECT_EQ(s.Cmsg(), first);

  // The flag is overridden in the session; the shared packet stays as it came.
  s.SetWillFlag(false);
  EXPECT_FALSE(s.WillFlag());
  EXPECT_TRUE(first->will.has_value());

  ConnectPtr second = MakeConnect("dev-1b", true);
  ASSERT_TRUE(s.Update(second));
  EXPECT_EQ(s.Cmsg(), second);
  EXPECT_EQ(s.ID(), "dev-1b");
  EXPECT_EQ(s.Id(), "dev-1");    // stays
  EXPECT_NE(s.Will(), nullptr);  // stays
  EXPECT_TRUE(s.CleanSession());
  EXPECT_FALSE(s.WillFlag());  // the new CONNECT has none

  Session plain("k");
  ASSERT_TRUE(plain.Init(MakeConnect("dev-2")));
  EXPECT_EQ(plain.Will(), nullptr);
  EXPECT_FALSE(plain.WillFlag());
  // `plain` is already initialised, yet the error concerns the null message: that check comes
  // before the one for a repeated Init.
  EXPECT_EQ(plain.Init(nullptr).error(), "Connect message cannot be nil");

  Session fresh("k");
  ASSERT_TRUE(fresh.Update(MakeConnect("dev-3")));  // also before Init
  EXPECT_EQ(fresh.ID(), "dev-3");
  // ID() follows the kept CONNECT, while Id() changes only in Init, so after a bare Update the two
  // differ.
  EXPECT_EQ(fresh.Id(), "k");
}

TEST(SessionsTest, Topics) {
  Session s("key");
  // All three topic calls need a prior Init and fail with the same text until then.
  EXPECT_EQ(s.AddTopic("a/#", 1).error(), "Session not yet initialized");
  EXPECT_EQ(s.RemoveTopic("a/#").error(), "Session not yet initialized");
  EXPECT_EQ(s.Topics().error(), "Session not yet initialized");
  ASSERT_TRUE(s.Init(MakeConnect("dev-1")));

  ASSERT_TRUE(s.AddTopic("a/#", 1));
  ASSERT_TRUE(s.AddTopic("$share/g/b", 0));
  ASSERT_TRUE(s.AddTopic("a/#", 2));  // replaces
  // 3 is the first value above the valid range. The refused filter must not be stored, so the list
  // below has two entries.
  EXPECT_EQ(s.AddTopic("c", 3).error(), "Invalid QoS 3");
  auto [topics, qos] = s.Topics().value();
  ASSERT_EQ(topics.size(), 2u);
  ASSERT_EQ(qos.size(), 2u);
  std::vector<std::pair<std::string, std::uint8_t>> pairs;
  for (std::size_t i = 0; i < topics.size(); ++i) pairs.emplace_back(topics[i], qos[i]);
  // Sorting the pairs keeps the check independent of the order in which Topics lists the filters,
  // while each QoS stays with its filter.
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::uint8_t>>{{"$share/g/b", 0}, {"a/#", 2}}));

  EXPECT_TRUE(s.RemoveTopic("a/#"));
  // Removing a filter the session does not hold succeeds, unlike Unsubscribe in the "mem" topics
  // provider, which reports an error.
  EXPECT_TRUE(s.RemoveTopic("never"));
  EXPECT_EQ(s.Topics().value().first, std::vector<std::string>{"$share/g/b"});
  // Emptied and filled again.
  EXPECT_TRUE(s.RemoveTopic("$share/g/b"));
  EXPECT_TRUE(s.Topics().value().first.empty());
  // No filters are left here, so this removal meets an empty session; the AddTopic after it must
  // start afresh.
  EXPECT_TRUE(s.RemoveTopic("$share/g/b"));
  ASSERT_TRUE(s.AddTopic("d", 1));
  EXPECT_EQ(s.Topics().value(), (std::pair<std::vector<std::string>, std::vector<std::uint8_t>>{{"d"}, {1}}));

  auto retained = std::make_shared<common::mqtt::Publish>();
  EXPECT_TRUE(s.RetainMessage(retained));
  EXPECT_EQ(s.Retained(), retained);
}

// Clients connect, subscribe and leave side by side.
TEST(SessionsTest, ConcurrentClients) {
  Manager m = NewMem();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Four threads share ten identifiers, so they constantly meet on the same sessions.
        std::string id = "dev-" + std::to_string(i % 10);
        SessionPtr s;
        // Get and New are separate steps: two threads may both miss, and the later New replaces
        // the earlier session. A thread may also find a session before its maker has called Init.
        // Results of the session calls are therefore ignored; the test is about surviving the
        // interleaving.
        if (auto found = m.Get(id)) {
          s = *found;
          (void)s->Update(MakeConnect(id));
        } else {
          s = m.New(id).value();
          (void)s->Init(MakeConnect(id, false, t % 2 == 0));
        }
        (void)s->AddTopic("t/" + std::to_string(t), 1);
        (void)s->Topics();
        s->SetWillFlag(i % 2 == 0);
        (void)s->WillFlag();
        // 7 and 10 share no factor, so the deletions reach each identifier in turn: i = 7 removes
        // "dev-7", i = 14 removes "dev-4".
        if (i % 7 == 0) m.Del(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The final count depends on the interleaving; only the upper bound of ten identifiers is
  // certain.
  EXPECT_LE(m.Count(), 10u);
}

TEST(SessionsTest, ProviderRegistry) {
  auto unknown = NewManager("redis\t\"x\"");
  ASSERT_FALSE(unknown.has_value());
  // The quoted name is escaped: the tab appears as \x09 and each inner quote gets a backslash.
  EXPECT_EQ(unknown.error(), "session: unknown provider \"redis\\x09\\\"x\\\"\"");
  try {
    Register("mem", [] { return std::unique_ptr<SessionsProvider>(); });
    FAIL() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "session: Register called twice for provider mem");
  }
  Manager one = NewMem();
  Manager two = NewMem();
  ASSERT_TRUE(one.New("a"));
  EXPECT_EQ(one.Count(), 1u);
  // A session made through one manager must not show up in the other, although both use the same
  // provider name.
  EXPECT_EQ(two.Count(), 0u);
}

}  // namespace
}  // namespace hub::quarn::sessions
