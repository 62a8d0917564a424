/*
 * Translates between prax messages and their texts: Topic and ParseTopic build and split topic
 * names, ParseMessage reads a payload, and Encode writes a request as JSON. JobId makes the
 * time-based ids, and DefaultText renders values in a compact form that is not JSON.
 */
#include "hub/zorv/remote/service/prax/protocol.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "common/json/encode.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::remote::prax {

bool IsMessageType(std::string_view type) {
  return type == kTypeServer || type == kTypeDevice || type == kTypeStatus || type == kTypeTelemetry ||
         type == kTypeLog;
}

std::string Topic(std::string_view deviceId, std::string_view type) {
  return fmt::format("{}{}/{}", kTopicPrefix, deviceId, type);
}

std::optional<TopicParts> ParseTopic(std::string_view topic) {
  std::string_view levels[4];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = topic.find('/', start);
    // Checked before the write below, so a fifth level ends the parse instead of running past the
    // array.
    if (count == 4) return std::nullopt;
    levels[count++] = topic.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count != 4) return std::nullopt;
  // Only the number of levels and the UUID are checked here; the type is returned as it stands,
  // for IsMessageType to judge.
  auto id = device::schema::ParseUUID(levels[2]);
  if (!id) return std::nullopt;
  return TopicParts{std::move(*id), std::string(levels[3])};
}

std::expected<nlohmann::json, std::string> ParseMessage(std::string_view text) {
  // Measured on the text before any value is built, because later work such as DefaultText
  // recurses once per level.
  if (!::common::json::DepthWithin(text, kMaxMessageDepth)) {
    return std::unexpected("invalid JSON: nested too deeply");
  }
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded()) return std::unexpected("invalid JSON");
  return message;
}

void Trace(std::string_view text) {
  // Written by length, since a view need not end in a null character; no line break is added.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string JobId(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // 2024-01-31T12:00:00Z gives "20240131120000". Times within the same second give the same id.
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string Encode(const PraxRequest& r) {
  // The ordered type keeps the members in the order they are added here.
  nlohmann::ordered_json out;
  out["jobId"] = r.JobId;
  out["action"] = r.Action;
  out["method"] = r.Method;
  // nlohmann::json keeps object members sorted by key.
  out["payload"] = r.Payload.is_object() ? r.Payload : nlohmann::json::object();
  // Texts from records and operators need not be valid UTF-8: replaced, never thrown.
  return ::common::json::Encode(out);
}

// {"a": 1, "b": ["x", null]} becomes map[a:1 b:[x <nil>]]. Strings are neither quoted nor escaped,
// so the text cannot be parsed back.
std::string DefaultText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        out += (first ? "" : " ") + key + ":" + DefaultText(member);
        first = false;
      }
      return out + "]";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& member : value) {
        out += (first ? "" : " ") + DefaultText(member);
        first = false;
      }
      return out + "]";
    }
    default:
      return value.dump();
  }
}

std::string DefaultText(const PraxRequest& r) {
  // The outer doubled braces print as single ones. A null payload shows as <nil> here, although
  // Encode sends an empty object for it.
  return fmt::format("{{{} {} {} {}}}", r.JobId, r.Action, r.Method, DefaultText(r.Payload));
}

}  // namespace hub::remote::prax
