/*
 * Converts Sparkplug B protobuf values into typed values, and JSON values into typed values or
 * protobuf messages. Reading tries the scalar types that metrics, dataset cells and property
 * values share, then the container types; property sets recurse into their own values. From JSON
 * there are two paths: one gives a typed value for comparison, the other fills a new metric or
 * property value. Both cut integers through LowBits, so they start from the same 64 bits for the
 * same number.
 */
#include "nodeward/internal/app/sparkplug/help/convert.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::help {

namespace {

using Metric = pb::Payload_Metric;
using PropertyValue = pb::Payload_PropertyValue;
using PropertySet = pb::Payload_PropertySet;

// Puts the keys into one bracketed text for a log entry: k1 and k2 give "[k1 k2]", no keys give
// "[]".
std::string JoinKeys(const google::protobuf::RepeatedPtrField<std::string>& keys) {
  std::string out = "[";
  for (int i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += keys[i];
  }
  out += ']';
  return out;
}

// An integer type under the hub's typing: the whole field as an unsigned
// number, the 32-bit one for the narrow types and the 64-bit one for the
// others; nothing for a type that is no integer.
std::optional<TypedValue> HubInteger(std::uint32_t type, std::uint32_t narrow, std::uint64_t wide) {
  // UInt32 stands with the 64-bit types because its value travels in long_value. Nothing is cut
  // here: an Int8 field of 4294967295 stays 4294967295 instead of becoming -1.
  switch (type) {
    case kInt8:
    case kInt16:
    case kInt32:
    case kUInt8:
    case kUInt16: return TypedValue(narrow);
    case kInt64:
    case kUInt32:
    case kUInt64: return TypedValue(wide);
    default: return std::nullopt;
  }
}

// The scalar conversions that metrics, dataset cells and property values
// share: the field the type reads, or the kind's empty value when another
// field holds the value.
template <class M>
std::optional<TypedValue> Scalar(const M& m, std::uint32_t type, Typing typing) {
  // A value held in a field other than the one the type reads counts as zero: an Int16 sent in
  // long_value reads 0.
  auto c = m.value_case();
  std::uint32_t i = c == M::kIntValue ? m.int_value() : 0;
  std::uint64_t l = c == M::kLongValue ? m.long_value() : 0;
  if (typing == Typing::kHub) {
    // Integer types end here under the hub's typing; the others, DateTime included, go on to the
    // switch that both typings share.
    if (auto v = HubInteger(type, i, l)) return v;
  }
  switch (type) {
    // The casts keep the low bits of the field: 4294967295 gives -1 as Int8, and 300 gives 44 as
    // UInt8.
    case kInt8: return TypedValue(static_cast<std::int8_t>(i));
    case kInt16: return TypedValue(static_cast<std::int16_t>(i));
    case kInt32: return TypedValue(static_cast<std::int32_t>(i));
    case kInt64: return TypedValue(static_cast<std::int64_t>(l));
    case kUInt8: return TypedValue(static_cast<std::uint8_t>(i));
    case kUInt16: return TypedValue(static_cast<std::uint16_t>(i));
    case kUInt32: return TypedValue(static_cast<std::uint32_t>(l));
    case kUInt64: return TypedValue(l);
    case kFloat: return TypedValue(c == M::kFloatValue ? m.float_value() : 0.0f);
    case kDouble: return TypedValue(c == M::kDoubleValue ? m.double_value() : 0.0);
    case kBoolean: return TypedValue(c == M::kBooleanValue ? m.boolean_value() : false);
    case kString:
    case kText:
    case kUUID: return TypedValue(c == M::kStringValue ? m.string_value() : std::string());
    case kDateTime: return TypedValue(l);
    default: return std::nullopt;
  }
}

// The records of a property set; none when its keys and values do not pair.
std::optional<Object> PropertyRecords(const PropertySet& set, const Logger& log, Typing typing) {
  // The counts must agree before the loop, which reads each value at the index of its key and
  // would otherwise run past a shorter list of values.
  if (set.keys_size() != set.values_size()) {
    log.Warnf("properties recursive key value not pair, keys: {}", JoinKeys(set.keys()));
    return std::nullopt;
  }
  Object out;
  for (int i = 0; i < set.keys_size(); ++i) {
    const auto& v = set.values(i);
    Object record;
    // A nested set comes back into this function through GetPropertyValueInterface, so the
    // recursion goes as deep as the message nests.
    record["value"] = GetPropertyValueInterface(v, log, typing);
    record["dataType"] = TypedValue(static_cast<std::uint32_t>(v.has_type() ? v.type() : 0));
    out[set.keys(i)] = TypedValue(std::move(record));
  }
  return out;
}

// Makes one object per dataset row, keyed by column name, so a repeated name keeps its last cell.
// Differing counts of columns and types are logged once for the dataset and the rows are converted
// all the same, which is why the loop must check its own bounds.
List DatasetRows(const Metric& metric, const Logger& log, Typing typing) {
  List rows;
  if (metric.value_case() != Metric::kDatasetValue) return rows;
  const auto& ds = metric.dataset_value();
  // A count that was not sent is taken as 0, which logs a mismatch as soon as the dataset has a
  // column.
  std::uint64_t n = ds.has_num_of_columns() ? ds.num_of_columns() : 0;
  if (static_cast<std::uint64_t>(ds.types_size()) != static_cast<std::uint64_t>(ds.columns_size()) ||
      n != static_cast<std::uint64_t>(ds.columns_size())) {
    log.Warnf("the dataset config setting wrong key: {}", metric.name());
  }
  rows.reserve(ds.rows_size());
  for (const auto& row : ds.rows()) {
    Object obj;
    // A short row gives only the cells it carries: filling the missing
    // ones would let a few bytes of empty rows under many columns make
    // columns × rows cells (a 32 KB birth grew the host by gigabytes).
    int cells = std::min(ds.columns_size(), row.elements_size());
    // Cells past the last column are dropped, since they have no name to be stored under.
    for (int i = 0; i < cells; ++i) {
      // A short type list leaves the cells without a type null.
      if (i >= ds.types_size()) {
        obj[ds.columns(i)] = TypedValue();
        continue;
      }
      obj[ds.columns(i)] = GetDataSetValueInterface(row.elements(i), ds.types(i), typing);
    }
    rows.emplace_back(std::move(obj));
  }
  return rows;
}

}  // namespace

