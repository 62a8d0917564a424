/*
 * Writes Sparkplug protobuf messages as JSON text, member by member in a fixed order. The entry
 * points create a Writer, let it walk the message and then return either its text or its error.
 * The Writer appends to one buffer and calls itself for nested templates and property sets.
 * Optional fields appear when they are present and repeated ones when they are not empty, while
 * "Value" is written even when unset. NaN and infinities have no JSON form; the first one found
 * becomes the error and the partial text is dropped.
 */
#include "nodeward/internal/app/sparkplug/help/payload_json.hpp"

#include <cmath>

#include "common/json/encode.hpp"
#include "nodeward/internal/app/sparkplug/help/base64.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::help {

namespace {

using Metric = pb::Payload_Metric;
using PropertySet = pb::Payload_PropertySet;
using PropertySetList = pb::Payload_PropertySetList;
using PropertyValue = pb::Payload_PropertyValue;
using DataSet = pb::Payload_DataSet;
using DataSetValue = pb::Payload_DataSet_DataSetValue;
using Template = pb::Payload_Template;
using Parameter = pb::Payload_Template_Parameter;
using MetaData = pb::Payload_MetaData;

// The checks come before the append, so a failure leaves `out` as it was. Keeping the type F
// passes a float on as a float, not widened to double.
template <class F>
std::expected<void, std::string> AppendFloat(std::string& out, F v) {
  if (std::isnan(v)) return std::unexpected(std::string("json: unsupported value: NaN"));
  if (std::isinf(v)) {
    return std::unexpected(std::string(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  out += ::common::json::FormatNumber(v);
  return {};
}

// Builds one JSON text; the first value without a JSON form stops it.
class Writer {
 public:
  // After a failure this holds broken JSON, such as a key with no value, so check ok() before
  // using it.
  std::string out;
  // Empty means no failure, so a message given to Fail must not be empty.
  std::string error;

  bool ok() const { return error.empty(); }

  // `first` belongs to the caller, one per JSON object, and is cleared by the first key written.
  // Callers join Key and the value with a comma operator so that one `if` governs both; splitting
  // them would write a value without its key.
  void Key(std::string_view key, bool& first) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;  // schema names need no escapes
    out += "\":";
  }
  void Text(const std::string& text) { ::common::json::EncodeTextTo(out, text); }
  // Integers are written as plain decimal digits, so 18446744073709551615 keeps all its digits.
  void Unsigned(std::uint64_t v) { out += std::to_string(v); }
  void Bool(bool v) { out += v ? "true" : "false"; }
  template <class F>
  void Float(F v) {
    if (auto r = AppendFloat(out, v); !r) Fail(std::move(r.error()));
  }
  // Later failures do not replace the first, so the caller gets the one met first in writing
  // order.
  void Fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }
  void Base64(const std::string& bytes) {
    out += '"';
    AppendBase64(out, bytes);
    out += '"';
  }
  // A JSON array of `items`, each written by `each`.
  template <class Items, class Each>
  void Array(const Items& items, Each each) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
      // Stops at the first failed item, which saves walking the rest of a large list. Single
      // members do not check, so some writing may still follow a failure.
      if (!ok()) break;
      if (!first) out += ',';
      first = false;
      each(item);
    }
    out += ']';
  }
  void Texts(const google::protobuf::RepeatedPtrField<std::string>& texts) {
    Array(texts, [&](const std::string& t) { Text(t); });
  }

  // The "Value" member's object: {"<Choice>":<value>}.
  template <class Write>
  void Choice(std::string_view name, Write write) {
    out += "{\"";
    out += name;
    out += "\":";
    write();
    out += '}';
  }
  // The value choices that metrics, property values, dataset cells and
  // template parameters share; false when `m` holds one of its own.
  template <class M>
  bool SharedValue(const M& m) {
    // The choice depends on which field is set, not on the declared datatype: an Int64 metric
    // holding int_value 9 gives {"IntValue":9}. Integers stay unsigned, so an Int8 of -1 sent as
    // 4294967295 is written as that number.
    switch (m.value_case()) {
      case M::kIntValue: Choice("IntValue", [&] { Unsigned(m.int_value()); }); return true;
      case M::kLongValue: Choice("LongValue", [&] { Unsigned(m.long_value()); }); return true;
      case M::kFloatValue: Choice("FloatValue", [&] { Float(m.float_value()); }); return true;
      case M::kDoubleValue: Choice("DoubleValue", [&] { Float(m.double_value()); }); return true;
      case M::kBooleanValue: Choice("BooleanValue", [&] { Bool(m.boolean_value()); }); return true;
      case M::kStringValue: Choice("StringValue", [&] { Text(m.string_value()); }); return true;
      // An extension is written as an empty object whatever it contains.
      case M::kExtensionValue: out += "{\"ExtensionValue\":{}}"; return true;
      case M::VALUE_NOT_SET: out += "null"; return true;
      // Nothing has been written at this point, so the caller must add the value itself or the
      // "Value" key stays without one.
      default: return false;
    }
  }

