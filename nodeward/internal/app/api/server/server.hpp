#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/log/log.hpp"
#include "nodeward/internal/app/api/routes/routes.hpp"
#include "nodeward/internal/app/sparkplug/message/topic.hpp"

namespace nodeward::node {
class GroupNode;
}
namespace nodeward::session {
class HmapSession;
}

// The HTTP server of nodeward's REST API: plain HTTP on every interface, no
// authentication (see the README for where it may be reachable from).
namespace nodeward::api::server {

using Logger = ::common::log::Logger;

// Request bodies are commands of a few hundred bytes; more answers 413.
inline constexpr std::uint64_t kBodyLimit = 1024 * 1024;
inline constexpr auto kReadTimeout = std::chrono::seconds(300);
inline constexpr auto kHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kWriteTimeout = std::chrono::seconds(300);
inline constexpr auto kShutdownTimeout = std::chrono::seconds(10);

// The router's mode, from GIN_MODE: "debug" (the default) lists
// the routes as they are registered, "release" and "test" do not; nothing
// for any other value.
enum class Mode { kDebug, kRelease, kTest };
std::optional<Mode> ModeFromText(std::string_view text);

// One request log line (standard output):
// [GIN] 2006/01/02 - 15:04:05 | 200 |   1.234567ms |       127.0.0.1 | GET     "/api/v1/eon"
std::string DurationText(std::chrono::nanoseconds d);
// The latency column: above a minute cut to whole seconds first.
std::string LatencyText(std::chrono::nanoseconds latency);

struct Server {
  message::Publisher* MQTTClient = nullptr;
  session::HmapSession* Store = nullptr;
  std::int64_t Port = 8000;
  node::GroupNode* Nodes = nullptr;

  Logger log;  // package "event"
  routes::Loggers logs;

  // Serves until `stop` is raised, then shuts down gracefully within 10 s.
  // A port that cannot be listened on ends the process with status 1
  // ("server run error:"), as does an unknown GIN_MODE.
  // `listening`, when given, is called once the port is open.
  void Run(std::stop_token stop, std::function<void(std::uint16_t port)> listening = {});
};

}  // namespace nodeward::api::server
