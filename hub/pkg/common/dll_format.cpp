#include "hub/pkg/common/dll_format.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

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

std::expected<ProductLine, Error> ProductLineFrom(const nlohmann::json& names) {
  if (!names.is_array()) {
    return std::unexpected(Error{"productLine is not a list"});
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

std::expected<Ordered, Error> IPRangesFrom(const nlohmann::json& addresses) {
  if (!addresses.is_array()) {
    return std::unexpected(Error{"ipList is not a list"});
  }
  Ordered ranges = Ordered::array();
  for (const auto& address : addresses) {
    if (!address.is_string()) {
      return std::unexpected(Error{"ipList holds an element that is not a text"});
    }
    const auto& text = address.get_ref<const std::string&>();
    ranges.push_back(ToJson(IPRange{text, text}));
  }
  return ranges;
}

// "<", ">" and "&" only ever occur inside JSON strings, so the whole text can
// be rewritten without tracking string boundaries.
std::string EscapeHtmlCharacters(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, Error> FormatForDll(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(Error{"search arguments are not a JSON object"});
  }
  try {
    // nlohmann::json keeps object keys sorted at every level; ordered_json keeps
    // insertion order. Converting through std::map keeps both properties: the
    // input's objects stay sorted, the records keep their declared order.
    std::map<std::string, Ordered> table;
    for (const auto& [key, member] : value.items()) {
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
    return EscapeHtmlCharacters(out.dump());
  } catch (const nlohmann::json::exception& e) {
    // Only invalid UTF-8 in a text gets here; the message names the offending
    // byte position, not the text.
    return std::unexpected(Error{e.what()});
  }
}

}  // namespace hub::common
