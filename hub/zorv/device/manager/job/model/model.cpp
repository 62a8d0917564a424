/*
 * Turns job records and schedules into JSON and back, and ties the record's members to the columns
 * of its table. JSON goes to a column as text through JSONValue::Value and comes back through
 * Scan; request bodies enter through JobFromJSON and answers leave through ToJSON. The readers
 * hand back bad input as an error text and stop at the first member that fails. No state is shared
 * between calls.
 */
#include "hub/zorv/device/manager/job/model/model.hpp"

#include <cctype>

#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::device::job::model {

std::optional<std::string> JSONValue::Value() const {
  // Scan reads a NULL and the text "null" alike as a JSON null, so the two cannot be told apart
  // after loading.
  if (value.is_null()) return std::nullopt;
  return value.dump();
}

std::expected<void, std::string> JSONValue::Scan(const database::DBValue& stored) {
  std::string text;
  if (std::holds_alternative<std::monostate>(stored)) {
    value = nullptr;
    return {};
  }
  if (const auto* s = std::get_if<std::string>(&stored)) {
    text = *s;
  } else {
    const auto& bytes = std::get<std::vector<std::uint8_t>>(stored);
    text.assign(bytes.begin(), bytes.end());
  }
  // With exceptions turned off, bad text yields a discarded value. It is tested before the
  // assignment, so a failed Scan leaves the old value in place.
  auto parsed = OJson::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::string("invalid JSON text in column"));
  value = std::move(parsed);
  return {};
}

// A schedule with neither part set gives {} and not null; ScheduleFromJSON reads both as an empty
// schedule.
OJson ToJSON(const Schedule& s) {
  OJson j = OJson::object();
  if (s.startTime) j["startTime"] = schema::FormatTime(*s.startTime);
  if (!s.cron.empty()) j["cron"] = s.cron;
  return j;
}

std::expected<Schedule, std::string> ScheduleFromJSON(const nlohmann::json& j) {
  Schedule s;
  if (j.is_null()) return s;
  if (!j.is_object()) return std::unexpected(std::string("schedule must be an object"));
  // A null member counts as absent, here and for cron. The cron text is taken as it stands, with
  // no check of its syntax.
  if (auto it = j.find("startTime"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("startTime must be a text"));
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return std::unexpected(t.error());
    s.startTime = *t;
  }
  if (auto it = j.find("cron"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("cron must be a text"));
    s.cron = it->get<std::string>();
  }
  return s;
}

// Column names are bound to members here, apart from the JSON names in ToJSON and JobFromJSON, so
// a new member of Job has to be considered in all three.
void DescribeRecord(database::RecordDesc<Job>& d) {
  d.Table("job");
  d.Column("job_id", &Job::jobId, database::kPrimaryKey | database::kAutoIncrement);
  d.Column("batch_id", &Job::batchId);
  d.Column("device_id", &Job::deviceId);
  d.Column("action", &Job::action);
  d.Column("payload", &Job::payload);
  d.Column("status", &Job::status);
  d.Column("schedule", &Job::schedule);
  d.Column("retry_policy", &Job::retryPolicy);
  d.Column("created_at", &Job::createdAt);
  d.Column("updated_at", &Job::updatedAt);
  d.Column("completed_at", &Job::completedAt);
  d.Column("error_message", &Job::errorMessage);
  d.Column("result", &Job::result);
}

OJson ToJSON(const Job& j) {
  OJson out{{"jobId", j.jobId},
            {"batchId", j.batchId},
            {"deviceId", j.deviceId},
            {"action", j.action},
            {"payload", j.payload.value},
            {"status", j.status},
            {"schedule", j.schedule.value},
            {"retryPolicy", j.retryPolicy.value},
            {"createdAt", schema::FormatTime(j.createdAt)},
            {"updatedAt", schema::FormatTime(j.updatedAt)}};
  // The object keeps insertion order, so completedAt goes in here to stand between updatedAt and
  // errorMessage; the last two members are therefore not in the list above.
  if (j.completedAt) out["completedAt"] = schema::FormatTime(*j.completedAt);
  out["errorMessage"] = j.errorMessage;
  out["result"] = j.result.value;
  return out;
}

