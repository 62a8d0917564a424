#pragma once

// The service `sparkplugb` of module remoteDeviceHub: the Sparkplug B host
// application run inside the hub against the hub's own device broker. It
// follows the edge nodes on that broker, keeps their registry and the task
// store, and posts node and data events to the webhook.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hub/runtime/bootstrap/service.hpp"

namespace nodeward::event {
class Transport;
}
namespace nodeward::node {
class GroupNode;
}

namespace hub::remote::sparkplugb {

// The pause before reconnection attempt `attempt` (1, 2, …): 1 s doubling up
// to 30 s.
std::chrono::milliseconds ReconnectPause(int attempt);

// What a test may replace; the defaults are what the hub runs with.
struct Options {
  std::function<std::chrono::milliseconds(int)> reconnectPause = ReconnectPause;
  // The webhook's transport; none: libcurl.
  std::function<std::unique_ptr<nodeward::event::Transport>()> transport;
};

class Service final : public bootstrap::Service {
 public:
  explicit Service(bootstrap::ServiceRootPtr root, Options options = {});
  ~Service() override;

  std::optional<bootstrap::Constructor> Export() override { return std::nullopt; }
  // Throws (a panic) without the mqtt.broker section. A broker that cannot
  // be reached does not fail the start: the host keeps trying.
  std::expected<void, std::string> Start() override;
  // Ends the message worker and the task sweeper; the broker connection
  // stays until the process ends.
  std::expected<void, std::string> Stop() override;

  // The host's node registry, once started.
  const nodeward::node::GroupNode* Nodes() const;

 private:
  struct Host;
  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr logger_;
  Options options_;
  std::unique_ptr<Host> host_;
};

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::remote::sparkplugb
