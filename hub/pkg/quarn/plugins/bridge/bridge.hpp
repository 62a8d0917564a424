#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "hub/pkg/quarn/broker/config.hpp"

namespace hub::quarn::bridge {

using BridgeMQ = broker::BridgeMQ;
using Elements = broker::Elements;

// Takes every event and does nothing.
class mockMQ final : public BridgeMQ {
 public:
  std::expected<bool, std::string> Publish(const Elements&) override { return false; }
};

// The plug-in of that exact name: "kafka", "csvlog", anything else mockMQ.
std::shared_ptr<BridgeMQ> NewBridgeMQ(std::string_view name);

// The CSV log's filter test: equal texts, the filter "#", or the filter's
// levels covering the topic's ("+" one level, "#" the rest, a trailing "#"
// also the parent).
bool topicMatch(std::string_view topic, std::string_view filter);

// The MQTT filter rule of the Kafka deliver map.
bool matchTopic(std::string_view filter, std::string_view topic);

}  // namespace hub::quarn::bridge