// The type number is the index, so the order of the table must follow the numbers; types 20 and 21
// lie past its end.
std::string_view DataTypeString(std::uint32_t type) {
  static constexpr std::string_view kNames[] = {"unknown", "Int8",     "Int16",  "Int32",   "Int64",
                                                "UInt8",   "UInt16",   "UInt32", "UInt64",  "Float",
                                                "Double",  "Boolean",  "String", "DateTime", "Text",
                                                "UUID",    "DataSet",  "Bytes",  "File",    "Template"};
  return type < std::size(kNames) ? kNames[type] : kNames[0];
}

// A metric without a data type is read as type 0, which gives null whatever value field it
// carries.
TypedValue GetMetricValueInterface(const pb::Payload_Metric& metric, const Logger& log, Typing typing) {
  return GetMetricValueAs(metric, metric.has_datatype() ? metric.datatype() : 0, log, typing);
}

// The null flag wins over a value sent along with it. Scalars come next, then the container types,
// where a value missing or held in the wrong field gives the kind's empty form: an empty list,
// unset bytes or a template without a message. Other types give null.
TypedValue GetMetricValueAs(const pb::Payload_Metric& metric, std::uint32_t type, const Logger& log,
                            Typing typing) {
  if (metric.has_is_null() && metric.is_null()) return TypedValue();
  using M = Metric;
  if (auto v = Scalar(metric, type, typing)) return *v;
  switch (type) {
    case kDataSet: return TypedValue(DatasetRows(metric, log, typing));
    case kBytes:
    case kFile:
      if (metric.value_case() == M::kBytesValue) return TypedValue(Bytes{metric.bytes_value(), true});
      return TypedValue(Bytes{});
    case kTemplate:
      if (metric.value_case() == M::kTemplateValue) {
        // The template is copied into shared ownership, so the typed value does not depend on the
        // life of the metric.
        return TypedValue(Template(std::make_shared<pb::Payload_Template>(metric.template_value())));
      }
      return TypedValue(Template());
    default: return TypedValue();
  }
}