  // Presence decides, not content: a size explicitly set to 0 is written as "size":0, an unset one
  // is left out.
  void Metadata(const MetaData& m) {
    bool first = true;
    out += '{';
    if (m.has_is_multi_part()) Key("is_multi_part", first), Bool(m.is_multi_part());
    if (m.has_content_type()) Key("content_type", first), Text(m.content_type());
    if (m.has_size()) Key("size", first), Unsigned(m.size());
    if (m.has_seq()) Key("seq", first), Unsigned(m.seq());
    if (m.has_file_name()) Key("file_name", first), Text(m.file_name());
    if (m.has_file_type()) Key("file_type", first), Text(m.file_type());
    if (m.has_md5()) Key("md5", first), Text(m.md5());
    if (m.has_description()) Key("description", first), Text(m.description());
    out += '}';
  }

  // Keys and values stay two separate arrays as in the message. They are not paired, so lists of
  // different lengths are written as they are.
  void Properties(const PropertySet& s) {
    bool first = true;
    out += '{';
    if (s.keys_size() > 0) Key("keys", first), Texts(s.keys());
    if (s.values_size() > 0) Key("values", first), Array(s.values(), [&](const PropertyValue& v) { Property(v); });
    out += '}';
  }

  void PropertyList(const PropertySetList& l) {
    bool first = true;
    out += '{';
    if (l.propertyset_size() > 0) {
      Key("propertyset", first), Array(l.propertyset(), [&](const PropertySet& s) { Properties(s); });
    }
    out += '}';
  }

  // The null flag does not suppress "Value"; both are written as they stand. A property can hold
  // sets of further properties, so this recurses through Properties.
  void Property(const PropertyValue& p) {
    bool first = true;
    out += '{';
    if (p.has_type()) Key("type", first), Unsigned(p.type());
    if (p.has_is_null()) Key("is_null", first), Bool(p.is_null());
    Key("Value", first);
    if (!SharedValue(p)) {
      // SharedValue has handled the unset case and the simple ones, which leaves the single set
      // and the list of sets.
      if (p.value_case() == PropertyValue::kPropertysetValue) {
        Choice("PropertysetValue", [&] { Properties(p.propertyset_value()); });
      } else {
        Choice("PropertysetsValue", [&] { PropertyList(p.propertysets_value()); });
      }
    }
    out += '}';
  }

  void Cell(const DataSetValue& v) {
    out += "{\"Value\":";
    SharedValue(v);  // a cell has no choice of its own
    out += '}';
  }

  void Dataset(const DataSet& d) {
    bool first = true;
    out += '{';
    if (d.has_num_of_columns()) Key("num_of_columns", first), Unsigned(d.num_of_columns());
    if (d.columns_size() > 0) Key("columns", first), Texts(d.columns());
    if (d.types_size() > 0) Key("types", first), Array(d.types(), [&](std::uint32_t t) { Unsigned(t); });
    if (d.rows_size() > 0) {
      Key("rows", first);
      // A row without elements becomes {}, so the number of rows is kept.
      Array(d.rows(), [&](const DataSet::Row& row) {
        out += '{';
        if (row.elements_size() > 0) {
          out += "\"elements\":";
          Array(row.elements(), [&](const DataSetValue& v) { Cell(v); });
        }
        out += '}';
      });
    }
    out += '}';
  }

  void Param(const Parameter& p) {
    bool first = true;
    out += '{';
    if (p.has_name()) Key("name", first), Text(p.name());
    if (p.has_type()) Key("type", first), Unsigned(p.type());
    Key("Value", first);
    SharedValue(p);  // a parameter has no choice of its own
    out += '}';
  }

