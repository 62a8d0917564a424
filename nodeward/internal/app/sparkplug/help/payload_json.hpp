#pragma once

#include <expected>
#include <string>

namespace org::eclipse::tahu::protobuf {
class Payload;
class Payload_Metric;
class Payload_Template;
}  // namespace org::eclipse::tahu::protobuf

// The JSON form of a received Sparkplug B payload, as data events carry it:
// every field the message holds, in the schema's field order and with its
// names; a repeated field only when it has elements; each value choice as a
// final "Value" member (null when none is set). A float that is not a number
// or infinite has no JSON form and fails the whole text.
namespace nodeward::help {

namespace pb = org::eclipse::tahu::protobuf;

std::expected<std::string, std::string> PayloadJSON(const pb::Payload& payload);
std::expected<std::string, std::string> MetricJSON(const pb::Payload_Metric& metric);
// A float as a JSON number; NaN and the infinities have none, and the
// failure names them.
std::expected<void, std::string> AppendFloatJSON(std::string& out, float v);
std::expected<void, std::string> AppendFloatJSON(std::string& out, double v);
std::expected<void, std::string> AppendTemplateJSON(std::string& out, const pb::Payload_Template& tmpl);

}  // namespace nodeward::help
