/*
 * Tests the bridge at two levels. Filter matching, encoding and settings loading are called
 * directly, with tables or fixed JSON as the expected result. The bridge tests connect to an
 * in-process mock cluster, publish events and read back what arrived, or take the server down to
 * see how a full queue behaves. Connecting comes before the server is taken down, since connect
 * needs an answer.
 */
#include "hub/pkg/quarn/plugins/bridge/kafka.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/testing/tempdir.hpp"
#include "hub/pkg/quarn/plugins/bridge/testing/mock_kafka.hpp"

namespace hub::quarn::bridge {
namespace {

using namespace std::chrono_literals;

// Collects log text. The mutex is needed because the bridge logs delivery failures from its
// polling thread, not from the test's own.
struct Lines {
  std::mutex mu;
  std::string text;
};

// The sink holds its own reference to the buffer, so the buffer lives as long as the logger does.
logger::LoggerPtr Capture(const std::shared_ptr<Lines>& lines) {
  return logger::NewLogger(logger::Options{.sink =
                                               [lines](std::string_view line) {
                                                 std::lock_guard lock(lines->mu);
                                                 lines->text += line;
                                               }})
      ->Named("bridge");
}

using hub::quarn::bridge::testing::MockKafka;

// The pairs mark the edges of the wildcards: "#" also matches its parent level, so "a/#" takes
// "a", while "+" needs exactly one level, so "a/+" does not. An empty topic counts as one empty
// level, which "+" matches.
TEST(KafkaMatchTest, FilterTable) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"a/#", "a", true},      {"a/+", "a", false},
      {"a/+", "a/b", true},    {"devices/#", "devices/d1/data", true},
      {"#", "x/y", true},      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false}, {"a/b/c", "a/b", false},
      {"+/+", "a/b", true},    {"+", "", true},
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchTopic(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
}

// The payload mixes characters that are special in HTML with the byte 0xff, which is not valid
// UTF-8 and must come out as the replacement character instead of failing the encoding.
TEST(KafkaEncodeTest, KeysInOrderWithHtmlSafeEscapes) {
  Elements e{.ClientID = "c1",
             .Username = "u",
             .Action = "publish",
             .Timestamp = 1714571130,
             .Payload = "<a>&b \xff",
             .Topic = "t"};
  EXPECT_EQ(EncodeElements(e),
            R"({"clientid":"c1","username":"u","topic":"t","payload":"\u003ca\u003e\u0026b \ufffd",)"
            R"("ts":1714571130,"size":0,"action":"publish"})");
}

