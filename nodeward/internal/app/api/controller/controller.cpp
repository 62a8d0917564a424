/*
 * Turns REST input into a status and a JSON body. The registry and task reads first build bare
 * JSON or a Failure, and thin wrappers then put it in the body. A command body is decoded, checked
 * for its required fields, encoded and published as an NCMD. Encoding may already save a task in
 * the store, so a publish that fails has to take that task back. The JSON is joined by hand: plain
 * text goes through AppendText for quoting and escaping, while finished JSON is inserted as it is.
 */
#include "nodeward/internal/app/api/controller/controller.hpp"

#include "common/json/encode.hpp"
#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/certificate/certificate.hpp"
#include "nodeward/internal/app/sparkplug/help/nest.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"

namespace nodeward::api::controller {

namespace {

using help::TypedValue;

// Stands as "finishedAt" of a task that is not done, so that member is a time string in either
// state.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

void AppendText(std::string& out, std::string_view text) { ::common::json::EncodeTextTo(out, text); }

// A task's value as its answer shows it; null when absent (or without a
// JSON form).
void AppendTaskValue(std::string& out, const session::Session& task, std::string_view key) {
  // Encoded into a string of its own, so that a failed conversion leaves no partial output in the
  // answer.
  auto value = task.GetValue(key);
  std::string json;
  if (value && help::AppendJSON(json, *value)) {
    out += json;
  } else {
    out += "null";
  }
}

// The time strings get their quotes from the literals here, while the task's own values arrive as
// complete JSON. "result" is null until a value has been stored under that key.
void AppendTask(std::string& out, const session::Session& task) {
  out += R"({"createdAt":")";
  out += certificate::RFC3339Nano(task.CreatedAt());
  out += R"(","done":)";
  // Read once, so that "done" and "finishedAt" agree even if the task ends while the answer is
  // being written.
  bool done = task.IsDone();
  out += done ? "true" : "false";
  out += R"(,"finishedAt":")";
  out += done ? certificate::RFC3339Nano(task.FinishedAt()) : std::string(kZeroTime);
  out += R"(","groupId":)";
  AppendTaskValue(out, task, "groupId");
  out += R"(,"nodeId":)";
  AppendTaskValue(out, task, "nodeId");
  out += R"(,"result":)";
  AppendTaskValue(out, task, "result");
  out += R"(,"task":)";
  AppendTaskValue(out, task, "task");
  out += '}';
}

// The last field stays empty because an NCMD is addressed to the edge node itself.
message::Topic CommandTopic(const sparkplug::Command& command) {
  return message::Topic{"spBv1.0", command.GroupID, "NCMD", command.NodeID, ""};
}

std::string NodeNotFound(std::string_view nodeId, std::string_view groupId) {
  return fmt::format("The Node:{} Not Found in Group:{}", nodeId, groupId);
}

}  // namespace

// The argument is inserted unchecked, so it must already be valid JSON; plain text has to be
// encoded first. The 9 reserved bytes are the eight of the prefix and the closing brace.
std::string DataBody(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 9);
  out += R"({"data":)";
  out += json;
  out += '}';
  return out;
}

std::string ErrorBody(std::string_view message) {
  std::string out = R"({"error":)";
  AppendText(out, message);
  out += '}';
  return out;
}

Answer Error(int status, std::string_view message) { return Answer{status, ErrorBody(message)}; }

// A missing value and an explicit null both count as absent. False, 0, "" and [] pass here and are
// left for the encoding to judge.
bool HasRequiredFields(const sparkplug::Command& command) {
  return !command.GroupID.empty() && !command.NodeID.empty() && !command.Name.empty() && !command.Value.is_null();
}

// ---- registry

std::string DeviceInfo::Hierarchy() const { return node::HierarchyJSON(Nodes.GetHierarchy()); }

// A group that is not found gives a 404 failure, while a group found without nodes gives "[]".
Data DeviceInfo::GroupNodes(std::string_view groupId) const {
  auto notFound = [&] {
    return std::unexpected(Failure{404, fmt::format("The Group:{} Not Found", groupId)});
  };
  std::string list = "[";
  if (Nodes.typing() == help::Typing::kHub) {
    auto ids = Nodes.GetGroupNodeIds(groupId);
    if (!ids) return notFound();
    for (const auto& entry : *ids) {
      // More than the opening bracket means an entry has already been written, so a comma is due.
      if (list.size() > 1) list += ',';
      list += R"({"id":)";
      AppendText(list, entry.id);
      list += '}';
    }
  } else {
    auto nodes = Nodes.GetGroupNodes(groupId);
    if (!nodes) return notFound();
    for (const auto& entry : *nodes) {
      if (list.size() > 1) list += ',';
      list += R"({"id":)";
      AppendText(list, entry.id);
      list += R"(,"status":)";
      AppendText(list, entry.status);
      list += '}';
    }
  }
  list += ']';
  return list;
}

Data DeviceInfo::NodeInfo(std::string_view groupId, std::string_view nodeId) const {
  auto info = Nodes.GetNodeInfo(groupId, nodeId);
  if (!info) return std::unexpected(Failure{404, NodeNotFound(nodeId, groupId)});
  auto json = help::ToJSON(TypedValue(help::InfoProcessor(*info, helpLog_)));
  // Only a float that is not a number has no JSON form; the registry keeps
  // none, but an answer is owed all the same.
  if (!json) return std::unexpected(Failure{500, json.error()});
  return std::move(*json);
}

