#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub/pkg/quarn/logger/logger.hpp"
#include "hub/pkg/quarn/plugins/bridge/bridge.hpp"

struct rd_kafka_s;

namespace hub::quarn::bridge {

struct kafkaConfig {
  std::vector<std::string> Addr;  // bootstrap servers, host:port
  std::string ConnectTopic;       // empty: connect events are not sent
  std::string SubscribeTopic;
  std::string PublishTopic;
  std::string UnsubscribeTopic;
  std::string DisconnectTopic;
  std::map<std::string, std::string> DeliverMap;  // MQTT filter -> Kafka topic, for publish events
};

// Reads kafka.json: keys matched without regard to letter case (an exact
// match first), unknown keys ignored. Errors begin "Read config file error: "
// or "Unmarshal config file error: ".
std::expected<kafkaConfig, std::string> LoadKafkaConfig(const std::string& path);

// The broker's client events as JSON messages on Kafka topics chosen by the
// event's action and, for publish events, by the deliver map. The client
// identifier is each message's key. Never takes a message over.
class kafka final : public BridgeMQ {
 public:
  // Messages the producer holds before they are delivered: a server that is
  // down lets them pile up to this many, and the events beyond are dropped
  // at once rather than holding the broker's thread that reports them.
  static constexpr int kMaxQueued = 100'000;

  // `connectWait`: how long connect waits for a server to answer.
  kafka(kafkaConfig config, logger::LoggerPtr log,
        std::chrono::milliseconds connectWait = std::chrono::seconds(10), int maxQueued = kMaxQueued);
  ~kafka() override;

  // Makes the producer (Kafka protocol 1.1.1) and checks that a server of
  // Addr answers; then a task logs every delivery failure.
  std::expected<void, std::string> connect();

  std::expected<bool, std::string> Publish(const Elements& e) override;
  std::expected<void, std::string> publish(const std::set<std::string>& topics, const std::string& clientID,
                                           const Elements& e);

 private:
  const kafkaConfig config_;
  logger::LoggerPtr log_;
  const std::chrono::milliseconds connectWait_;
  const int maxQueued_;
  rd_kafka_s* producer_ = nullptr;
  std::jthread errors_;
};

// The event as the Kafka messages carry it.
std::string EncodeElements(const Elements& e);

// The plug-in as the broker configuration names it: reads
// "./plugins/kafka/kafka.json" and connects; a failure ends the process with
// a fatal log line.
std::shared_ptr<BridgeMQ> InitKafka();

}  // namespace hub::quarn::bridge
