#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/bind.hpp"
#include "common/log/log.hpp"
#include "nodeward/internal/app/sparkplug/help/typed_value.hpp"

namespace nodeward::node {
class Node;
}
namespace nodeward::session {
class HmapSession;
}
namespace org::eclipse::tahu::protobuf {
class Payload_PropertySet;
}

// Commands to edge nodes: a metric value checked against the node's birth
// and encoded as an NCMD payload, optionally followed as a task, and the
// rebirth request that any node may be sent.
namespace nodeward::sparkplug {

using Logger = ::common::log::Logger;

inline constexpr std::string_view kRebirthMetricName = "Node Control/Rebirth";
// A command carries at most this many properties: a birth declares a few,
// and every one sent is converted, logged and kept in the task.
inline constexpr std::size_t kMaxCommandProperties = 1024;

// What a command is checked and converted with: the registry's typing (the
// hub kinds integers otherwise, and commands must compare like with like)
// and the loggers of the commands and of the conversions.
struct CommandEnv {
  help::Typing typing = help::Typing::kNodeward;
  Logger log;
  Logger helpLog;  // package "help"
};

// The body of a command request.
struct Command {
  std::string GroupID;
  std::string NodeID;
  std::string Name;
  nlohmann::json Value;  // null when absent
  std::map<std::string, nlohmann::json> Property;
  nlohmann::json Metadata;  // accepted, never sent
  bool Task = false;

  static auto Binding() {
    using namespace ::common::json::binding;
    return Record(Field("groupId", &Command::GroupID), Field("nodeId", &Command::NodeID),
                  Field("name", &Command::Name), Field("value", &Command::Value),
                  Field("property", &Command::Property, MaxLength(kMaxCommandProperties)),
                  Field("metadata", &Command::Metadata), Field("Task", &Command::Task));
  }

  struct Encoded {
    std::string payload;  // the NCMD payload's bytes
    std::string taskId;   // empty for a command that is no task
    bool taskKept = false;  // whether the store now holds a task under taskId
  };

  // Checks the command against the node's birth, converts value and
  // properties to the birth's data types, creates the task when the birth
  // lets the node see its id, and encodes the NCMD payload. Any failure
  // leaves nothing to publish and no task behind.
  std::expected<Encoded, std::string> Marshal(const node::Node& node, session::HmapSession& store,
                                              const CommandEnv& env);
  // The rebirth request and its task; the registry is not consulted.
  std::expected<Encoded, std::string> RebirthMetric(session::HmapSession& store, const CommandEnv& env) const;

  bool IsMetricValid(const help::Object& birthMetric, const CommandEnv& env) const;
  bool IsPropertyValid(const help::Object& birthMetric, const CommandEnv& env) const;
  // The properties that the birth metric declares, converted to the birth's
  // data types; nothing when none survives.
  std::unique_ptr<org::eclipse::tahu::protobuf::Payload_PropertySet> SetPropertyValue(
      const help::Object& birthMetric, const CommandEnv& env) const;
  void AddTaskID(const Logger& log);
};

// The command as the log shows it: {group node name value map[...] metadata task}.
std::string CommandText(const Command& command);
// A JSON value as the log shows it: texts bare, map[k:v] with sorted keys,
// [a b] for lists, <nil> for null.
std::string ValueText(const nlohmann::json& value);

// Decodes a command body: member names without regard to case, unknown
// members ignored; the decoder's message when the body is not a command.
std::expected<Command, std::string> DecodeCommand(std::string_view body);

}  // namespace nodeward::sparkplug
