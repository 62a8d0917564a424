#pragma once

#include <functional>
#include <expected>
#include <string>
#include <string_view>

#include "common/log/log.hpp"
#include "nodeward/internal/app/sparkplug/command.hpp"
#include "nodeward/internal/app/sparkplug/message/topic.hpp"

namespace nodeward::node {
class GroupNode;
}
namespace nodeward::session {
class HmapSession;
}

// The logic of the REST API, apart from any HTTP library: each handler takes
// the request's decoded input and gives the status and the body to answer,
// so that another router (the hub's engine) can serve the same routes
// through a thin adapter of its own.
namespace nodeward::api::controller {

using Logger = ::common::log::Logger;

// An answer: the status and, unless empty, a compact JSON body
// ("application/json; charset=utf-8").
struct Answer {
  int status = 200;
  std::string body;
};

inline constexpr std::string_view kRequiredFields = "required field: groupId, nodeId, name, value";
inline constexpr std::string_view kSubmitted = "Command Submitted";

// {"data": <json>} and {"error": "<text>"}.
std::string DataBody(std::string_view json);
std::string ErrorBody(std::string_view message);
Answer Error(int status, std::string_view message);

// A read that found nothing to answer with: its status and text. nodeward
// and the hub write it each in their own form.
struct Failure {
  int status = 404;
  std::string message;
};
// The JSON of a read's "data", or why there is none.
using Data = std::expected<std::string, Failure>;

class DeviceInfo {
 public:
  // `helpLog`: the conversions' logger (package "help"), for the nesting.
  DeviceInfo(const node::GroupNode& nodes, Logger helpLog) : Nodes(nodes), helpLog_(std::move(helpLog)) {}
  Answer GetHierarchy() const;
  Answer GetGroupNodes(std::string_view groupId) const;
  Answer GetNodeInfo(std::string_view groupId, std::string_view nodeId) const;

  std::string Hierarchy() const;
  // The group's node list: {"id","status"} entries, or {"id"} only for a
  // registry of the hub's typing (the nodes' info is not read then).
  Data GroupNodes(std::string_view groupId) const;
  Data NodeInfo(std::string_view groupId, std::string_view nodeId) const;

 private:
  const node::GroupNode& Nodes;
  Logger helpLog_;
};

// Sends a built payload on its topic; the failure's text.
using PublishFunc = std::function<std::expected<void, std::string>(const message::Topic&, const std::string&)>;

// The outcome of a command request before it is written: 200 with the task
// id (SetTask), or the failure's status and text.
struct CommandResult {
  int status = 200;
  std::string error;
  std::string taskId;
};

class Metric {
 public:
  // `publish` sends the NCMD (nodeward waits for the client's report and
  // fails at once without a connection); `env.log` is the controllers'
  // logger (package "api").
  Metric(PublishFunc publish, const node::GroupNode& nodes, session::HmapSession& store, sparkplug::CommandEnv env)
      : publish_(std::move(publish)), Nodes(nodes), Store(store), env_(std::move(env)) {}

  CommandResult SetMetric(sparkplug::Command command);
  CommandResult SetTask(sparkplug::Command command);
  // The whole route: the body decoded, the command run, the answer written.
  Answer SetMetric(std::string_view body);
  Answer SetTask(std::string_view body);

 private:
  PublishFunc publish_;
  const node::GroupNode& Nodes;
  session::HmapSession& Store;
  sparkplug::CommandEnv env_;
};

// The answers of nodeward to a command result.
Answer MetricAnswer(const CommandResult& result);
Answer TaskAnswer(const CommandResult& result);

class Session {
 public:
  Session(session::HmapSession& store, Logger log) : Store(store), log_(std::move(log)) {}
  Answer GetTask() const;
  Answer GetTaskByID(std::string_view taskId) const;
  Answer FlushTask();

  std::string Tasks() const;
  Data TaskByID(std::string_view taskId) const;

 private:
  session::HmapSession& Store;
  Logger log_;  // package "session", as the flush is the store's
};

// The required members of a command; false answers kRequiredFields.
bool HasRequiredFields(const sparkplug::Command& command);

}  // namespace nodeward::api::controller
