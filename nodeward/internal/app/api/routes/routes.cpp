/*
 * Binds the REST paths under /api/v1 to controller calls. Each handler except the health probe
 * passes path parameters or the body to a controller and hands the returned Answer to one writer,
 * which turns it into the HTTP response. The metric and task POST routes share one controller,
 * while the remaining task routes go to the session controller over the same store.
 */
#include "nodeward/internal/app/api/routes/routes.hpp"

#include <memory>

#include "common/http/router.hpp"
#include "nodeward/internal/app/api/controller/controller.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"

namespace nodeward::api::routes {

namespace {

using controller::Answer;
using ::common::http::Context;

void Write(Context& c, const Answer& answer) {
  // An empty body sends the status alone, with no content type, as the task flush does with its
  // 204.
  if (answer.body.empty()) {
    c.Status(answer.status);
    return;
  }
  c.Data(answer.status, "application/json; charset=utf-8", answer.body);
}

}  // namespace

void RegisterRoutes(::common::http::Router& router, message::Publisher* client, node::GroupNode& nodes,
                    session::HmapSession& store, const Loggers& logs) {
  auto deviceInfo = std::make_shared<controller::DeviceInfo>(nodes, logs.help);
  // The handlers copy these shared pointers, so the controllers live on after this function
  // returns. The registry and store behind them are held by reference only.
  auto metric = std::make_shared<controller::Metric>(
      [client, log = logs.api](const message::Topic& topic, const std::string& payload) {
        return message::Publish(topic, client, payload, log);
      },
      nodes, store, sparkplug::CommandEnv{nodes.typing(), logs.api, logs.help});
  auto session = std::make_shared<controller::Session>(store, logs.session);

  auto v1 = router.Group("/api/v1");
  v1.HEAD("/health", [](Context& c) { c.Status(200); });

  auto eon = v1.Group("/eon");
  eon.GET("", [deviceInfo](Context& c) { Write(c, deviceInfo->GetHierarchy()); });
  eon.GET("/:groupId", [deviceInfo](Context& c) { Write(c, deviceInfo->GetGroupNodes(c.Param("groupId"))); });
  eon.GET("/:groupId/:nodeId",
          [deviceInfo](Context& c) { Write(c, deviceInfo->GetNodeInfo(c.Param("groupId"), c.Param("nodeId"))); });

  v1.Group("/metric").PUT("", [metric](Context& c) { Write(c, metric->SetMetric(c.Body())); });

  auto task = v1.Group("/task");
  task.POST("", [metric](Context& c) { Write(c, metric->SetTask(c.Body())); });
  task.GET("", [session](Context& c) { Write(c, session->GetTask()); });
  task.GET("/:taskId", [session](Context& c) { Write(c, session->GetTaskByID(c.Param("taskId"))); });
  task.DELETE("", [session](Context& c) { Write(c, session->FlushTask()); });
}

}  // namespace nodeward::api::routes
