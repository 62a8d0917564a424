/*
 * Reads SenML JSON text into records and prints records as one line for logs. DecodeSenML parses
 * the text, walks the list, looks up the known members of each record and checks their JSON types
 * before storing them. The first wrong type ends the decode, so a caller gets a whole pack or an
 * error. Base names stay in the records that carry them; applying them to later records is left to
 * the caller.
 */
#include "lwm2m-server/internal/app/lwm2m/senml.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace lwm2m::app {

namespace {

// Folds ASCII letters only: "BN" equals "bn", while the bytes of other characters must match
// exactly.
bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kMembers[] = {"bn", "n", "vs", "v", "vd", "vb"};

std::string TypeError(std::string_view member, std::string_view want, const nlohmann::json& got) {
  return fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", got.type_name(), member, want);
}

}  // namespace

std::expected<JSONPayload, std::string> DecodeSenML(std::string_view text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("invalid character in SenML JSON payload");
  JSONPayload pack;
  if (doc.is_null()) return pack;
  if (!doc.is_array()) return std::unexpected(TypeError("", "[]senml.Record", doc));
  pack.reserve(doc.size());
  for (const auto& item : doc) {
    SenMLRecord record;
    // A null entry still becomes a record, with empty names and no values, so the pack keeps the
    // length of the list.
    if (item.is_null()) {
      pack.push_back(std::move(record));
      continue;
    }
    if (!item.is_object()) return std::unexpected(TypeError("", "senml.Record", item));
    for (std::string_view member : kMembers) {
      // An exact name wins; else the last member that matches without case.
      const nlohmann::json* value = nullptr;
      if (auto it = item.find(std::string(member)); it != item.end()) {
        value = &*it;
      } else {
        // The JSON object iterates in sorted key order, not in text order: of "BN" and "Bn", "Bn"
        // comes last and wins.
        for (auto it2 = item.begin(); it2 != item.end(); ++it2) {
          if (SameFold(it2.key(), member)) value = &it2.value();
        }
      }
      // A null member counts as absent and leaves its field unset.
      if (value == nullptr || value->is_null()) continue;
      if (member == "bn" || member == "n" || member == "vs" || member == "vd") {
        if (!value->is_string()) return std::unexpected(TypeError(member, "string", *value));
        const auto& s = value->get_ref<const std::string&>();
        if (member == "bn") record.BaseName = s;
        else if (member == "n") record.Name = s;
        else if (member == "vs") record.StringValue = s;
        else record.DataValue = s;
      } else if (member == "v") {
        // Integers pass too: 5 is stored as 5.0.
        if (!value->is_number()) return std::unexpected(TypeError(member, "float64", *value));
        record.Value = value->get<double>();
      } else {
        if (!value->is_boolean()) return std::unexpected(TypeError(member, "bool", *value));
        record.BoolValue = value->get<bool>();
      }
    }
    pack.push_back(std::move(record));
  }
  return pack;
}

std::string PackText(const JSONPayload& pack) {
  std::string out = "[";
  for (const auto& r : pack) {
    // Beyond the opening bracket, a length above 1 means that a record is already written and
    // needs a separator.
    if (out.size() > 1) out += " ";
    out += fmt::format("{{bn:{} n:{}", r.BaseName, r.Name);
    if (r.StringValue) out += fmt::format(" vs:{}", *r.StringValue);
    if (r.Value) out += fmt::format(" v:{}", *r.Value);
    if (r.DataValue) out += fmt::format(" vd:{}", *r.DataValue);
    if (r.BoolValue) out += fmt::format(" vb:{}", *r.BoolValue);
    out += "}";
  }
  return out + "]";
}

}  // namespace lwm2m::app
