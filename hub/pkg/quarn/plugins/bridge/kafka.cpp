/*
 * Turns broker events into JSON and queues them on a librdkafka producer. InitKafka loads the
 * settings, builds the bridge and connects it, and connect must succeed before an event that has a
 * topic can be sent. Publish then picks topic names from the event's action, and publish encodes
 * the event once and queues it under each name. Delivery happens later inside librdkafka, so its
 * failures show up only in the log, through a callback that the errors_ thread drives by polling.
 */
#include "hub/pkg/quarn/plugins/bridge/kafka.hpp"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"
#include "hub/pkg/quarn/plugins/common/common.hpp"

namespace hub::quarn::bridge {

std::expected<kafkaConfig, std::string> LoadKafkaConfig(const std::string& path) {
  nlohmann::json json;
  if (auto read = plugins::ReadSettings(path, json); !read) return std::unexpected(read.error());
  kafkaConfig config;
  // A missing or null addr is accepted here and leaves the list empty; connect is what rejects it.
  if (const auto* v = plugins::FindKey(json, "addr"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return std::unexpected("Unmarshal config file error: addr is not a list of texts");
    for (const auto& a : *v) {
      if (!a.is_string()) return std::unexpected("Unmarshal config file error: addr is not a list of texts");
      config.Addr.push_back(a.get<std::string>());
    }
  }
  // Pairs each settings key with the member it fills, so one loop reads all five. A key that is
  // absent leaves its topic empty.
  const std::pair<const char*, std::string*> texts[] = {{"onConnect", &config.ConnectTopic},
                                                        {"onSubscribe", &config.SubscribeTopic},
                                                        {"onPublish", &config.PublishTopic},
                                                        {"onUnsubscribe", &config.UnsubscribeTopic},
                                                        {"onDisconnect", &config.DisconnectTopic}};
  for (const auto& [key, field] : texts) {
    if (auto ok = plugins::TakeText(json, key, *field); !ok) return std::unexpected(ok.error());
  }
  if (const auto* v = plugins::FindKey(json, "deliverMap"); v != nullptr && !v->is_null()) {
    if (!v->is_object())
      return std::unexpected("Unmarshal config file error: deliverMap is not an object of texts");
    // The object's keys are the filters and its values the Kafka topics. One value that is not
    // text fails the whole load.
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) {
        return std::unexpected("Unmarshal config file error: deliverMap is not an object of texts");
      }
      config.DeliverMap[it.key()] = it->get<std::string>();
    }
  }
  return config;
}

std::string EncodeElements(const Elements& e) {
  // ordered_json keeps the keys in the order they are added; the plain json type would sort them
  // and put action first.
  nlohmann::ordered_json json;
  json["clientid"] = e.ClientID;
  json["username"] = e.Username;
  json["topic"] = e.Topic;
  json["payload"] = e.Payload;
  json["ts"] = e.Timestamp;
  json["size"] = 0;
  json["action"] = e.Action;
  return common::json::Encode(json);
}

kafka::kafka(kafkaConfig config, logger::LoggerPtr log, std::chrono::milliseconds connectWait, int maxQueued)
    : config_(std::move(config)), log_(std::move(log)), connectWait_(connectWait), maxQueued_(maxQueued) {}

// The polling thread uses producer_, so it has to end first: assigning an empty jthread requests a
// stop and joins, and only then is the producer destroyed.
kafka::~kafka() {
  errors_ = {};
  if (producer_ != nullptr) rd_kafka_destroy(producer_);
}

