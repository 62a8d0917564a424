/*
 * Turns a decoded command request into the bytes of an NCMD payload and, when it is followed as a
 * task, into a stored session. Marshal drives the work: it looks the metric up in the node's
 * birth, lets the birth's data type decide how the JSON value converts, attaches the properties
 * the birth declares, encodes, and only then saves the task. RebirthMetric skips the birth and
 * builds its fixed metric by hand, then shares the same encoding step. The text helpers at the top
 * serve the log and error messages and do not affect what is sent.
 */
#include "nodeward/internal/app/sparkplug/command.hpp"

#include "common/json/encode.hpp"
#include "common/uuid/uuid.hpp"
#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/certificate/certificate.hpp"
#include "nodeward/internal/app/sparkplug/help/convert.hpp"
#include "nodeward/internal/app/sparkplug/help/payload_json.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::sparkplug {

namespace {

namespace pb = org::eclipse::tahu::protobuf;
using help::Object;
using help::TypedValue;

constexpr std::uint32_t kLastMetricType = help::kFile;     // commands build no Template and beyond
constexpr std::uint32_t kLastPropertyType = help::kText;   // property values the builder makes
constexpr auto kTaskLifetime = std::chrono::minutes(30);

// The pointer leads into the record itself, so it holds only while the record lives unchanged.
const TypedValue* Member(const Object& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &it->second;
}

// Null means either that the record has no "dataType" or that it is stored as another kind than
// uint32; callers treat both alike.
const std::uint32_t* DataTypeOf(const Object& record) {
  const TypedValue* type = Member(record, "dataType");
  return type ? type->Get<std::uint32_t>() : nullptr;
}

// The birth's property declarations, when they are a map of records.
const Object* PropertyRecords(const Object& birthMetric) {
  const TypedValue* property = Member(birthMetric, "property");
  if (!property) return nullptr;
  const Object* records = property->Get<Object>();
  if (!records) return nullptr;
  // One entry that is no record rejects the whole map. Callers rely on this: they dereference
  // Get<Object>() on each entry without a check of their own.
  for (const auto& [name, record] : *records) {
    if (!record.Get<Object>()) return nullptr;
  }
  return records;
}

// The table is indexed by the numeric kind, so its order must follow the kind enumeration, and a
// new kind needs its name at the matching position.
std::string_view KindName(const TypedValue& value) {
  static constexpr std::string_view kNames[] = {"<nil>",   "bool",   "int8",    "int16",  "int32",  "int64",
                                                "uint8",   "uint16", "uint32",  "uint64", "float32", "float64",
                                                "string",  "[]uint8", "[]interface {}", "map[string]interface {}",
                                                "*Payload_Template"};
  return kNames[static_cast<std::size_t>(value.kind())];
}

// A value that cannot be written as JSON yields an empty text, which suits its use inside an error
// message.
std::string StoredText(const TypedValue& value) { return help::ToJSON(value).value_or(""); }

// The payload of one command metric, as every NCMD of the host is built: a
// time stamp, the metric, and no seq.
std::expected<std::string, std::string> EncodeCommand(std::unique_ptr<pb::Payload_Metric> metric,
                                                      std::uint64_t now, const Logger& log) {
  pb::Payload payload;
  payload.set_timestamp(now);
  // AddAllocated takes over the released pointer, so the payload frees the metric from here on.
  payload.mutable_metrics()->AddAllocated(metric.release());
  log.Infof("marshalled payload:{}", help::PayloadJSON(payload).value_or(""));
  std::string bytes;
  if (!payload.SerializeToString(&bytes)) return std::unexpected(std::string("failed to encode the NCMD payload"));
  return bytes;
}

// Appends to one buffer while it recurses, so nested values need no temporary strings. For
// example, {"b":[1,null],"a":"x"} becomes map[a:x b:[1 <nil>]].
void AppendValueText(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += "<nil>"; return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::string: out += value.get_ref<const std::string&>(); return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Signed, unsigned and floating numbers are all read as double, so whole numbers are exact in
    // this text up to 2^53.
    case nlohmann::json::value_t::number_float: out += ::common::json::FormatNumber(value.get<double>()); return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann keeps object members sorted by key.
      out += "map[";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendValueText(out, it.value());
      }
      out += ']';
      return;
    }
    default: out += "<nil>"; return;
  }
}

