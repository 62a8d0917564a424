#include "hub/zorv/remote/service/sparkplugb/routes.hpp"

#include <memory>

#include "common/http/binding.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "nodeward/internal/app/api/controller/controller.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"

namespace hub::remote::sparkplugb {

namespace {

namespace controller = nodeward::api::controller;

constexpr std::string_view kJSON = "application/json; charset=utf-8";

void Fail(int status, const std::string& message) {
  switch (status) {
    case 400:
      server::HTTPErrorBadRequest("{}", message);
    case 404:
      server::HTTPErrorItemNotFound("{}", message);
    default:
      server::HTTPErrorInternal("{}", message);
  }
}

// {"data": <json>}, or the failure as the hub's HTTP error.
void Write(api::Context& c, const controller::Data& data) {
  if (!data) Fail(data.error().status, data.error().message);
  c.Raw().Data(200, kJSON, controller::DataBody(*data));
}

// A command's outcome: the hub's error when it was not sent, among them a
// broker connection that is down (500), so that no success is claimed for
// a command that never left.
void WriteCommand(api::Context& c, const controller::CommandResult& result, bool task) {
  if (result.status != 200) Fail(result.status, result.error);
  auto answer = task ? controller::TaskAnswer(result) : controller::MetricAnswer(result);
  c.Raw().Data(answer.status, kJSON, std::move(answer.body));
}

// As the hub binds every JSON body: only one declared JSON is decoded, so
// that a form a browser posts from another site is never taken for a command.
nodeward::sparkplug::Command Decode(api::Context& c) {
  if (auto typed = ::common::http::RequireJSONContentType(c.Raw()); !typed) {
    server::HTTPErrorBadRequest("{}", typed.error().message);
  }
  auto command = nodeward::sparkplug::DecodeCommand(::common::http::RequestBody(c.Raw()));
  if (!command) server::HTTPErrorBadRequest("{}", command.error());
  return std::move(*command);
}

}  // namespace

void RegisterRoutes(api::Route& route, nodeward::message::Publisher* client, nodeward::node::GroupNode& nodes,
                    nodeward::session::HmapSession& store, const RouteLogs& logs) {
  auto deviceInfo = std::make_shared<controller::DeviceInfo>(nodes, logs.help);
  auto metric = std::make_shared<controller::Metric>(
      [client, log = logs.api](const nodeward::message::Topic& topic, const std::string& payload) {
        return nodeward::message::Publish(topic, client, payload, log);
      },
      nodes, store, nodeward::sparkplug::CommandEnv{nodes.typing(), logs.api, logs.help});
  auto session = std::make_shared<controller::Session>(store, logs.session);

  auto v1 = route.Group("/api/v1");
  v1->HEAD("health", [](api::Context& c) { c.Status(200); });

  auto eon = v1->Group("eon");
  eon->GET("", [deviceInfo](api::Context& c) {
    c.Raw().Data(200, kJSON, controller::DataBody(deviceInfo->Hierarchy()));
  });
  eon->GET("/:groupId",
           [deviceInfo](api::Context& c) { Write(c, deviceInfo->GroupNodes(c.Param("groupId"))); });
  eon->GET("/:groupId/:nodeId", [deviceInfo](api::Context& c) {
    Write(c, deviceInfo->NodeInfo(c.Param("groupId"), c.Param("nodeId")));
  });

  v1->Group("metric")->PUT(
      "", [metric](api::Context& c) { WriteCommand(c, metric->SetMetric(Decode(c)), false); });

  auto task = v1->Group("task");
  task->POST("", [metric](api::Context& c) { WriteCommand(c, metric->SetTask(Decode(c)), true); });
  task->GET("",
            [session](api::Context& c) { c.Raw().Data(200, kJSON, controller::DataBody(session->Tasks())); });
  task->GET("/:taskId", [session](api::Context& c) { Write(c, session->TaskByID(c.Param("taskId"))); });
  task->DELETE("", [session](api::Context& c) {
    (void)session->FlushTask();
    c.Status(204);
  });
}

}  // namespace hub::remote::sparkplugb