// A type that Scalar does not cover gives null, as cells have no container types here.
TypedValue GetDataSetValueInterface(const pb::Payload_DataSet_DataSetValue& cell, std::uint32_t type,
                                    Typing typing) {
  return Scalar(cell, type, typing).value_or(TypedValue());
}

// Goes in the same order as a metric: null flag, scalars, then the two set types, whose records
// call back here for their own values.
TypedValue GetPropertyValueInterface(const pb::Payload_PropertyValue& value, const Logger& log,
                                     Typing typing) {
  if (value.has_is_null() && value.is_null()) return TypedValue();
  std::uint32_t type = value.has_type() ? value.type() : 0;
  using C = PropertyValue;
  if (auto v = Scalar(value, type, typing)) return *v;
  if (type == kPropertySet) {
    if (value.value_case() != C::kPropertysetValue) return TypedValue(Object());
    // An unpaired set becomes an empty object here, while in a list of sets it is left out.
    return TypedValue(PropertyRecords(value.propertyset_value(), log, typing).value_or(Object()));
  }
  if (type == kPropertySetList) {
    List list;
    if (value.value_case() != C::kPropertysetsValue) return TypedValue(std::move(list));
    for (const auto& set : value.propertysets_value().propertyset()) {
      if (auto obj = PropertyRecords(set, log, typing)) list.emplace_back(std::move(*obj));
    }
    return TypedValue(std::move(list));
  }
  return TypedValue();
}

std::optional<Object> ToPropertyJSON(const pb::Payload_PropertySet* set, const Logger& log, Typing typing) {
  if (!set) return std::nullopt;
  // Checked ahead of PropertyRecords so that the top level logs this text and not the recursive
  // one with the keys.
  if (set->keys_size() != set->values_size()) {
    log.Warn("properties looks not good, key value not a pair");
    return std::nullopt;
  }
  return PropertyRecords(*set, log, typing);
}

