/*
 * Keeps a configuration as text plus its parsed tree and answers typed look-ups on the tree.
 * SetText is the one place that writes both, so they stay in step; the constructors and Merge go
 * through it. Each getter calls Find to walk the dotted path, then converts whatever kind of value
 * it meets. The bool in a result tells only whether the path exists, so a value that cannot be
 * converted gives zero with true. MaskCredentials is separate and works on text alone.
 */
#include "hub/runtime/confmap/confmap.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/json/encode.hpp"
#include "hub/internal/utils/mergemaps.hpp"

namespace hub::confmap {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal would otherwise read past the end of
  // a shorter b. The casts are needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<int64_t> ParseInteger(std::string_view s) {
  // An optional "-" and digits only.
  if (s.empty()) return std::nullopt;
  // A lone "-" is refused here, as no digit follows it.
  size_t start = s[0] == '-' ? 1 : 0;
  if (start == s.size()) return std::nullopt;
  if (!std::all_of(s.begin() + start, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits beyond the int64_t range end here, so GetInt reads such a string as 0, whereas a JSON
  // number that is too large is clamped.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  // from_chars does not accept a leading plus sign, so it is dropped first: "+1.5" reads as 1.5.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Drops the fraction towards zero, so -1.9 gives -1, and clamps what does not fit, because casting
// an out-of-range double to an integer is undefined.
int64_t TruncateToInt(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64_t, so the comparison must
  // include equality.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

double AsDouble(const nlohmann::json& v) {
  // Unsigned must be tested first: is_number_integer is also true for unsigned values, and reading
  // a large one as int64_t would turn it negative.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

void MaskIn(nlohmann::json& v) {
  static constexpr std::string_view kCredentialKeys[] = {"password",        "rootPw",   "authPassowrd",
                                                         "privatePassword", "readComm", "writeComm"};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (std::find(std::begin(kCredentialKeys), std::end(kCredentialKeys), it.key()) !=
          std::end(kCredentialKeys)) {
        // The value is replaced whole, whatever its kind, so an object or list under such a key is
        // hidden as well. The key comparison is exact, including case.
        it.value() = "******";
      } else {
        MaskIn(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& element : v) MaskIn(element);
  }
}

}  // namespace

ConfMap::ConfMap() { SetText("{}"); }

ConfMap::ConfMap(std::string text) { SetText(text.empty() ? "{}" : std::move(text)); }

void ConfMap::SetText(std::string text) {
  data_ = std::move(text);
  // With exceptions turned off, bad text gives a discarded value; Find then returns nullptr for
  // each path.
  doc_ = nlohmann::json::parse(data_, nullptr, false);
}

ConfMap& ConfMap::Addon(std::string_view text) { return Merge(text, false); }

ConfMap& ConfMap::Override(std::string_view text) { return Merge(text, true); }

// Both sides must be objects, or the map stays as it was. The second argument of MergeMaps wins,
// so the two modes differ in which side is the base. Adding {"a":1,"b":{"c":2}} to {"b":{"d":3}}
// lays the current map over the given one and yields {"a":1,"b":{"c":2,"d":3}}.
ConfMap& ConfMap::Merge(std::string_view text, bool givenWins) {
  nlohmann::json given = common::json::DecodeGeneric(text);
  // Decodes the text again instead of using doc_. Numbers may lose precision on this way:
  // 9007199254740993 comes out as 9007199254740992 after a merge.
  nlohmann::json current = common::json::DecodeGeneric(data_);
  if (!given.is_object() || !current.is_object()) return *this;
  if (givenWins) {
    utils::MergeMaps(current, given);
    SetText(common::json::Encode(current));
  } else {
    utils::MergeMaps(given, current);
    SetText(common::json::Encode(given));
  }
  return *this;
}

// Takes one part per round: for "o.k.1.deep" it enters the keys o and k, picks list element 1,
// then finds deep. A path that goes on below a scalar gives nullptr. The pointer refers into doc_
// and does not survive a later Addon or Override that changes the map.
const nlohmann::json* ConfMap::Find(std::string_view path) const {
  if (path.empty() || doc_.is_discarded()) return nullptr;
  const nlohmann::json* cur = &doc_;
  size_t pos = 0;
  while (true) {
    size_t dot = path.find('.', pos);
    std::string_view part =
        path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (cur->is_object()) {
      auto it = cur->find(part);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      size_t index = 0;
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      // The whole part must be a number within the list, so "1x", "-1" and an empty part find
      // nothing.
      if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || index >= cur->size()) {
        return nullptr;
      }
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return cur;
    pos = dot + 1;
  }
}

std::pair<std::string, bool> ConfMap::GetString(std::string_view path) const {
  const nlohmann::json* v = Find(path);
  if (v == nullptr) return {"", false};
  switch (v->type()) {
    case nlohmann::json::value_t::string:
      return {v->get<std::string>(), true};
    case nlohmann::json::value_t::number_integer:
      return {std::to_string(v->get<int64_t>()), true};
    case nlohmann::json::value_t::number_unsigned:
      return {std::to_string(v->get<uint64_t>()), true};
    case nlohmann::json::value_t::number_float:
      return {common::json::FormatNumber(v->get<double>()), true};
    case nlohmann::json::value_t::boolean:
      return {v->get<bool>() ? "true" : "false", true};
    case nlohmann::json::value_t::null:
      return {"", true};
    // Objects and lists come back as their JSON text.
    default:
      return {common::json::Encode(*v), true};
  }
}

std::pair<int64_t, bool> ConfMap::GetInt(std::string_view path) const {
  const nlohmann::json* v = Find(path);
  if (v == nullptr) return {0, false};
  // Only whole-number text counts: "12" gives 12, but "1.5" gives 0, unlike the JSON number 1.5,
  // which gives 1.
  if (v->is_string()) return {ParseInteger(v->get_ref<const std::string&>()).value_or(0), true};
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return {u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(u),
            true};
  }
  if (v->is_number_integer()) return {v->get<int64_t>(), true};
  if (v->is_number_float()) return {TruncateToInt(v->get<double>()), true};
  if (v->is_boolean()) return {v->get<bool>() ? 1 : 0, true};
  return {0, true};
}

std::pair<double, bool> ConfMap::GetFloat(std::string_view path) const {
  const nlohmann::json* v = Find(path);
  if (v == nullptr) return {0, false};
  if (v->is_string()) return {ParseFloat(v->get_ref<const std::string&>()).value_or(0), true};
  if (v->is_number()) return {AsDouble(*v), true};
  if (v->is_boolean()) return {v->get<bool>() ? 1 : 0, true};
  return {0, true};
}

std::pair<bool, bool> ConfMap::GetBool(std::string_view path) const {
  const nlohmann::json* v = Find(path);
  if (v == nullptr) return {false, false};
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Other strings are false, even "12", although the number 12 is true.
    return {s == "1" || EqualFold(s, "t") || EqualFold(s, "true"), true};
  }
  if (v->is_number()) return {AsDouble(*v) != 0, true};
  if (v->is_boolean()) return {v->get<bool>(), true};
  return {false, true};
}

std::pair<ConfMap, bool> ConfMap::GetConfMap(std::string_view path) const {
  const nlohmann::json* v = Find(path);
  if (v == nullptr) return {ConfMap(), false};
  // Encoding the value and parsing it again is what makes the result independent of this map.
  return {ConfMap(common::json::Encode(*v)), true};
}

std::string MaskCredentials(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  // Text that does not parse could hide anything: show none of it.
  if (doc.is_discarded()) return "******";
  MaskIn(doc);
  return common::json::Encode(doc);
}

}  // namespace hub::confmap
