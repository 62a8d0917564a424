/*
 * Picks the bridge plug-in by name and compares MQTT topics with filters. Both matchers cut the
 * texts into levels with Split and walk them in step; topicMatch has its own loop, matchTopic uses
 * Match, and they take topic and filter in opposite order.
 */
#include "hub/pkg/quarn/plugins/bridge/bridge.hpp"

#include <vector>

#include "hub/pkg/quarn/plugins/bridge/csvlog.hpp"
#include "hub/pkg/quarn/plugins/bridge/kafka.hpp"

namespace hub::quarn::bridge {

std::shared_ptr<BridgeMQ> NewBridgeMQ(std::string_view name) {
  if (name == "kafka") return InitKafka();
  if (name == "csvlog") return InitCSVLog();
  return std::make_shared<mockMQ>();
}

namespace {

// The levels are views into s. Empty levels are kept: "/a" gives "" and "a", and "" gives one
// empty level.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool Match(std::span<const std::string_view> filter, std::span<const std::string_view> topic) {
  for (;;) {
    if (filter.empty() && topic.empty()) return true;
    if (filter.empty()) return false;
    if (topic.empty()) return filter.front() == "#";
    if (filter.front() == "#") return true;
    if (filter.front() != "+" && filter.front() != topic.front()) return false;
    filter = filter.subspan(1);
    topic = topic.subspan(1);
  }
}

}  // namespace

bool topicMatch(std::string_view topic, std::string_view filter) {
  if (topic == filter || filter == "#") return true;
  auto t = Split(topic);
  auto f = Split(filter);
  std::size_t i = 0;
  for (; i < t.size(); ++i) {
    // An empty filter level ends the match here, so the filter "/a/+" refuses "/a/b", which
    // matchTopic accepts.
    if (i >= f.size() || f[i].empty()) return false;
    if (f[i] == "#") return true;
    if (f[i] == "+") continue;
    if (f[i] != t[i]) return false;
  }
  // The topic is used up: "a" passes "a/#" with i = 1, but not "a/+".
  return i == f.size() || f[i] == "#";
}

bool matchTopic(std::string_view filter, std::string_view topic) {
  auto f = Split(filter);
  auto t = Split(topic);
  return Match(f, t);
}

}  // namespace hub::quarn::bridge
