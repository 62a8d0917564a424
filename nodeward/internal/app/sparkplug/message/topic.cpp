/*
 * Splits a received topic into its parts and, the other way round, builds the topic text under
 * which a command is published. The two are not exact inverses, as publishing leaves out the
 * device part.
 */
#include "nodeward/internal/app/sparkplug/message/topic.hpp"

#include <algorithm>
#include <vector>

namespace nodeward::message {

std::optional<Topic> TopicSplitor(std::string_view topic) {
  auto slashes = std::count(topic.begin(), topic.end(), '/');
  if (slashes != 3 && slashes != 4) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = topic.find('/', start);
    parts.emplace_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The slash count guarantees four or five parts, so indexes 0 to 3 exist. Empty parts are kept:
  // "a//b/" gives "a", "", "b" and "".
  Topic t{parts[0], parts[1], parts[2], parts[3], parts.size() == 5 ? parts[4] : std::string()};
  return t;
}

std::expected<void, std::string> Publish(const Topic& topic, Publisher* client, const std::string& payload,
                                         const ::common::log::Logger& log) {
  // Checked before the topic is built, so a null client is reported like a disconnected one.
  if (!client || !client->IsConnected()) {
    std::string err =
        fmt::format("MQTT client is not connected, cannot publish to {}/{}", topic.GroupID, topic.NodeID);
    log.Error(err);
    return std::unexpected(err);
  }
  std::string text = fmt::format("{}/{}/{}/{}", topic.Namespace, topic.GroupID, topic.MessageType, topic.NodeID);
  log.Infof("Send topic: {}", text);
  std::string error;
  switch (client->PublishAndWait(text, payload, kPublishWait, error)) {
    case Publisher::Outcome::kSent: return {};
    case Publisher::Outcome::kTimeout: return std::unexpected(fmt::format("publish timeout for topic: {}", text));
    default: return std::unexpected(fmt::format("failed to publish to topic {}: {}", text, error));
  }
}

}  // namespace nodeward::message
