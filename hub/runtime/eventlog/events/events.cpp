/*
 * Converts events and catalogue objects between JSON and their structs, tests live events against
 * a filter, and renders times and message templates. Each decoder parses with ParseObject, then
 * pulls fields out through the Read helpers and returns the first error as text. The functions
 * keep no state between calls, so they can be used in any order.
 */
#include "hub/runtime/eventlog/events/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"
#include "hub/runtime/database/value.hpp"

namespace hub::eventlog::events {

namespace {

using nlohmann::json;

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

nlohmann::ordered_json VariablesJSON(const std::optional<std::vector<std::string>>& variables) {
  if (!variables) return nullptr;
  // Starts as an explicit array, because a default-constructed value is null and an empty list
  // would then look like an absent one.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : *variables) out.push_back(v);
  return out;
}

std::string TypeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string Mismatch(const json& v, std::string_view field, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), field, type);
}

// A JSON integer that fits 64 bits; null leaves the target unchanged.
std::expected<void, std::string> ReadInt(const json& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so a value above 9223372036854775807 is
    // refused before get could wrap it to a negative number. A number written as 1.0 is no integer
    // to the parser and ends in the mismatch below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(fmt::format("json: cannot unmarshal number into field {} of type int", key));
    }
    out = it->get<int64_t>();
    return {};
  }
  return std::unexpected(Mismatch(*it, key, "int"));
}

std::expected<void, std::string> ReadString(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(Mismatch(*it, key, "string"));
  out = it->get<std::string>();
  return {};
}

// Here an explicit null clears the target, while a missing key leaves it alone. The list is built
// aside and moved in once its elements have passed, so a failure leaves out unchanged. A null
// element is a mismatch.
std::expected<void, std::string> ReadStrings(const json& obj, std::string_view key,
                                             std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_array()) return std::unexpected(Mismatch(*it, key, "[]string"));
  std::vector<std::string> items;
  items.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(Mismatch(v, key, "string"));
    items.push_back(v.get<std::string>());
  }
  out = std::move(items);
  return {};
}

std::expected<json, std::string> ParseObject(std::string_view text) {
  // The false argument turns exceptions off: malformed or empty text comes back as a discarded
  // value instead.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("invalid character in JSON text");
  if (!doc.is_object())
    return std::unexpected(fmt::format("json: cannot unmarshal {} into an object", TypeName(doc)));
  return doc;
}

}  // namespace

// The lists are combined with AND, the items within a list with OR. With Sources {"a"} and
// Messages {"link", "cold"}, "Device cold start." from "a" passes, and from "b" it fails at the
// first test.
bool Match(const Criteria& criteria, const Log& log) {
  if (!criteria.Sources.empty() && !Contains(criteria.Sources, log.Source)) return false;
  if (!criteria.Severities.empty() && !Contains(criteria.Severities, log.Severity)) return false;
  if (criteria.Messages.empty()) return true;
  for (const auto& m : criteria.Messages) {
    if (log.Message.find(m) != std::string::npos) return true;
  }
  return false;
}

std::string EncodePostContext(const PostContext& post) {
  nlohmann::ordered_json out;
  out["code"] = post.Code;
  out["source"] = post.Source;
  out["sourceIp"] = post.SourceIP;
  out["variables"] = VariablesJSON(post.Variables);
  return common::json::Encode(out);
}

std::expected<PostContext, std::string> DecodePostContext(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return std::unexpected(doc.error());
  // Fields whose keys are missing keep their defaults, so {} decodes to code 0, empty strings and
  // absent variables.
  PostContext post;
  if (auto r = ReadInt(*doc, "code", post.Code); !r) return std::unexpected(r.error());
  if (auto r = ReadString(*doc, "source", post.Source); !r) return std::unexpected(r.error());
  if (auto r = ReadString(*doc, "sourceIp", post.SourceIP); !r) return std::unexpected(r.error());
  if (auto r = ReadStrings(*doc, "variables", post.Variables); !r) return std::unexpected(r.error());
  return post;
}

namespace {

// A text as common::json writes it. Event texts are mostly plain ASCII,
// which it writes as is, so those skip building a JSON value; any other text
// goes through it.
void AppendText(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Only characters that the JSON encoder writes unchanged may pass as plain, or the two paths
    // would differ. An empty text passes and gives a pair of quotes.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    common::json::EncodeTo(out, nlohmann::ordered_json(std::string(text)));
  }
}

}  // namespace

