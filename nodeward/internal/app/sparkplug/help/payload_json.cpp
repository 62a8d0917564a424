#include "nodeward/internal/app/sparkplug/help/payload_json.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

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

// Builds one JSON text; the first value without a JSON form stops it.
class Writer {
 public:
  std::string out;
  std::string error;

  bool ok() const { return error.empty(); }

  void Key(std::string_view key, bool& first) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;  // schema names need no escapes
    out += "\":";
  }
  void Text(const std::string& text) { ::common::json::EncodeTo(out, nlohmann::json(text)); }
  void Unsigned(std::uint64_t v) { out += std::to_string(v); }
  void Bool(bool v) { out += v ? "true" : "false"; }
  template <class F>
  void Float(F v) {
    if (std::isnan(v)) {
      Fail("json: unsupported value: NaN");
    } else if (std::isinf(v)) {
      Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    } else {
      out += ::common::json::FormatNumber(v);
    }
  }
  void Fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }
  void Base64(const std::string& bytes) {
    out += '"';
    AppendBase64(out, bytes);
    out += '"';
  }
  void Texts(const google::protobuf::RepeatedPtrField<std::string>& texts) {
    out += '[';
    for (int i = 0; i < texts.size(); ++i) {
      if (i) out += ',';
      Text(texts[i]);
    }
    out += ']';
  }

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

  void Properties(const PropertySet& s) {
    bool first = true;
    out += '{';
    if (s.keys_size() > 0) Key("keys", first), Texts(s.keys());
    if (s.values_size() > 0) {
      Key("values", first);
      out += '[';
      for (int i = 0; i < s.values_size(); ++i) {
        if (i) out += ',';
        Property(s.values(i));
      }
      out += ']';
    }
    out += '}';
  }

  void PropertyList(const PropertySetList& l) {
    bool first = true;
    out += '{';
    if (l.propertyset_size() > 0) {
      Key("propertyset", first);
      out += '[';
      for (int i = 0; i < l.propertyset_size(); ++i) {
        if (i) out += ',';
        Properties(l.propertyset(i));
      }
      out += ']';
    }
    out += '}';
  }

  void Property(const PropertyValue& p) {
    bool first = true;
    out += '{';
    if (p.has_type()) Key("type", first), Unsigned(p.type());
    if (p.has_is_null()) Key("is_null", first), Bool(p.is_null());
    Key("Value", first);
    using C = PropertyValue::ValueCase;
    switch (p.value_case()) {
      case C::kIntValue: out += "{\"IntValue\":", Unsigned(p.int_value()), out += '}'; break;
      case C::kLongValue: out += "{\"LongValue\":", Unsigned(p.long_value()), out += '}'; break;
      case C::kFloatValue: out += "{\"FloatValue\":", Float(p.float_value()), out += '}'; break;
      case C::kDoubleValue: out += "{\"DoubleValue\":", Float(p.double_value()), out += '}'; break;
      case C::kBooleanValue: out += "{\"BooleanValue\":", Bool(p.boolean_value()), out += '}'; break;
      case C::kStringValue: out += "{\"StringValue\":", Text(p.string_value()), out += '}'; break;
      case C::kPropertysetValue: out += "{\"PropertysetValue\":", Properties(p.propertyset_value()), out += '}'; break;
      case C::kPropertysetsValue:
        out += "{\"PropertysetsValue\":", PropertyList(p.propertysets_value()), out += '}';
        break;
      case C::kExtensionValue: out += "{\"ExtensionValue\":{}}"; break;
      default: out += "null";
    }
    out += '}';
  }

  void Cell(const DataSetValue& v) {
    out += "{\"Value\":";
    using C = DataSetValue::ValueCase;
    switch (v.value_case()) {
      case C::kIntValue: out += "{\"IntValue\":", Unsigned(v.int_value()), out += '}'; break;
      case C::kLongValue: out += "{\"LongValue\":", Unsigned(v.long_value()), out += '}'; break;
      case C::kFloatValue: out += "{\"FloatValue\":", Float(v.float_value()), out += '}'; break;
      case C::kDoubleValue: out += "{\"DoubleValue\":", Float(v.double_value()), out += '}'; break;
      case C::kBooleanValue: out += "{\"BooleanValue\":", Bool(v.boolean_value()), out += '}'; break;
      case C::kStringValue: out += "{\"StringValue\":", Text(v.string_value()), out += '}'; break;
      case C::kExtensionValue: out += "{\"ExtensionValue\":{}}"; break;
      default: out += "null";
    }
    out += '}';
  }

  void Dataset(const DataSet& d) {
    bool first = true;
    out += '{';
    if (d.has_num_of_columns()) Key("num_of_columns", first), Unsigned(d.num_of_columns());
    if (d.columns_size() > 0) Key("columns", first), Texts(d.columns());
    if (d.types_size() > 0) {
      Key("types", first);
      out += '[';
      for (int i = 0; i < d.types_size(); ++i) {
        if (i) out += ',';
        Unsigned(d.types(i));
      }
      out += ']';
    }
    if (d.rows_size() > 0) {
      Key("rows", first);
      out += '[';
      for (int i = 0; i < d.rows_size() && ok(); ++i) {
        if (i) out += ',';
        const auto& row = d.rows(i);
        out += '{';
        if (row.elements_size() > 0) {
          out += "\"elements\":[";
          for (int j = 0; j < row.elements_size(); ++j) {
            if (j) out += ',';
            Cell(row.elements(j));
          }
          out += ']';
        }
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }

  void Param(const Parameter& p) {
    bool first = true;
    out += '{';
    if (p.has_name()) Key("name", first), Text(p.name());
    if (p.has_type()) Key("type", first), Unsigned(p.type());
    Key("Value", first);
    using C = Parameter::ValueCase;
    switch (p.value_case()) {
      case C::kIntValue: out += "{\"IntValue\":", Unsigned(p.int_value()), out += '}'; break;
      case C::kLongValue: out += "{\"LongValue\":", Unsigned(p.long_value()), out += '}'; break;
      case C::kFloatValue: out += "{\"FloatValue\":", Float(p.float_value()), out += '}'; break;
      case C::kDoubleValue: out += "{\"DoubleValue\":", Float(p.double_value()), out += '}'; break;
      case C::kBooleanValue: out += "{\"BooleanValue\":", Bool(p.boolean_value()), out += '}'; break;
      case C::kStringValue: out += "{\"StringValue\":", Text(p.string_value()), out += '}'; break;
      case C::kExtensionValue: out += "{\"ExtensionValue\":{}}"; break;
      default: out += "null";
    }
    out += '}';
  }

  void Tmpl(const Template& t) {
    bool first = true;
    out += '{';
    if (t.has_version()) Key("version", first), Text(t.version());
    if (t.metrics_size() > 0) {
      Key("metrics", first);
      out += '[';
      for (int i = 0; i < t.metrics_size() && ok(); ++i) {
        if (i) out += ',';
        MetricObject(t.metrics(i));
      }
      out += ']';
    }
    if (t.parameters_size() > 0) {
      Key("parameters", first);
      out += '[';
      for (int i = 0; i < t.parameters_size(); ++i) {
        if (i) out += ',';
        Param(t.parameters(i));
      }
      out += ']';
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
    using C = Metric::ValueCase;
    switch (m.value_case()) {
      case C::kIntValue: out += "{\"IntValue\":", Unsigned(m.int_value()), out += '}'; break;
      case C::kLongValue: out += "{\"LongValue\":", Unsigned(m.long_value()), out += '}'; break;
      case C::kFloatValue: out += "{\"FloatValue\":", Float(m.float_value()), out += '}'; break;
      case C::kDoubleValue: out += "{\"DoubleValue\":", Float(m.double_value()), out += '}'; break;
      case C::kBooleanValue: out += "{\"BooleanValue\":", Bool(m.boolean_value()), out += '}'; break;
      case C::kStringValue: out += "{\"StringValue\":", Text(m.string_value()), out += '}'; break;
      case C::kBytesValue: out += "{\"BytesValue\":", Base64(m.bytes_value()), out += '}'; break;
      case C::kDatasetValue: out += "{\"DatasetValue\":", Dataset(m.dataset_value()), out += '}'; break;
      case C::kTemplateValue: out += "{\"TemplateValue\":", Tmpl(m.template_value()), out += '}'; break;
      case C::kExtensionValue: out += "{\"ExtensionValue\":{}}"; break;
      default: out += "null";
    }
    out += '}';
  }

  void PayloadObject(const pb::Payload& p) {
    bool first = true;
    out += '{';
    if (p.has_timestamp()) Key("timestamp", first), Unsigned(p.timestamp());
    if (p.metrics_size() > 0) {
      Key("metrics", first);
      out += '[';
      for (int i = 0; i < p.metrics_size() && ok(); ++i) {
        if (i) out += ',';
        MetricObject(p.metrics(i));
      }
      out += ']';
    }
    if (p.has_seq()) Key("seq", first), Unsigned(p.seq());
    if (p.has_uuid()) Key("uuid", first), Text(p.uuid());
    if (p.has_body() && !p.body().empty()) Key("body", first), Base64(p.body());
    out += '}';
  }
};

std::expected<std::string, std::string> Finish(Writer& w) {
  if (!w.ok()) return std::unexpected(std::move(w.error));
  return std::move(w.out);
}

}  // namespace

std::expected<std::string, std::string> PayloadJSON(const pb::Payload& payload) {
  Writer w;
  w.out.reserve(256);
  w.PayloadObject(payload);
  return Finish(w);
}

std::expected<std::string, std::string> MetricJSON(const pb::Payload_Metric& metric) {
  Writer w;
  w.MetricObject(metric);
  return Finish(w);
}

std::expected<void, std::string> AppendTemplateJSON(std::string& out, const pb::Payload_Template& tmpl) {
  Writer w;
  w.Tmpl(tmpl);
  if (!w.ok()) return std::unexpected(std::move(w.error));
  out += w.out;
  return {};
}

}  // namespace nodeward::help