namespace {

std::string Must(const char* key, const char* kind) {
  return std::string("field \"") + key + "\" must be " + kind;
}

// Absent or null leaves `to` untouched and is no error, which is how JobFromJSON keeps its empty
// defaults.
std::expected<void, std::string> Text(const nlohmann::json& j, const char* key, std::string& to) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(Must(key, "a text"));
  to = it->get<std::string>();
  return {};
}

std::expected<void, std::string> When(const nlohmann::json& j, const char* key, std::optional<Time>& to) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(Must(key, "a time text"));
  auto t = schema::ParseTime(it->get<std::string>());
  if (!t) return std::unexpected(Must(key, "an RFC 3339 time"));
  to = *t;
  return {};
}

}  // namespace

std::expected<Job, std::string> JobFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("request body must be an object"));
  Job job;
  if (auto it = j.find("jobId"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::unexpected(Must("jobId", "an integer"));
    job.jobId = it->get<int64_t>();
  }
  for (auto [key, to] : {std::pair{"batchId", &job.batchId}, std::pair{"deviceId", &job.deviceId},
                         std::pair{"action", &job.action}, std::pair{"status", &job.status},
                         std::pair{"errorMessage", &job.errorMessage}}) {
    if (auto done = Text(j, key, *to); !done) return std::unexpected(done.error());
  }
  std::optional<Time> created, updated;
  if (auto done = When(j, "createdAt", created); !done) return std::unexpected(done.error());
  if (auto done = When(j, "updatedAt", updated); !done) return std::unexpected(done.error());
  if (auto done = When(j, "completedAt", job.completedAt); !done) return std::unexpected(done.error());
  // These two have no unset state in the record, so a body without them gives the clock's epoch;
  // completedAt can stay unset.
  job.createdAt = created.value_or(Time{});
  job.updatedAt = updated.value_or(Time{});
  for (auto [key, to] : {std::pair{"payload", &job.payload}, std::pair{"schedule", &job.schedule},
                         std::pair{"retryPolicy", &job.retryPolicy}, std::pair{"result", &job.result}}) {
    // The value crosses as text from the key-sorting nlohmann::json to the ordered kind, so its
    // keys arrive sorted, not in the order the client sent.
    if (auto it = j.find(key); it != j.end()) to->value = OJson::parse(it->dump());
  }
  return job;
}

// Checks the shape by fixed positions, then leaves the value to database::ParseTime. A month of 13
// has the right shape, so only that second step can refuse it.
std::expected<Time, std::string> ParseRFC3339(std::string_view text) {
  auto refused = [&] {
    std::string shown(text.substr(0, 64));
    return std::unexpected("parsing time \"" + shown + "\": not an RFC 3339 date and time");
  };
  auto digits = [&](size_t at, size_t n) {
    if (at + n > text.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  };
  // 2006-01-02T15:04:05[.fraction](Z|+07:00)
  if (!digits(0, 4) || text.size() < 20 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
      !digits(8, 2) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2) || text[13] != ':' ||
      !digits(14, 2) || text[16] != ':' || !digits(17, 2)) {
    return refused();
  }
  // Date and time fill positions 0 to 18. In "2024-05-01T12:00:00.5+02:00" the point is at 19, its
  // digit at 20 and the zone starts at 21, so the offset's digits are checked at 22 and 25.
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    size_t start = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == start) return refused();
  }
  std::string_view zone = text.substr(at);
  bool zoneOk = zone == "Z" || zone == "z" ||
                (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(at + 1, 2) &&
                 zone[3] == ':' && digits(at + 4, 2));
  if (!zoneOk) return refused();
  auto t = database::ParseTime(text);
  if (!t) return refused();
  return *t;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace hub::device::job::model