// Writes the same layout as the object case above, for a std::map that is not itself a JSON value.
// The map iterates in key order, and an empty one gives "map[]".
std::string PropertiesText(const std::map<std::string, nlohmann::json>& property) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : property) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    AppendValueText(out, value);
  }
  out += ']';
  return out;
}

}  // namespace

std::string ValueText(const nlohmann::json& value) {
  std::string out;
  AppendValueText(out, value);
  return out;
}

std::string CommandText(const Command& c) {
  // Doubled braces are fmt's escape for a literal one, so the three at either end are one printed
  // brace and one placeholder.
  return fmt::format("{{{} {} {} {} {} {} {}}}", c.GroupID, c.NodeID, c.Name, ValueText(c.Value),
                     PropertiesText(c.Property), ValueText(c.Metadata), c.Task ? "true" : "false");
}

std::expected<Command, std::string> DecodeCommand(std::string_view body) {
  Command command;
  // ParseAndBind hands back a message only on failure, so a filled result means the partly bound
  // command is dropped.
  if (auto failed = ::common::json::ParseAndBind(body, &command, ::common::json::bind_detail::CodecOf<Command>())) {
    return std::unexpected(std::move(*failed));
  }
  return command;
}

// Converts the command's value to the type the birth declares, then demands the same kind as the
// value stored from the birth. A conversion that succeeds is therefore not enough by itself.
bool Command::IsMetricValid(const Object& birthMetric, const CommandEnv& env) const {
  const std::uint32_t* type = DataTypeOf(birthMetric);
  if (!type) return false;
  if (*type > kLastMetricType) {
    env.log.Warnf("unsupported this datatype: {}", help::DataTypeString(*type));
    return false;
  }
  auto converted = help::JSONToValue(*type, Value, env.helpLog, env.typing);
  if (!converted) {
    env.log.Warnf("metric {}: {}", Name, converted.error());
    return false;
  }
  const TypedValue* stored = Member(birthMetric, "value");
  // Without a value in the birth there is no kind to compare with, so a metric born null or
  // without a value refuses its commands.
  if (!stored || stored->IsNull()) return false;
  return help::SameKind(*converted, *stored);
}

// Returns false only when the birth has no usable property map. A single property that fails to
// convert is logged and does not change the result; SetPropertyValue later decides which ones are
// sent.
bool Command::IsPropertyValid(const Object& birthMetric, const CommandEnv& env) const {
  const TypedValue* property = Member(birthMetric, "property");
  if (!property) {
    env.log.Warnf("The metric: {} property is not found in birth property", Name);
    return false;
  }
  const Object* records = PropertyRecords(birthMetric);
  if (!records) {
    env.log.Info(KindName(*property));
    return false;
  }
  for (const auto& [name, value] : Property) {
    env.log.Infof("input:{}", name);
    auto declared = records->find(name);
    // Names the birth does not declare are passed over without a warning.
    if (declared == records->end()) continue;
    const std::uint32_t* type = DataTypeOf(*declared->second.Get<Object>());
    if (!type) continue;
    // This accepts property sets and lists of them, which SetPropertyValue does not build. The
    // converted value is discarded, as the conversion is tried only for its error message.
    if (*type <= kLastPropertyType || *type == help::kPropertySet || *type == help::kPropertySetList) {
      if (auto converted = help::JSONToValue(*type, value, env.helpLog, env.typing); !converted) {
        env.log.Warnf("property: {}", converted.error());
      }
    } else {
      env.log.Warnf("unsupported this datatype: {}", help::DataTypeString(*type));
    }
  }
  return true;
}

