/*
 * Runs a one-server Kafka mock inside the test process and reads back what was produced to it. The
 * constructor creates the cluster and its topics, then assigns a consumer to partition 0 of each.
 * Tests give bootstraps() to the code under test and call Read to collect messages, with SetDown
 * in between to cut the server off.
 */
#pragma once

// For tests only: librdkafka's mock cluster, with topics of one partition,
// and a consumer reading them from the start.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <string>
#include <vector>

namespace hub::quarn::bridge::testing {

class MockKafka {
 public:
  explicit MockKafka(const std::vector<std::string>& topics) {
    char err[256];
    // This producer sends nothing; it is the client instance the mock cluster lives in.
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
    for (const auto& t : topics) rd_kafka_mock_topic_create(cluster_, t.c_str(), 1, 1);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);

    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps_.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "test", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    consumer_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    // Sends the client's main queue to the consumer queue, so one rd_kafka_consumer_poll call
    // serves both.
    rd_kafka_poll_set_consumer(consumer_);
    auto* parts = rd_kafka_topic_partition_list_new(static_cast<int>(topics.size()));
    for (const auto& t : topics) {
      // Starting at the beginning lets Read see messages produced before the consumer got going.
      rd_kafka_topic_partition_list_add(parts, t.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    // Assigns the partitions directly, without waiting for a group to balance. The list is copied,
    // so it can be freed next.
    rd_kafka_assign(consumer_, parts);
    rd_kafka_topic_partition_list_destroy(parts);
  }
  // The order matters: the consumer leaves while its server still exists, and the cluster goes
  // before the handle that hosts it.
  ~MockKafka() {
    rd_kafka_consumer_close(consumer_);
    rd_kafka_destroy(consumer_);
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  MockKafka(const MockKafka&) = delete;
  MockKafka& operator=(const MockKafka&) = delete;

  const std::string& bootstraps() const { return bootstraps_; }
  // The cluster's one server stops (or starts again) answering.
  void SetDown(bool down) {
    if (down) {
      rd_kafka_mock_broker_set_down(cluster_, 1);
    } else {
      rd_kafka_mock_broker_set_up(cluster_, 1);
    }
  }

  struct Message {
    std::string topic, key, value;
  };
  // Every message that arrives within `wait`.
  std::vector<Message> Read(std::chrono::milliseconds wait) {
    std::vector<Message> out;
    auto end = std::chrono::steady_clock::now() + wait;
    // Runs for the whole wait even when messages have already come, so surplus ones are caught
    // too.
    while (std::chrono::steady_clock::now() < end) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer_, 100);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        // Copies everything out, because the pointers die with the message below.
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

}  // namespace hub::quarn::bridge::testing
