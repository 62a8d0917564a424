// The device job routes under /dm-api/v1/jobs.
#include <fmt/format.h>

#include "common/http/binding.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/manager/respond.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::manager {

namespace {

using job::model::OJson;

constexpr size_t kMostDevices = 100;  // the device look-up's page

OJson JobList(const std::vector<job::model::Job>& jobs) {
  OJson list = OJson::array();
  // Starting from an explicit array makes an empty list answer as [] and not null.
  for (const auto& j : jobs) list.push_back(job::model::ToJSON(j));
  return list;
}

// The job of the path; nothing when the path names none.
std::optional<job::model::Job> Lookup(Service& s, api::Context& c) {
  std::string text(c.Param("jobId"));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text has to be one number in range: "12abc" stops early, and a value beyond int64_t
  // sets ec. Both count as no such job and not as a malformed request.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  auto job = s.Jobs().GetJob(id);
  // The next line dereferences job, so this call must not return. The same holds for Bad
  // throughout the handlers.
  if (!job) server::HTTPErrorInternal("{}", job.error());
  return *job;
}

void CreateJob(Service& s, api::Context& c) {
  job::model::JobInput in;
  RequireJSONBody(c);
  if (auto done = ::common::http::DecodeJSON(c.Raw().Body(), in); !done) {
    Bad("invalid request payload, err: " + done.error().message);
  }
  std::optional<job::model::Schedule> schedule;
  if (in.schedule) {
    job::model::Schedule given;
    // An empty startTime is treated like an absent one. The time is parsed before the required
    // fields are tested, so a bad time is reported ahead of a missing action.
    if (in.schedule->startTime && !in.schedule->startTime->empty()) {
      auto at = job::model::ParseRFC3339(*in.schedule->startTime);
      if (!at) Bad("invalid request payload, err: " + at.error());
      given.startTime = *at;
    }
    given.cron = in.schedule->cron.value_or("");
    schedule = given;
  }
  if (in.action.empty()) Bad("missing required field: action");
  if (in.deviceIdList.empty()) Bad("missing required field: deviceIdList");

  // Every listed device must exist, each listed once; ids are matched in
  // their canonical form, whatever their case.
  if (in.deviceIdList.size() > kMostDevices) Bad(std::string(schema::kErrDeviceNotFound));
  std::vector<std::string> ids;
  for (const auto& given : in.deviceIdList) {
    auto canonical = schema::ParseUUID(given);
    // Text that is no UUID is kept as given and not refused here; the count below decides about
    // it.
    ids.push_back(canonical ? *canonical : given);
  }
  auto found = s.Jobs().CountDevices(ids);
  if (!found) Bad(found.error());
  // One unknown device refuses the whole request: three ids with two found gives 2 != 3, and no
  // job is added.
  if (*found != ids.size()) Bad(std::string(schema::kErrDeviceNotFound));

  auto added = s.Jobs().AddJob(ids, in.action, in.payload, schedule);
  if (!added) Bad("create job failed, err: " + added.error());
  WriteJSON(c, 200, OJson{{"data", JobList(*added)}});
}

void GetJobList(Service& s, api::Context& c) {
  job::model::GetJobListInput in{.Action = c.DefaultQuery("action", ""),
                                 .Status = c.DefaultQuery("status", ""),
                                 .Limit = Decimal(c.DefaultQuery("limit", "20")),
                                 .Offset = Decimal(c.DefaultQuery("offset", "0"))};
  auto list = s.Jobs().GetJobList(in);
  if (!list) {
    c.JSON(400, nlohmann::json{{"message", list.error()}});
    return;
  }
  // Limit and offset are echoed as they were parsed, so a client that sent neither sees the
  // defaults 20 and 0.
  WriteJSON(c, 200,
            OJson{{"count", list->first},
                  {"data", JobList(list->second)},
                  {"limit", in.Limit},
                  {"offset", in.Offset}});
}

void GetJobById(Service& s, api::Context& c) {
  auto job = Lookup(s, c);
  if (!job) {
    c.JSON(400, nlohmann::json{{"error", "the job cannot be found"}});
    return;
  }
  WriteJSON(c, 200, OJson{{"data", job::model::ToJSON(*job)}});
}

// Cancels a job that waits.
void UpdateJobById(Service& s, api::Context& c) {
  auto job = Lookup(s, c);
  // The job is looked up before the body is read, so an unknown id is reported even when the body
  // is bad too.
  if (!job) Bad(std::string(schema::kErrJobNotFound));
  RequireJSONBody(c);
  auto body = nlohmann::json::parse(c.Raw().Body(), nullptr, false);
  if (body.is_discarded()) Bad("invalid request payload");
  // Only the status is used, yet the other members are still checked for type: {"status":
  // "canceled", "jobId": "7"} is refused for its jobId. The job to change comes from the path
  // alone.
  auto given = job::model::JobFromJSON(body);
  if (!given) Bad("invalid request payload");
  // Case is ignored in the comparison, but Cancel below is given the status as the client wrote
  // it, so "Canceled" is passed on with its capital.
  if (job::model::ToLower(given->status) != job::model::kStatusCanceled) {
    Bad(fmt::format("unsupported status value: {}. only 'canceled' is allowed.", given->status));
  }
  auto stored = job::model::ToLower(job->status);
  if (stored != job::model::kStatusIdle && stored != job::model::kStatusScheduling) {
    Bad("job status can only be changed to 'canceled' if the current status is 'idle' or 'scheduling'");
  }
  auto canceled = s.Jobs().Cancel(job->jobId, given->status);
  if (!canceled) {
    // Cancel can refuse although the test above passed. Its refusal is recognised by its wording,
    // so a changed text would fall through to the plain 400 answer below.
    if (canceled.error() == schema::kErrJobNotFound ||
        canceled.error().starts_with("job status can only be changed")) {
      Bad(canceled.error());  // changed meanwhile
    }
    c.JSON(400, nlohmann::json{{"message", canceled.error()}});
    return;
  }
  WriteJSON(c, 200, OJson{{"data", job::model::ToJSON(*canceled)}});
}

void DeleteJobById(Service& s, api::Context& c) {
  auto job = Lookup(s, c);
  if (!job) Bad(std::string(schema::kErrJobNotFound));
  if (auto deleted = s.Jobs().Delete(job->jobId); !deleted) {
    // The job was there at the look-up but may be gone by now; that case gets the same answer as
    // an unknown id.
    if (deleted.error() == schema::kErrJobNotFound) Bad(deleted.error());
    c.JSON(400, nlohmann::json{{"message", deleted.error()}});
    return;
  }
  c.JSON(204, nlohmann::json());
}

}  // namespace

void RegisterJobRoutes(Service& s, api::Route& r) {
  const std::string base = "/dm-api/v1/jobs";
  // The handlers hold the service by reference, so it has to outlive the routes. The name after
  // the colon in the paths below must match the one Lookup asks for.
  r.POST(base, [&s](api::Context& c) { CreateJob(s, c); });
  r.GET(base, [&s](api::Context& c) { GetJobList(s, c); });
  r.GET(base + "/:jobId", [&s](api::Context& c) { GetJobById(s, c); });
  r.PATCH(base + "/:jobId", [&s](api::Context& c) { UpdateJobById(s, c); });
  r.DELETE(base + "/:jobId", [&s](api::Context& c) { DeleteJobById(s, c); });
}

}  // namespace hub::device::manager
