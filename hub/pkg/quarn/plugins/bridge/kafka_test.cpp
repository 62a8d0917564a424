#include "hub/pkg/quarn/plugins/bridge/kafka.hpp"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <map>
#include <mutex>

#include "common/testing/tempdir.hpp"

namespace hub::quarn::bridge {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::string text;
};

logger::LoggerPtr Capture(const std::shared_ptr<Lines>& lines) {
  return logger::NewLogger(logger::Options{.sink =
                                               [lines](std::string_view line) {
                                                 std::lock_guard lock(lines->mu);
                                                 lines->text += line;
                                               }})
      ->Named("bridge");
}

// librdkafka's mock cluster, with topics of one partition, and a consumer
// reading them from the start.
class MockKafka {
 public:
  explicit MockKafka(const std::vector<std::string>& topics) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
    for (const auto& t : topics) rd_kafka_mock_topic_create(cluster_, t.c_str(), 1, 1);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);

    rd_kafka_conf_t* cconf = rd_kafka_conf_new();
    rd_kafka_conf_set(cconf, "bootstrap.servers", bootstraps_.c_str(), err, sizeof err);
    rd_kafka_conf_set(cconf, "group.id", "test", err, sizeof err);
    rd_kafka_conf_set(cconf, "enable.auto.commit", "false", err, sizeof err);
    consumer_ = rd_kafka_new(RD_KAFKA_CONSUMER, cconf, err, sizeof err);
    rd_kafka_poll_set_consumer(consumer_);
    rd_kafka_topic_partition_list_t* parts =
        rd_kafka_topic_partition_list_new(static_cast<int>(topics.size()));
    for (const auto& t : topics) {
      rd_kafka_topic_partition_list_add(parts, t.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    rd_kafka_assign(consumer_, parts);
    rd_kafka_topic_partition_list_destroy(parts);
  }
  ~MockKafka() {
    rd_kafka_consumer_close(consumer_);
    rd_kafka_destroy(consumer_);
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  const std::string& bootstraps() const { return bootstraps_; }

  struct Message {
    std::string topic, key, value;
  };
  // Every message that arrives within `wait`.
  std::vector<Message> Read(std::chrono::milliseconds wait) {
    std::vector<Message> out;
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer_, 100);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        out.push_back(Message{rd_kafka_topic_name(m->rkt),
                              std::string(static_cast<const char*>(m->key), m->key_len),
                              std::string(static_cast<const char*>(m->payload), m->len)});
      }
      rd_kafka_message_destroy(m);
    }
    return out;
  }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  rd_kafka_t* consumer_ = nullptr;
  std::string bootstraps_;
};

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
  common::testing::WriteFile(
      path, R"({"ADDR":["h:1","h:2"],"onConnect":"c","onpublish":"p","deliverMap":{"d/#":"k"},"x":1})");
  auto loaded = LoadKafkaConfig(path.string());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Addr, (std::vector<std::string>{"h:1", "h:2"}));
  EXPECT_EQ(loaded->ConnectTopic, "c");
  EXPECT_EQ(loaded->PublishTopic, "p");
  EXPECT_EQ(loaded->SubscribeTopic, "");
  EXPECT_EQ(loaded->DeliverMap, (std::map<std::string, std::string>{{"d/#", "k"}}));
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
  EXPECT_TRUE(byTopic["onDisconnect"].empty());
}

TEST(KafkaBridgeTest, UnreachableServersFailTheConnection) {
  kafkaConfig config;
  config.Addr = {"127.0.0.1:1"};
  kafka k(config, Capture(std::make_shared<Lines>()), 1500ms);
  EXPECT_FALSE(k.connect());
  kafka none(kafkaConfig{}, Capture(std::make_shared<Lines>()));
  EXPECT_FALSE(none.connect());
}

}  // namespace
}  // namespace hub::quarn::bridge
