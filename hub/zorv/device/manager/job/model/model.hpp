#pragma once

// The job record (table `job` of the module database) and the inputs of the
// job routes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/binding.hpp"
#include "hub/runtime/database/record.hpp"
#include "hub/runtime/database/value.hpp"

namespace hub::device::job::model {

using Time = std::chrono::system_clock::time_point;
using OJson = nlohmann::ordered_json;

inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusScheduling = "scheduling";
inline constexpr std::string_view kStatusInProgress = "in-progress";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailure = "failure";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusCanceled = "canceled";

// A JSON value kept as its text in a column; null is NULL. Keys keep their
// order.
struct JSONValue {
  OJson value;
  std::optional<std::string> Value() const;
  std::expected<void, std::string> Scan(const database::DBValue& stored);
  bool IsZero() const { return value.is_null(); }
  friend bool operator==(const JSONValue&, const JSONValue&) = default;
};

struct Schedule {
  std::optional<Time> startTime;
  std::string cron;
};
OJson ToJSON(const Schedule& s);
// From the stored or requested JSON (startTime as RFC 3339 text).
std::expected<Schedule, std::string> ScheduleFromJSON(const nlohmann::json& j);

struct RetryPolicy {
  int64_t maxAttempt = 0;
  int64_t interval = 0;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("maxAttempt", &RetryPolicy::maxAttempt), Field("interval", &RetryPolicy::interval));
  }
};

struct Job {
  int64_t jobId = 0;
  std::string batchId;
  std::string deviceId;
  std::string action;
  JSONValue payload;
  std::string status;
  JSONValue schedule;
  JSONValue retryPolicy;
  Time createdAt{};
  Time updatedAt{};
  std::optional<Time> completedAt;
  std::string errorMessage;
  JSONValue result;

  static constexpr std::string_view TableName() { return "job"; }
};

void DescribeRecord(database::RecordDesc<Job>& d);

// The record as the routes answer it; completedAt is left out while unset.
OJson ToJSON(const Job& j);
// A record given in a request body: every member that is present must have
// its type ("field "status" must be a text"); absent ones stay empty.
std::expected<Job, std::string> JobFromJSON(const nlohmann::json& j);

// The body of POST /dm-api/v1/jobs.
struct ScheduleInput {
  std::optional<std::string> startTime;
  std::optional<std::string> cron;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("startTime", &ScheduleInput::startTime), Field("cron", &ScheduleInput::cron));
  }
};
struct JobInput {
  std::vector<std::string> deviceIdList;
  std::string action;
  nlohmann::json payload;
  std::optional<ScheduleInput> schedule;
  std::optional<RetryPolicy> retryPolicy;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("deviceIdList", &JobInput::deviceIdList), Field("action", &JobInput::action),
                  Field("payload", &JobInput::payload), Field("schedule", &JobInput::schedule),
                  Field("retryPolicy", &JobInput::retryPolicy));
  }
};

struct GetJobListInput {
  std::string Action;
  std::string Status;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// A date and time in RFC 3339 form ("2024-05-01T10:00:00Z",
// "2024-05-01T12:00:00.5+02:00"), else "parsing time "<text>": not an RFC
// 3339 date and time".
std::expected<Time, std::string> ParseRFC3339(std::string_view text);

// ASCII lower case.
std::string ToLower(std::string_view text);

}  // namespace hub::device::job::model