  // Template metrics go through MetricObject, which comes back here for a metric that holds a
  // template; the recursion is as deep as the message's nesting.
  void Tmpl(const Template& t) {
    bool first = true;
    out += '{';
    if (t.has_version()) Key("version", first), Text(t.version());
    if (t.metrics_size() > 0) Key("metrics", first), Array(t.metrics(), [&](const Metric& m) { MetricObject(m); });
    if (t.parameters_size() > 0) {
      Key("parameters", first), Array(t.parameters(), [&](const Parameter& p) { Param(p); });
    }
    if (t.has_template_ref()) Key("template_ref", first), Text(t.template_ref());
    if (t.has_is_definition()) Key("is_definition", first), Bool(t.is_definition());
    out += '}';
  }

  void MetricObject(const Metric& m) {
    bool first = true;
    out += '{';
    if (m.has_name()) Key("name", first), Text(m.name());
    if (m.has_alias()) Key("alias", first), Unsigned(m.alias());
    if (m.has_timestamp()) Key("timestamp", first), Unsigned(m.timestamp());
    if (m.has_datatype()) Key("datatype", first), Unsigned(m.datatype());
    if (m.has_is_historical()) Key("is_historical", first), Bool(m.is_historical());
    if (m.has_is_transient()) Key("is_transient", first), Bool(m.is_transient());
    if (m.has_is_null()) Key("is_null", first), Bool(m.is_null());
    if (m.has_metadata()) Key("metadata", first), Metadata(m.metadata());
    if (m.has_properties()) Key("properties", first), Properties(m.properties());
    Key("Value", first);
    if (!SharedValue(m)) {
      switch (m.value_case()) {
        case Metric::kBytesValue: Choice("BytesValue", [&] { Base64(m.bytes_value()); }); break;
        case Metric::kDatasetValue: Choice("DatasetValue", [&] { Dataset(m.dataset_value()); }); break;
        // The default stands for the template, the one choice left. A new value choice in the
        // schema would land here too, so it needs its own case.
        default: Choice("TemplateValue", [&] { Tmpl(m.template_value()); });
      }
    }
    out += '}';
  }

  void PayloadObject(const pb::Payload& p) {
    bool first = true;
    out += '{';
    if (p.has_timestamp()) Key("timestamp", first), Unsigned(p.timestamp());
    if (p.metrics_size() > 0) Key("metrics", first), Array(p.metrics(), [&](const Metric& m) { MetricObject(m); });
    if (p.has_seq()) Key("seq", first), Unsigned(p.seq());
    if (p.has_uuid()) Key("uuid", first), Text(p.uuid());
    // Unlike the other optional fields, a body that is present but empty is left out; an empty
    // uuid is still written as "".
    if (p.has_body() && !p.body().empty()) Key("body", first), Base64(p.body());
    out += '}';
  }
};

// Moves the text or the error out, so the Writer must not be used afterwards.
std::expected<std::string, std::string> Finish(Writer& w) {
  if (!w.ok()) return std::unexpected(std::move(w.error));
  return std::move(w.out);
}

}  // namespace

std::expected<std::string, std::string> PayloadJSON(const pb::Payload& payload) {
  Writer w;
  // A starting capacity that spares small payloads repeated growth; longer text still grows the
  // buffer.
  w.out.reserve(256);
  w.PayloadObject(payload);
  return Finish(w);
}

std::expected<std::string, std::string> MetricJSON(const pb::Payload_Metric& metric) {
  Writer w;
  w.MetricObject(metric);
  return Finish(w);
}

// Plain overloads for float and double let other code use the template above, which is local to
// this source.
std::expected<void, std::string> AppendFloatJSON(std::string& out, float v) { return AppendFloat(out, v); }

std::expected<void, std::string> AppendFloatJSON(std::string& out, double v) { return AppendFloat(out, v); }

std::expected<void, std::string> AppendTemplateJSON(std::string& out, const pb::Payload_Template& tmpl) {
  // The template goes into a Writer of its own and is appended once complete, so a failure deep
  // inside it leaves the caller's `out` unchanged.
  Writer w;
  w.Tmpl(tmpl);
  if (!w.ok()) return std::unexpected(std::move(w.error));
  out += w.out;
  return {};
}

}  // namespace nodeward::help
