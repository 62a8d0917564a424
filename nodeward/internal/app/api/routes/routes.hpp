#pragma once

#include "common/log/log.hpp"
#include "nodeward/internal/app/sparkplug/message/topic.hpp"

namespace common::http {
class Router;
}
namespace nodeward::node {
class GroupNode;
}
namespace nodeward::session {
class HmapSession;
}

// The nine routes of nodeward's REST API under /api/v1, on the program's
// own router: each adapts one controller of package controller.
namespace nodeward::api::routes {

using Logger = ::common::log::Logger;

struct Loggers {
  Logger api;      // package "api": the controllers and commands
  Logger help;     // package "help": the conversions
  Logger session;  // package "session": the task store's flush
};

// The router, the MQTT client, the registry and the task store must outlive
// the routes.
void RegisterRoutes(::common::http::Router& router, message::Publisher* client, node::GroupNode& nodes,
                    session::HmapSession& store, const Loggers& logs);

}  // namespace nodeward::api::routes