// Cuts toward zero and takes the result modulo 2^64: 1.9 gives 1 and -1.9 gives 2^64 - 1. The
// ranges are handled apart because converting a double that does not fit the integer type is
// undefined in C++.
std::uint64_t LowBits(double value) {
  if (!std::isfinite(value)) return 0;
  constexpr double k63 = 9223372036854775808.0;
  constexpr double k64 = 18446744073709551616.0;
  double t = std::trunc(value);
  // The upper bound is strict because 2^63 does not fit int64. The step through int64 gives
  // negatives their two's complement.
  if (t >= -k63 && t < k63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
  // 2^64 + 8192 leaves 8192. The remainder keeps the sign, so -2^63 - 4096 stays as it is and the
  // last line turns it into 2^63 - 4096.
  double m = std::fmod(t, k64);  // exact: |m| < 2^64
  if (m >= k63) return static_cast<std::uint64_t>(m);
  if (m >= -k63 && m < k63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(m));
  return static_cast<std::uint64_t>(m + k64);  // m in [-2^64, -2^63): the sum is exact
}

namespace {

std::string JSONText(const nlohmann::json& value) { return ::common::json::Encode(value); }

// Only logs; the caller still converts the number. Negative numbers count as out of range for
// signed types too, and the entry prints the unsigned maximum: 128 as Int8 exceeds 127 and logs
// "range 0-255".
void RangeWarning(double v, std::uint32_t type, const Logger& log) {
  double positiveMax = 0;
  std::uint64_t unsignedMax = 0;
  switch (type) {
    case kInt8: positiveMax = 127, unsignedMax = 255; break;
    case kInt16: positiveMax = 32767, unsignedMax = 65535; break;
    case kInt32: positiveMax = 2147483647, unsignedMax = 4294967295u; break;
    // As doubles the 64-bit limits are 2^63 here and 2^64 for UInt64, so exactly those values pass
    // without an entry.
    case kInt64: positiveMax = 9223372036854775808.0, unsignedMax = UINT64_MAX; break;
    case kUInt8: positiveMax = 255, unsignedMax = 255; break;
    case kUInt16: positiveMax = 65535, unsignedMax = 65535; break;
    case kUInt32: positiveMax = 4294967295.0, unsignedMax = 4294967295u; break;
    case kUInt64: positiveMax = 18446744073709551615.0, unsignedMax = UINT64_MAX; break;
    default: return;
  }
  if (v < 0 || v > positiveMax) {
    log.Warnf("The value is out of range, value:{}, dataType:{}, range {}-{}", ::common::json::FormatNumber(v),
              DataTypeString(type), 0, unsignedMax);
  }
}

}  // namespace

// Checks the JSON kind against the type, then converts. Integers go through a double, so whole
// numbers beyond 2^53 can lose low digits, and a number out of range wraps: 300 as UInt8 becomes
// 44 with a warning. A wrong kind or an unhandled type fails with the value and the type's name.
std::expected<TypedValue, std::string> JSONToValue(std::uint32_t type, const nlohmann::json& value,
                                                   const Logger& log, Typing typing) {
  auto invalid = [&] {
    return std::unexpected(fmt::format("the value and dataType is not valid, value:{}, dataType:{}", JSONText(value),
                                       DataTypeString(type)));
  };
  switch (type) {
    // Type 0 takes any value and gives null without a check.
    case 0: return TypedValue();
    case kInt8:
    case kInt16:
    case kInt32:
    case kInt64:
    case kUInt8:
    case kUInt16:
    case kUInt32:
    case kUInt64:
    case kDateTime:
    case kFloat:
    case kDouble: {
      if (!value.is_number()) return invalid();
      double d = value.get<double>();
      if (type != kFloat && type != kDouble && type != kDateTime) RangeWarning(d, type, log);
      std::uint64_t bits = LowBits(d);
      if (typing == Typing::kHub) {
        if (auto v = HubInteger(type, static_cast<std::uint32_t>(bits), bits)) return std::move(*v);
      }
      switch (type) {
        case kInt8: return TypedValue(static_cast<std::int8_t>(bits));
        case kInt16: return TypedValue(static_cast<std::int16_t>(bits));
        case kInt32: return TypedValue(static_cast<std::int32_t>(bits));
        case kInt64: return TypedValue(static_cast<std::int64_t>(bits));
        case kUInt8: return TypedValue(static_cast<std::uint8_t>(bits));
        case kUInt16: return TypedValue(static_cast<std::uint16_t>(bits));
        case kUInt32: return TypedValue(static_cast<std::uint32_t>(bits));
        case kFloat: return TypedValue(static_cast<float>(d));
        case kDouble: return TypedValue(d);
        // UInt64 and DateTime end here with all 64 bits; DateTime does so under either typing, as
        // HubInteger does not take it.
        default: return TypedValue(bits);
      }
    }
    case kBoolean:
      if (!value.is_boolean()) return invalid();
      return TypedValue(value.get<bool>());
    case kString:
    case kText:
    case kUUID:
      if (!value.is_string()) return invalid();
      return TypedValue(value.get<std::string>());
    case kDataSet: {
      if (!value.is_array()) return invalid();
      List rows;
      // Every row is checked before the first is converted, so a single element that is not an
      // object refuses the whole array.
      for (const auto& e : value) {
        if (!e.is_object()) {
          return std::unexpected(fmt::format("the value and dataType is not valid, v2 value:{}, dataType:{}",
                                             JSONText(value), DataTypeString(type)));
        }
      }
      // The rows as the client wrote them, each member typed as the JSON
      // decoder gives it.
      std::function<TypedValue(const nlohmann::json&)> plain = [&](const nlohmann::json& j) -> TypedValue {
        switch (j.type()) {
          case nlohmann::json::value_t::boolean: return TypedValue(j.get<bool>());
          // Every number becomes a double, whole ones included, because no column types come with
          // the rows.
          case nlohmann::json::value_t::number_integer:
          case nlohmann::json::value_t::number_unsigned:
          case nlohmann::json::value_t::number_float: return TypedValue(j.get<double>());
          case nlohmann::json::value_t::string: return TypedValue(j.get<std::string>());
          case nlohmann::json::value_t::array: {
            List l;
            for (const auto& x : j) l.push_back(plain(x));
            return TypedValue(std::move(l));
          }
          case nlohmann::json::value_t::object: {
            Object o;
            for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = plain(it.value());
            return TypedValue(std::move(o));
          }
          default: return TypedValue();
        }
      };
      for (const auto& e : value) rows.push_back(plain(e));
      return TypedValue(std::move(rows));
    }
    default: return invalid();
  }
}

namespace {

// Sets the value field of a metric or property value for `type`; false when
// the type is one the builders do not make.
template <class M>
std::expected<bool, std::string> SetValueField(M& m, std::uint32_t type, const nlohmann::json& value) {
  auto wrong = [&] { return std::unexpected("property type is not " + std::string(DataTypeString(type))); };
  switch (type) {
    case kInt8:
    case kInt16:
    case kInt32:
    case kUInt8:
    case kUInt16:
      if (!value.is_number()) return wrong();
      // Not cut to the type's width: 300 as UInt8 is stored as 300 and -1 as 4294967295. Scalar
      // does the narrowing when the field is read under the default typing.
      m.set_int_value(static_cast<std::uint32_t>(LowBits(value.get<double>())));
      return true;
    case kInt64:
    case kUInt32:
    case kUInt64:
    case kDateTime:
      if (!value.is_number()) return wrong();
      // UInt32 belongs here because Scalar reads it from long_value.
      m.set_long_value(LowBits(value.get<double>()));
      return true;
    case kFloat:
      if (!value.is_number()) return wrong();
      m.set_float_value(static_cast<float>(value.get<double>()));
      return true;
    case kDouble:
      if (!value.is_number()) return wrong();
      m.set_double_value(value.get<double>());
      return true;
    case kBoolean:
      if (!value.is_boolean()) return wrong();
      m.set_boolean_value(value.get<bool>());
      return true;
    case kString:
    case kText:
    case kUUID:
      if (!value.is_string()) return wrong();
      m.set_string_value(value.get<std::string>());
      return true;
    // Type 0, datasets, bytes, files, templates and property sets end here with no field set,
    // which is not a failure.
    default: return false;
  }
}

}  // namespace

// Callers need two checks: a failure text when the JSON kind does not fit the type, and a null
// pointer inside a success when the type is not built. Only a non-null pointer carries a metric.
std::expected<std::unique_ptr<pb::Payload_Metric>, std::string> ToMetic(std::string_view name, std::uint32_t type,
                                                                       const nlohmann::json& value,
                                                                       std::uint64_t timestamp) {
  auto m = std::make_unique<Metric>();
  auto set = SetValueField(*m, type, value);
  if (!set) return std::unexpected(set.error());
  if (!*set) return std::unique_ptr<Metric>();
  m->set_name(std::string(name));
  m->set_timestamp(timestamp);
  m->set_datatype(type);
  // Written although it is false, so that the flag is present in the message.
  m->set_is_null(false);
  return m;
}

// Has the same three outcomes as ToMetic, but sets only the type and the null flag beside the
// value.
std::expected<std::unique_ptr<pb::Payload_PropertyValue>, std::string> JSONToPropertyValue(
    std::uint32_t type, const nlohmann::json& value) {
  auto p = std::make_unique<PropertyValue>();
  auto set = SetValueField(*p, type, value);
  if (!set) return std::unexpected(set.error());
  if (!*set) return std::unique_ptr<PropertyValue>();
  p->set_type(type);
  p->set_is_null(false);
  return p;
}

}  // namespace nodeward::help
