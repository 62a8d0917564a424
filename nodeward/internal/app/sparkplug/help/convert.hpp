#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/log.hpp"
#include "nodeward/internal/app/sparkplug/help/typed_value.hpp"

namespace org::eclipse::tahu::protobuf {
class Payload_Metric;
class Payload_PropertySet;
class Payload_PropertyValue;
class Payload_DataSet_DataSetValue;
}  // namespace org::eclipse::tahu::protobuf

// Conversions between Sparkplug B payload values and typed values. Every
// function is pure apart from its log entries (package "help").
namespace nodeward::help {

using Logger = ::common::log::Logger;

// Sparkplug B data type numbers used by name in the host.
enum DataType : std::uint32_t {
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
  kDateTime = 13,
  kText = 14,
  kUUID = 15,
  kDataSet = 16,
  kBytes = 17,
  kFile = 18,
  kTemplate = 19,
  kPropertySet = 20,
  kPropertySetList = 21,
};

// The names of data types 1 to 19 ("Int8" … "Template"); "unknown" otherwise.
std::string_view DataTypeString(std::uint32_t type);

// The metric's value by its own data type.
TypedValue GetMetricValueInterface(const pb::Payload_Metric& metric, const Logger& log,
                                   Typing typing = Typing::kNodeward);
// The metric's value read as `type` (for a data metric that leaves its data
// type out, the type its birth declared).
TypedValue GetMetricValueAs(const pb::Payload_Metric& metric, std::uint32_t type, const Logger& log,
                            Typing typing = Typing::kNodeward);
TypedValue GetDataSetValueInterface(const pb::Payload_DataSet_DataSetValue& cell, std::uint32_t type,
                                    Typing typing = Typing::kNodeward);
TypedValue GetPropertyValueInterface(const pb::Payload_PropertyValue& value, const Logger& log,
                                     Typing typing = Typing::kNodeward);
// Property key to {"value", "dataType"}; nothing when there is no set or its
// keys and values differ in number.
std::optional<Object> ToPropertyJSON(const pb::Payload_PropertySet* set, const Logger& log,
                                     Typing typing = Typing::kNodeward);

// A command value checked against a data type, kinded as stored values are
// under the same typing, so that command validation compares like with like.
std::expected<TypedValue, std::string> JSONToValue(std::uint32_t type, const nlohmann::json& value,
                                                   const Logger& log, Typing typing = Typing::kNodeward);
// A command metric; nothing (and no failure) for the types it does not build.
std::expected<std::unique_ptr<pb::Payload_Metric>, std::string> ToMetic(std::string_view name, std::uint32_t type,
                                                                       const nlohmann::json& value,
                                                                       std::uint64_t timestamp);
std::expected<std::unique_ptr<pb::Payload_PropertyValue>, std::string> JSONToPropertyValue(
    std::uint32_t type, const nlohmann::json& value);

// The low 64 bits of a number cut toward zero (two's complement for
// negatives); 0 for values that are not numbers.
std::uint64_t LowBits(double value);

}  // namespace nodeward::help