std::expected<void, std::string> kafka::connect() {
  if (config_.Addr.empty()) return std::unexpected("no Kafka server given");
  std::string servers;
  // Joins the servers with commas as librdkafka expects, for example "h:1,h:2".
  for (const auto& a : config_.Addr) {
    if (!servers.empty()) servers += ',';
    servers += a;
  }
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // Kept in a named string because settings holds only a pointer to its characters.
  const std::string maxQueued = std::to_string(maxQueued_);
  const std::pair<const char*, const char*> settings[] = {
      {"bootstrap.servers", servers.c_str()},
      // The protocol of Kafka 1.1.1, whatever the servers offer.
      {"api.version.request", "false"},
      {"broker.version.fallback", "1.1.1"},
      // The bound on what waits for delivery (at most 64 MiB besides).
      {"queue.buffering.max.messages", maxQueued.c_str()},
      {"queue.buffering.max.kbytes", "65536"},
  };
  for (const auto& [key, value] : settings) {
    // Until rd_kafka_new succeeds the configuration still belongs to this function, so a refused
    // setting must free it.
    if (rd_kafka_conf_set(conf, key, value, err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return std::unexpected(std::string(err));
    }
  }
  // The callback is a plain function without captures and finds its bridge through this pointer.
  // The bridge must therefore stay at one address while the producer lives.
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      static_cast<kafka*>(opaque)->log_->Error("send msg to kafka failed: ",
                                               {logger::Error(rd_kafka_err2str(m->err))});
    }
  });
  producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (producer_ == nullptr) return std::unexpected(std::string(err));
  // A producer that reaches none of its servers is no producer.
  const struct rd_kafka_metadata* metadata = nullptr;
  // Asks only for topics this producer already knows, which makes it a cheap round trip that
  // blocks for at most connectWait_.
  if (auto rc = rd_kafka_metadata(producer_, 0, nullptr, &metadata, static_cast<int>(connectWait_.count()));
      rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return std::unexpected(rd_kafka_err2str(rc));
  }
  rd_kafka_metadata_destroy(metadata);
  // Delivery reports are served only while something polls. The 100 ms limit per poll also bounds
  // how long a stop request goes unnoticed.
  errors_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) rd_kafka_poll(producer_, 100);
  });
  return {};
}

std::expected<bool, std::string> kafka::Publish(const Elements& e) {
  // A set, so a topic named by both PublishTopic and the deliver map gets the event once.
  std::set<std::string> topics;
  auto add = [&](const std::string& name) {
    if (!name.empty()) topics.insert(name);
  };
  if (e.Action == "connect") {
    add(config_.ConnectTopic);
  } else if (e.Action == "subscribe") {
    add(config_.SubscribeTopic);
  } else if (e.Action == "unsubscribe") {
    add(config_.UnsubscribeTopic);
  } else if (e.Action == "disconnect") {
    add(config_.DisconnectTopic);
  } else if (e.Action == "publish") {
    add(config_.PublishTopic);
    // Every matching filter counts, not just the first: with "devices/#" and "devices/+/data", the
    // topic "devices/d1/data" adds both targets.
    for (const auto& [filter, name] : config_.DeliverMap) {
      if (matchTopic(filter, e.Topic)) topics.insert(name);
    }
  } else {
    return std::unexpected("error action: " + e.Action);
  }
  if (auto sent = publish(topics, e.ClientID, e); !sent) return std::unexpected(sent.error());
  // False tells the caller that the message was not taken over.
  return false;
}

std::expected<void, std::string> kafka::publish(const std::set<std::string>& topics,
                                                const std::string& clientID, const Elements& e) {
  // Checked before the producer, so an event without a topic succeeds even when nothing is
  // connected.
  if (topics.empty()) return {};
  if (producer_ == nullptr) return std::unexpected("kafka producer not connected");
  std::string value = EncodeElements(e);
  for (const auto& name : topics) {
    // The copy flag makes librdkafka take its own copy of the value, which is reused for the next
    // topic and freed on return. The first failure ends the loop, and topics queued before it keep
    // their message.
    rd_kafka_resp_err_t rc =
        rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC(name.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_KEY(const_cast<char*>(clientID.data()), clientID.size()),
                          RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_END);
    // A full queue means the servers do not take what is there: waiting for
    // room would hold the broker's thread for every event while they are
    // away. The event is dropped and reported as one not handed over.
    if (rc == RD_KAFKA_RESP_ERR__QUEUE_FULL) return std::unexpected("write kafka timeout");
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return std::unexpected(rd_kafka_err2str(rc));
  }
  return {};
}

std::shared_ptr<BridgeMQ> InitKafka() {
  auto log = plugins::SharedLogger()->Named("bridge");
  log->Info("start connect kafka....");
  // Relative to the process's working directory.
  auto config = LoadKafkaConfig("./plugins/kafka/kafka.json");
  if (!config) plugins::FatalSettings(log, config.error());
  auto made = std::make_shared<kafka>(std::move(*config), log);
  if (auto ok = made->connect(); !ok) {
    log->Fatal("create kafka async producer failed: ", {logger::Error(ok.error())});
  }
  return made;
}

}  // namespace hub::quarn::bridge
