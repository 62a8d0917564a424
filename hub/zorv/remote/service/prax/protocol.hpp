#pragma once

// The prax device protocol: the topic tree under "$vyl/devices/<id>/<type>",
// the hub's request to a device and the vocabulary of both directions.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace hub::remote::prax {

inline constexpr std::string_view kTopicPrefix = "$vyl/devices/";

// Message types, the fourth topic level.
inline constexpr std::string_view kTypeServer = "server";
inline constexpr std::string_view kTypeDevice = "device";
inline constexpr std::string_view kTypeStatus = "status";
inline constexpr std::string_view kTypeTelemetry = "telemetry";
inline constexpr std::string_view kTypeLog = "log";

// The hub's subscriptions, in the order it makes them.
inline constexpr std::string_view kSubscriptions[] = {"$vyl/devices/+/device", "$vyl/devices/+/log",
                                                      "$vyl/devices/+/status", "$vyl/devices/+/telemetry",
                                                      "$vyl/devices/+/server"};

bool IsMessageType(std::string_view type);

// "$vyl/devices/<id>/<type>" with the id as given.
std::string Topic(std::string_view deviceId, std::string_view type);

struct TopicParts {
  std::string deviceId;  // canonical (lower-case) UUID text
  std::string type;      // the fourth level, unchecked
};
// The device id and type of a topic of exactly four levels whose third is a
// UUID; nothing otherwise.
std::optional<TopicParts> ParseTopic(std::string_view topic);

// The deepest nesting of arrays and objects a device message may
// have: copying and printing a JSON value recurse once per level, and a
// message of the broker's packet size could otherwise nest a million deep.
inline constexpr std::size_t kMaxMessageDepth = 512;

// A device message as JSON, or why it is none: "invalid JSON", or
// "invalid JSON: nested too deeply" past kMaxMessageDepth.
std::expected<nlohmann::json, std::string> ParseMessage(std::string_view text);

// The plain traces of the prax link go to standard output, one write each.
void Trace(std::string_view text);

// The job identifier of a request built at `t`: its UTC time as 14 digits,
// yyyymmddhhmmss.
std::string JobId(std::chrono::system_clock::time_point t);

// The hub's request to one device. The payload is kept as a JSON object
// whose members are written in ascending key order.
struct PraxRequest {
  std::string JobId;
  std::string Action;
  std::string Method;
  nlohmann::json Payload = nlohmann::json::object();
};
// {"jobId","action","method","payload"} in that order; the payload is never null.
std::string Encode(const PraxRequest& r);
// The request as the plain traces print it: {jobId action method map[k:v ...]}.
std::string DefaultText(const PraxRequest& r);

// A JSON value in the plain traces' default text form: a text as it is,
// objects as map[k:v ...] in key order, arrays as [a b], null as <nil>.
std::string DefaultText(const nlohmann::json& value);

}  // namespace hub::remote::prax