TEST(KafkaConfigTest, LoadTable) {
  common::testing::TempDir dir;
  auto path = dir / "kafka.json";
  // "ADDR" and "onpublish" differ in case from the keys the loader asks for, and "x" is unknown to
  // it.
  common::testing::WriteFile(
      path, R"({"ADDR":["h:1","h:2"],"onConnect":"c","onpublish":"p","deliverMap":{"d/#":"k"},"x":1})");
  auto loaded = LoadKafkaConfig(path.string());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Addr, (std::vector<std::string>{"h:1", "h:2"}));
  EXPECT_EQ(loaded->ConnectTopic, "c");
  EXPECT_EQ(loaded->PublishTopic, "p");
  EXPECT_EQ(loaded->SubscribeTopic, "");
  EXPECT_EQ(loaded->DeliverMap, (std::map<std::string, std::string>{{"d/#", "k"}}));
  // In turn: text where a list belongs, a number as a deliver topic, JSON that breaks off, and a
  // number as a topic name.
  for (const char* bad : {R"({"addr":"h:1"})", R"({"deliverMap":{"a":1}})", "{", R"({"onConnect":2})"}) {
    common::testing::WriteFile(path, bad);
    auto got = LoadKafkaConfig(path.string());
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().starts_with("Unmarshal config file error: ")) << got.error();
  }
  auto missing = LoadKafkaConfig((dir / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Read config file error: ")) << missing.error();
}

TEST(KafkaBridgeTest, EventsReachTheirTopicsOnceEach) {
  MockKafka cluster({"onConnect", "onPublish", "deliver", "onDisconnect"});
  kafkaConfig config;
  config.Addr = {cluster.bootstraps()};
  config.ConnectTopic = "onConnect";
  config.PublishTopic = "onPublish";
  config.DisconnectTopic = "onDisconnect";
  // The published topic "devices/d1/data" matches the first two filters. The second leads to the
  // topic PublishTopic already names, which sets up the check for duplicates; the third must not
  // match.
  config.DeliverMap = {{"devices/#", "deliver"}, {"devices/+/data", "onPublish"}, {"other/#", "never"}};
  auto lines = std::make_shared<Lines>();
  kafka k(config, Capture(lines));
  ASSERT_TRUE(k.connect());

  auto ok = k.Publish(Elements{.ClientID = "d1", .Action = "connect", .Timestamp = 1});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(*ok);
  ok = k.Publish(Elements{.ClientID = "d1", .Action = "subscribe", .Timestamp = 2, .Topic = "x"});
  ASSERT_TRUE(ok) << "no topic for subscribe events: nothing sent, no error";
  ok = k.Publish(Elements{
      .ClientID = "d1", .Action = "publish", .Timestamp = 3, .Payload = "<v>", .Topic = "devices/d1/data"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(*ok) << "never takes the message over";
  auto bad = k.Publish(Elements{.ClientID = "d1", .Action = "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "error action: x");

  // Grouped by topic because the order of arrival across topics is not fixed.
  std::map<std::string, std::vector<std::string>> byTopic;
  for (auto& m : cluster.Read(4s)) {
    EXPECT_EQ(m.key, "d1");
    byTopic[m.topic].push_back(m.value);
  }
  ASSERT_EQ(byTopic["onConnect"].size(), 1u);
  EXPECT_EQ(byTopic["onConnect"][0],
            R"({"clientid":"d1","username":"","topic":"","payload":"","ts":1,"size":0,"action":"connect"})");
  std::string published =
      R"({"clientid":"d1","username":"","topic":"devices/d1/data","payload":"\u003cv\u003e","ts":3,"size":0,"action":"publish"})";
  EXPECT_EQ(byTopic["onPublish"], std::vector<std::string>{published}) << "named twice, sent once";
  EXPECT_EQ(byTopic["deliver"], std::vector<std::string>{published});
  // The topic is configured, but no disconnect event was published.
  EXPECT_TRUE(byTopic["onDisconnect"].empty());
}

TEST(KafkaBridgeTest, ServersAwayCostTheBrokerNoWaitPerEvent) {
  MockKafka cluster({"onConnect"});
  kafkaConfig config;
  config.Addr = {cluster.bootstraps()};
  config.ConnectTopic = "onConnect";
  // A limit of 20 messages makes the queue fill quickly.
  kafka k(config, Capture(std::make_shared<Lines>()), 10s, 20);
  ASSERT_TRUE(k.connect());
  cluster.SetDown(true);
  // The queue takes 20 events; the 30 beyond are dropped at once.
  auto start = std::chrono::steady_clock::now();
  int taken = 0;
  int dropped = 0;
  for (int i = 0; i < 50; ++i) {
    // Each connect event goes to one topic and so takes one place in the queue, which makes the
    // counts exact: 20 taken and 50 - 20 = 30 dropped.
    auto ok = k.Publish(Elements{.ClientID = "d1", .Action = "connect", .Timestamp = i});
    if (ok) {
      ++taken;
    } else {
      EXPECT_EQ(ok.error(), "write kafka timeout");
      ++dropped;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "no wait for room per event";
  EXPECT_EQ(taken, 20);
  EXPECT_EQ(dropped, 30);
  // Back up: what was queued arrives.
  cluster.SetDown(false);
  // The long wait leaves the producer time to reconnect and send its backlog.
  EXPECT_EQ(cluster.Read(5s).size(), 20u);
}

TEST(KafkaBridgeTest, UnreachableServersFailTheConnection) {
  kafkaConfig config;
  config.Addr = {"127.0.0.1:1"};
  // The short wait keeps the test quick, since connect uses all of it when no server answers.
  kafka k(config, Capture(std::make_shared<Lines>()), 1500ms);
  EXPECT_FALSE(k.connect());
  // With no address connect fails before it makes a producer, so the default ten-second wait does
  // not apply.
  kafka none(kafkaConfig{}, Capture(std::make_shared<Lines>()));
  EXPECT_FALSE(none.connect());
}

}  // namespace
}  // namespace hub::quarn::bridge
