/*
 * Converts ids and times to JSON and reads loosely typed values out of stored JSON. A caller
 * parses the text, finds a value with Lookup and passes the pointer to AsText or AsInt, which
 * accept nullptr, so an absent value needs no check in between.
 */
#include "ownerset/pkg/model/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace ownerset::model {

void to_json(Json& j, const Uuid& id) { j = id.String(); }

void to_json(Json& j, const Time& t) { j = t.Rfc3339Nano(); }

std::optional<Json> ParseJson(std::string_view text) {
  // The last argument turns exceptions off; bad input comes back as a discarded value instead.
  Json out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

// Takes one key per round; "data.network" reads "data", then "network" inside it. Arrays are not
// entered and give nullptr. The result points into root, so it must not outlive or survive changes
// to it.
const Json* Lookup(const Json& root, std::string_view path) {
  const Json* at = &root;
  while (true) {
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

std::string AsText(const Json* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

std::int64_t AsInt(const Json* value) {
  if (value == nullptr) return 0;
  auto fromDouble = [](double d) -> std::int64_t {
    // Casting a double outside the 64-bit range is undefined, so the bounds stay just below 2^63,
    // about 9.22e18.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  };
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) return fromDouble(value->get<double>());
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    // The whole text must be used up: "2.9" stops at the dot here, is read as a double below and
    // gives 2, while "5 GB" fails both ways and gives 0.
    if (ec == std::errc() && end == s.data() + s.size()) return i;
    double d = 0;
    auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (dec == std::errc() && dend == s.data() + s.size()) return fromDouble(d);
  }
  return 0;
}

}  // namespace ownerset::model