namespace {

// nodeward answers a registry miss with its text under "data".
Answer RegistryAnswer(Data data) {
  if (data) return Answer{200, DataBody(*data)};
  // A 404 goes on to the "data" form below; another status, such as the 500 of a failed
  // conversion, is written under "error".
  if (data.error().status != 404) return Error(data.error().status, data.error().message);
  std::string text;
  AppendText(text, data.error().message);
  return Answer{404, DataBody(text)};
}

}  // namespace

Answer DeviceInfo::GetHierarchy() const { return Answer{200, DataBody(Hierarchy())}; }

Answer DeviceInfo::GetGroupNodes(std::string_view groupId) const { return RegistryAnswer(GroupNodes(groupId)); }

Answer DeviceInfo::GetNodeInfo(std::string_view groupId, std::string_view nodeId) const {
  return RegistryAnswer(NodeInfo(groupId, nodeId));
}

// ---- commands

CommandResult Metric::SetMetric(sparkplug::Command command) {
  // The checks run from cheap to costly and set which error wins: missing fields 400, unknown node
  // 404, failed encoding 400, failed publish 500.
  if (!HasRequiredFields(command)) return CommandResult{400, std::string(kRequiredFields), {}};
  auto node = Nodes.GetNode(command.GroupID, command.NodeID);
  if (!node) return CommandResult{404, NodeNotFound(command.NodeID, command.GroupID), {}};
  auto topic = CommandTopic(command);
  auto encoded = command.Marshal(*node, Store, env_);
  if (!encoded) return CommandResult{400, encoded.error(), {}};
  if (auto sent = publish_(topic, encoded->payload); !sent) {
    // A task of a command that never left cannot be answered: it would
    // only time out later. Only the command's own: a taskId the client
    // named without a task being kept may be another command's.
    if (encoded->taskKept) Store.Delete(encoded->taskId);
    return CommandResult{500, sent.error(), {}};
  }
  return CommandResult{200, {}, std::move(encoded->taskId)};
}

// A rebirth needs no registry entry, so it takes a path without the node lookup. Other commands
// are marked as tasks and go through SetMetric with its checks.
CommandResult Metric::SetTask(sparkplug::Command command) {
  if (!HasRequiredFields(command)) return CommandResult{400, std::string(kRequiredFields), {}};
  auto topic = CommandTopic(command);
  if (command.Name == sparkplug::kRebirthMetricName) {
    auto encoded = command.RebirthMetric(Store, env_);
    if (!encoded) {
      env_.log.Warn(encoded.error());
      return CommandResult{400, encoded.error(), {}};
    }
    if (auto sent = publish_(topic, encoded->payload); !sent) {
      // Takes back the task of a rebirth that was not sent, since no node will answer it.
      Store.Delete(encoded->taskId);
      return CommandResult{500, sent.error(), {}};
    }
    return CommandResult{200, {}, std::move(encoded->taskId)};
  }
  // Set whatever the request body said, and before the command is moved away. The typed argument
  // then selects the SetMetric overload that returns a CommandResult.
  command.Task = true;
  return SetMetric(std::move(command));
}

// Leaves out the task id even when the result carries one; TaskAnswer is the form that shows it.
Answer MetricAnswer(const CommandResult& result) {
  if (result.status != 200) return Error(result.status, result.error);
  std::string text;
  AppendText(text, kSubmitted);
  return Answer{200, DataBody(text)};
}

Answer TaskAnswer(const CommandResult& result) {
  if (result.status != 200) return Error(result.status, result.error);
  std::string data = R"({"message":)";
  AppendText(data, kSubmitted);
  data += R"(,"taskId":)";
  AppendText(data, result.taskId);
  data += '}';
  return Answer{200, DataBody(data)};
}

Answer Metric::SetMetric(std::string_view body) {
  auto command = sparkplug::DecodeCommand(body);
  if (!command) return Error(400, command.error());
  return MetricAnswer(SetMetric(std::move(*command)));
}

Answer Metric::SetTask(std::string_view body) {
  auto command = sparkplug::DecodeCommand(body);
  if (!command) return Error(400, command.error());
  return TaskAnswer(SetTask(std::move(*command)));
}

// ---- tasks

std::string Session::Tasks() const {
  // Keyed by task id, in the order GetAll yields; an empty store gives "{}".
  std::string data = "{";
  for (const auto& [id, task] : Store.GetAll()) {
    if (data.size() > 1) data += ',';
    AppendText(data, id);
    data += ':';
    AppendTask(data, *task);
  }
  data += '}';
  return data;
}

Data Session::TaskByID(std::string_view taskId) const {
  auto task = Store.Get(taskId);
  if (!task) return std::unexpected(Failure{404, "task not found"});
  std::string data;
  AppendTask(data, *task);
  return data;
}

Answer Session::GetTask() const { return Answer{200, DataBody(Tasks())}; }

// Unlike a registry miss, an unknown task is answered under "error".
Answer Session::GetTaskByID(std::string_view taskId) const {
  auto data = TaskByID(taskId);
  if (!data) return Error(data.error().status, data.error().message);
  return Answer{200, DataBody(*data)};
}

// The flush reports no outcome here, so the answer is 204 with an empty body.
Answer Session::FlushTask() {
  session::Flush(Store, log_);
  return Answer{204, {}};
}

}  // namespace nodeward::api::controller
