#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/log.hpp"

// Sparkplug topics and the outbound publication of commands.
namespace nodeward::message {

struct Topic {
  std::string Namespace;
  std::string GroupID;
  std::string MessageType;
  std::string NodeID;
  std::string DeviceID;  // empty on a node topic
  friend bool operator==(const Topic&, const Topic&) = default;
};

// Exactly three slashes give a node topic, four a device topic; any other
// count none. Parts are not compared with expected values.
std::optional<Topic> TopicSplitor(std::string_view topic);

// The MQTT client as commands see it.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual bool IsConnected() const = 0;
  // Publishes at QoS 0, not retained, and waits up to `wait` for the client
  // to report the message sent; the failure's text otherwise.
  enum class Outcome { kSent, kTimeout, kFailed };
  virtual Outcome PublishAndWait(const std::string& topic, const std::string& payload,
                                 std::chrono::milliseconds wait, std::string& error) = 0;
};

inline constexpr std::chrono::seconds kPublishWait{5};

// Sends `payload` on Namespace/GroupID/MessageType/NodeID (the device part
// never takes part).
std::expected<void, std::string> Publish(const Topic& topic, Publisher* client, const std::string& payload,
                                         const ::common::log::Logger& log);

}  // namespace nodeward::message