// Walks the birth's declarations and not the command's properties, so undeclared names never get
// in and the output follows the order of the birth's map: "unit" and "limit" sent in that order
// come out as limit, unit.
std::unique_ptr<pb::Payload_PropertySet> Command::SetPropertyValue(const Object& birthMetric,
                                                                   const CommandEnv& env) const {
  if (Property.empty() || !IsPropertyValid(birthMetric, env)) return nullptr;
  const Object* records = PropertyRecords(birthMetric);
  if (!records) return nullptr;
  auto set = std::make_unique<pb::Payload_PropertySet>();
  for (const auto& [name, record] : *records) {
    // The dereference holds because PropertyRecords returned the map only after finding a record
    // in each entry.
    const std::uint32_t* type = DataTypeOf(*record.Get<Object>());
    if (!type) continue;
    if (*type > kLastPropertyType) {
      env.log.Warnf("the property is not support this type: {}", name);
      continue;
    }
    auto given = Property.find(name);
    if (given == Property.end()) continue;
    auto value = help::JSONToPropertyValue(*type, given->second);
    if (!value) {
      env.log.Warn(value.error());
      // A failed conversion costs only this property; the command still goes out with the others.
      continue;
    }
    // A declared type the builder makes no value of: the property is left
    // out rather than sent empty.
    if (!*value) continue;
    // Keys and values are parallel lists matched by position, so both must grow together in the
    // same pass.
    set->add_keys(name);
    set->mutable_values()->AddAllocated(value->release());
  }
  // Null tells Marshal to leave the properties field unset, so the node gets no empty set.
  if (set->keys_size() == 0) return nullptr;
  return set;
}

// Writes the id into Property, so it must run before SetPropertyValue for the id to reach the
// node. An id the client sent is kept, while a JSON null counts as none.
void Command::AddTaskID(const Logger& log) {
  std::string id = ::common::uuid::NewRandom();
  auto it = Property.find("taskId");
  if (it == Property.end() || it->second.is_null()) Property["taskId"] = id;
  log.Infof("add task id:{}, in command {}", id, CommandText(*this));
}