// Written straight into one buffer: the writer encodes every stored event.
std::string EncodeLog(const Log& log) {
  std::string out;
  out.reserve(160 + log.Message.size() + log.Source.size() + log.SourceIP.size());
  out += '{';
  // The optional keys bring a trailing comma and those after message a leading one. As message is
  // always written, leaving out id or timestamp leaves no stray comma.
  if (log.ID != 0) {
    out += R"("id":)";
    out += std::to_string(log.ID);
    out += ',';
  }
  if (log.Timestamp) {
    out += R"("timestamp":)";
    AppendText(out, FormatRFC3339Nano(*log.Timestamp, log.LocalZone));
    out += ',';
  }
  out += R"("message":)";
  AppendText(out, log.Message);
  out += R"(,"severity":)";
  AppendText(out, log.Severity);
  out += R"(,"code":)";
  out += std::to_string(log.Code);
  out += R"(,"source":)";
  AppendText(out, log.Source);
  out += R"(,"sourceIp":)";
  AppendText(out, log.SourceIP);
  out += R"(,"variables":)";
  if (!log.Variables) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < log.Variables->size(); ++i) {
      if (i > 0) out += ',';
      AppendText(out, (*log.Variables)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::expected<Log, std::string> DecodeLog(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return std::unexpected(doc.error());
  Log log;
  int64_t id = 0;
  if (auto r = ReadInt(*doc, "id", id); !r) return std::unexpected(r.error());
  // Checked before the cast, which would turn -1 into 18446744073709551615.
  if (id < 0) return std::unexpected("json: cannot unmarshal number into field id of type uint");
  log.ID = static_cast<uint64_t>(id);
  std::string stamp;
  if (auto r = ReadString(*doc, "timestamp", stamp); !r) return std::unexpected(r.error());
  // An empty timestamp is treated like a missing or null one and leaves the field absent.
  if (!stamp.empty()) {
    auto t = database::ParseTime(stamp);
    if (!t) return std::unexpected(t.error());
    log.Timestamp = *t;
  }
  if (auto r = ReadString(*doc, "message", log.Message); !r) return std::unexpected(r.error());
  if (auto r = ReadString(*doc, "severity", log.Severity); !r) return std::unexpected(r.error());
  if (auto r = ReadInt(*doc, "code", log.Code); !r) return std::unexpected(r.error());
  if (auto r = ReadString(*doc, "source", log.Source); !r) return std::unexpected(r.error());
  if (auto r = ReadString(*doc, "sourceIp", log.SourceIP); !r) return std::unexpected(r.error());
  if (auto r = ReadStrings(*doc, "variables", log.Variables); !r) return std::unexpected(r.error());
  return log;
}

// MessageF is not read and stays empty; a null value yields an item with an empty severity.
std::expected<std::map<int64_t, ProfileItem>, std::string> DecodeProfiles(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return std::unexpected(doc.error());
  std::map<int64_t, ProfileItem> out;
  for (const auto& [key, value] : doc->items()) {
    int64_t code = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), code);
    // from_chars stops at the first character it cannot use, so the end check rejects a key such
    // as "12x", while a value beyond 64 bits sets ec.
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
      return std::unexpected(fmt::format("json: cannot unmarshal number {} into a key of type int", key));
    }
    ProfileItem item;
    if (!value.is_null()) {
      if (!value.is_object()) return std::unexpected(Mismatch(value, "profile", "ProfileItem"));
      if (auto r = ReadString(value, "severity", item.Severity); !r) return std::unexpected(r.error());
    }
    out[code] = std::move(item);
  }
  return out;
}

std::string FormatRFC3339Nano(TimePoint t, bool localZone) {
  using namespace std::chrono;
  // Rounds down and not towards zero, so the fraction is never negative: 0.25 s before the 1970
  // epoch gives second -1 and 750000000 ns, written 1969-12-31T23:59:59.75Z.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  if (localZone) {
    ::localtime_r(&tt, &tm);
  } else {
    ::gmtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes 005000000, then .005. The
    // nonzero test above ensures that a digit remains after the dot.
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  long offset = localZone ? tm.tm_gmtoff : 0;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is split off so that hours and minutes come from a positive value: -12600 s gives
    // -03:30.
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

// Resumes after each marker, so "%v%v" counts as two. There is no escape form: "%%v" still counts
// as one.
size_t CountMarkers(std::string_view templ) {
  size_t n = 0;
  for (size_t at = templ.find("%v"); at != std::string_view::npos; at = templ.find("%v", at + 2)) ++n;
  return n;
}

// Stops when markers or variables run out: "Port %v is over %v." with {"3"} gives "Port 3 is over
// %v.", and surplus variables are ignored. The search runs over the template and not the output,
// so a "%v" inside a variable is not replaced.
std::string FillTemplate(std::string_view templ, const std::vector<std::string>& variables) {
  std::string out;
  out.reserve(templ.size());
  size_t next = 0;
  size_t from = 0;
  for (size_t at = templ.find("%v"); at != std::string_view::npos && next < variables.size();
       at = templ.find("%v", from)) {
    out.append(templ.substr(from, at - from));
    out.append(variables[next++]);
    from = at + 2;
  }
  out.append(templ.substr(from));
  return out;
}

}  // namespace hub::eventlog::events
