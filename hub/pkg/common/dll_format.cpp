#include "hub/pkg/common/dll_format.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "common/json/encode.hpp"

namespace hub::common {

namespace {

using Ordered = nlohmann::ordered_json;

// The declared order of ProductLine is the order of its JSON object.
constexpr std::array<std::pair<std::string_view, bool ProductLine::*>, 7> kProductLineFields{{
    {"switch", &ProductLine::Switch},
    {"wireless", &ProductLine::Wireless},
    {"camera", &ProductLine::Camera},
    {"protocolGateway", &ProductLine::ProtocolGateway},
    {"serial", &ProductLine::Serial},
    {"io", &ProductLine::IO},
    {"ipc", &ProductLine::IPC},
}};

Ordered ToJson(const ProductLine& line) {
  Ordered out = Ordered::object();
  for (const auto& [key, field] : kProductLineFields) {
    out[std::string(key)] = line.*field;
  }
  return out;
}

Ordered ToJson(const IPRange& range) {
  Ordered out = Ordered::object();
  out["startIp"] = range.StartIP;
  out["endIp"] = range.EndIP;
  return out;
}

std::expected<ProductLine, std::string> ProductLineFrom(const nlohmann::json& names) {
  if (!names.is_array()) {
    return std::unexpected(std::string("productLine is not a list"));
  }
  ProductLine line;
  for (const auto& name : names) {
    if (!name.is_string()) {
      continue;
    }
    for (const auto& [key, field] : kProductLineFields) {
      if (name.get_ref<const std::string&>() == key) {
        line.*field = true;
      }
    }
  }
  return line;
}

std::expected<Ordered, std::string> IPRangesFrom(const nlohmann::json& addresses) {
  if (!addresses.is_array()) {
    return std::unexpected(std::string("ipList is not a list"));
  }
  Ordered ranges = Ordered::array();
  for (const auto& address : addresses) {
    if (!address.is_string()) {
      return std::unexpected(std::string("ipList holds an element that is not a text"));
    }
    const auto& text = address.get_ref<const std::string&>();
    ranges.push_back(ToJson(IPRange{text, text}));
  }
  return ranges;
}

}  // namespace

std::expected<std::string, std::string> FormatForDll(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(std::string("search arguments are not a JSON object"));
  }
  try {
    // The arguments pass through a loosely typed JSON value first, as the
    // library's other callers hand them over: numbers become doubles and
    // invalid UTF-8 becomes U+FFFD. nlohmann::json keeps object keys sorted
    // at every level, ordered_json keeps insertion order; going through
    // std::map keeps both: the input's objects sorted, the records declared.
    nlohmann::json generic =
        ::common::json::DecodeGeneric(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::map<std::string, Ordered> table;
    for (const auto& [key, member] : generic.items()) {
      table.emplace(key, Ordered::parse(member.dump()));
    }
    if (auto it = value.find("productLine"); it != value.end() && !it->is_null()) {
      auto line = ProductLineFrom(*it);
      if (!line) {
        return std::unexpected(line.error());
      }
      table["productLine"] = ToJson(*line);
    }
    if (auto it = value.find("ipList"); it != value.end() && !it->is_null()) {
      auto ranges = IPRangesFrom(*it);
      if (!ranges) {
        return std::unexpected(ranges.error());
      }
      table["ipRange"] = std::move(*ranges);
      table.erase("ipList");
    }
    Ordered out = Ordered::object();
    for (auto& [key, member] : table) {
      out[key] = std::move(member);
    }
    return ::common::json::Encode(out);
  } catch (const nlohmann::json::exception& e) {
    // Not expected after the replacing dump above; kept so that a parser
    // surprise becomes an error, not a fault.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace hub::common