// Not const, because AddTaskID may write to Property: marshalling the same command object twice
// reuses the id given the first time.
std::expected<Command::Encoded, std::string> Command::Marshal(const node::Node& node, session::HmapSession& store,
                                                              const CommandEnv& env) {
  const Logger& log = env.log;
  // The texts are built only for a log that shows them: every command passes here.
  if (log.Enabled(::common::log::Level::Debug)) {
    log.Debugf("command:{}", CommandText(*this));
    log.Debugf("properties:{}", PropertiesText(Property));
  }
  // Only an empty text is refused as a value here. A missing value is JSON null and goes on to the
  // type check, and false or 0 are ordinary values.
  if (Name.empty() || GroupID.empty() || NodeID.empty() || (Value.is_string() && Value.get_ref<const std::string&>().empty())) {
    log.Warn("the command payload not found");
    return std::unexpected(std::string("the command payload is invalid"));
  }
  // The pointers stored, birthMetric and type all lead through member, so it has to stay in scope
  // until the last of them is used.
  auto member = node.GetMember(Name);
  const TypedValue* stored = member ? &*member : nullptr;
  if (!stored) return std::unexpected(std::string("the metrics is not defined"));
  const Object* birthMetric = stored->Get<Object>();
  if (!birthMetric) return std::unexpected(fmt::format("the birth metric got wrong {}", StoredText(*stored)));
  if (!IsMetricValid(*birthMetric, env)) return std::unexpected(std::string("the metrics payload is invalid"));
  const std::uint32_t* type = DataTypeOf(*birthMetric);
  if (!type) return std::unexpected(std::string("the  birth metrics dataType is invalid"));

  // One clock reading stamps both the metric and the payload around it, so the two times agree.
  std::uint64_t now = nodeward::common::UnixMillis(store.clock().Now());
  auto metric = help::ToMetic(Name, *type, Value, now);
  if (!metric) return std::unexpected(metric.error());
  // A type that validation accepts but no metric value carries (a DataSet):
  // nothing can be encoded, and an empty metric must not reach the node.
  if (!*metric) {
    return std::unexpected(
        fmt::format("cannot encode the metric {}: data type {} is not sent in commands", Name,
                    help::DataTypeString(*type)));
  }
  // Placed after the refusals above, so a rejected command gets no id, and before the properties
  // are built from the birth.
  if (Task) AddTaskID(log);
  Encoded out;
  // The id is read from the command and not from the converted set, so it is reported even when
  // the birth declares no "taskId"; taskKept tells whether a task exists under it. An id that is
  // no text leaves taskId empty.
  if (auto id = Property.find("taskId"); id != Property.end() && id->second.is_string()) {
    out.taskId = id->second.get<std::string>();
  } else {
    log.Debug("non-task based metrics");
  }

  auto properties = SetPropertyValue(*birthMetric, env);
  // The task's values, taken before the set moves into the payload.
  std::optional<TypedValue> taskKey;
  std::vector<std::pair<std::string, TypedValue>> taskValues;
  if (properties) {
    for (int i = 0; i < properties->keys_size(); ++i) {
      // Values are read back from the built set, so the task records what the node receives after
      // conversion, without the properties that were dropped.
      TypedValue value = help::GetPropertyValueInterface(properties->values(i), env.helpLog, env.typing);
      // Copies the value, since the next line moves it away.
      if (properties->keys(i) == "taskId") taskKey = value;
      taskValues.emplace_back(properties->keys(i), std::move(value));
    }
    (*metric)->set_allocated_properties(properties.release());
  }
  auto bytes = EncodeCommand(std::move(*metric), now, log);
  if (!bytes) return std::unexpected(bytes.error());
  out.payload = std::move(*bytes);

  // The task exists only once the payload does. Task ids are texts: a
  // "taskId" that the birth types otherwise could never be asked for.
  if (taskKey) {
    if (const std::string* id = taskKey->Get<std::string>()) {
      auto task = session::Session::New(store.clock(), {session::WithKeyValue("groupId", GroupID),
                                                        session::WithKeyValue("nodeId", NodeID),
                                                        session::WithKeyValue("task", Name),
                                                        session::WithTimeout(kTaskLifetime)});
      // The values go in before Save, so whoever finds the task by its id sees it complete.
      for (auto& [key, value] : taskValues) task->Update(key, std::move(value));
      store.Save(*id, task);
      out.taskKept = true;
      log.Infof("create a session taskid: {}", *id);
    } else {
      log.Warnf("the task of metric {} is not kept: its taskId is no text", Name);
    }
  }
  return out;
}

// With no birth to consult, the types are fixed here. The metric carries the constant name, while
// the task records the command's own Name.
std::expected<Command::Encoded, std::string> Command::RebirthMetric(session::HmapSession& store,
                                                                    const CommandEnv& env) const {
  std::string id = ::common::uuid::NewRandom();
  // Read once, so the task's createdAt and the payload's timestamps describe the same instant.
  auto created = store.clock().Now();
  std::uint64_t now = nodeward::common::UnixMillis(created);
  auto metric = std::make_unique<pb::Payload_Metric>();
  metric->set_name(std::string(kRebirthMetricName));
  metric->set_timestamp(now);
  metric->set_datatype(help::kBoolean);
  metric->set_boolean_value(true);
  auto* properties = metric->mutable_properties();
  properties->add_keys("taskId");
  auto* value = properties->add_values();
  value->set_type(help::kString);
  value->set_string_value(id);

  // Encoding comes before Save, so a failure here leaves no task in the store.
  auto bytes = EncodeCommand(std::move(metric), now, env.log);
  if (!bytes) return std::unexpected(bytes.error());
  auto task = session::Session::New(
      store.clock(), {session::WithKeyValue("groupId", GroupID), session::WithKeyValue("nodeId", NodeID),
                      session::WithKeyValue("task", Name),
                      session::WithKeyValue("createdAt", certificate::RFC3339Nano(created)),
                      session::WithTimeout(kTaskLifetime)});
  store.Save(id, task);
  env.log.Infof("create a session taskid: {}", id);
  // Filled by position: the order must match the fields of Encoded.
  return Encoded{std::move(*bytes), id, true};
}

}  // namespace nodeward::sparkplug
