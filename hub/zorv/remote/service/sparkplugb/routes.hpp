#pragma once

// The Sparkplug B host's REST routes on the hub's engine, under /api/v1
// beside the product's routes: the controllers of nodeward, answered the
// hub's way (failures as the hub's HTTP errors).

#include "common/log/log.hpp"

namespace hub::api {
class Route;
}
namespace nodeward::message {
class Publisher;
}
namespace nodeward::node {
class GroupNode;
}
namespace nodeward::session {
class HmapSession;
}

namespace hub::remote::sparkplugb {

struct RouteLogs {
  ::common::log::Logger api;      // origin "api": the controllers and publishing
  ::common::log::Logger help;     // origin "help": the conversions
  ::common::log::Logger session;  // origin "session": the flush
};

// Registers HEAD /api/v1/health, GET /api/v1/eon[/:groupId[/:nodeId]],
// PUT /api/v1/metric, POST, GET and DELETE /api/v1/task and
// GET /api/v1/task/:taskId. `client`, `nodes` and `store` outlive the
// engine's serving.
void RegisterRoutes(api::Route& route, nodeward::message::Publisher* client, nodeward::node::GroupNode& nodes,
                    nodeward::session::HmapSession& store, const RouteLogs& logs);

}  // namespace hub::remote::sparkplugb
