#pragma once

// The job runner: runs one device feature on one device at once, at a start
// time or on a cron schedule, and keeps each job's progress and outcome in
// the table `job`.
//
// Safety of the record: a job runs only after it was claimed in the table
// (its status moved to "in-progress" from a state that may run), so a job
// cancelled or deleted before its timer or cron entry fires never runs, and
// every later write names the running job, so a deleted job is never written
// back. Secret values of a payload (configuration passwords and the like)
// are not stored: the stored payload shows them masked, and the runner keeps
// them in memory only, like the credential vault, until the job has run.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hub/runtime/auth/schedule/schedule.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/zorv/device/manager/job/cron.hpp"
#include "hub/zorv/device/manager/job/model/model.hpp"
#include "hub/zorv/device/manager/job/workers.hpp"
#include "hub/zorv/device/manager/vault/vault.hpp"
#include "hub/zorv/device/sdk/sdk.hpp"

namespace hub::device::job {

struct Settings {
  size_t MaxCount = 100;              // runs at once
  std::chrono::seconds Timeout{300};  // the longest run
};

// Checks the files an input names, and puts their resolved paths in.
using InputCheck = std::function<std::expected<void, std::string>(std::any& input)>;

// What stands in a stored payload for a secret value.
inline constexpr std::string_view kMasked = "******";

class Job : public std::enable_shared_from_this<Job> {
 public:
  static std::shared_ptr<Job> New(std::shared_ptr<sdk::SDK> sdk, std::shared_ptr<vault::Vault> vault,
                                  std::shared_ptr<database::DBClient> db, Settings settings,
                                  InputCheck check = nullptr);
  ~Job();

  // Starts the workers with the timers (whose clock the runner uses), then
  // takes up the stored jobs: waiting ones run, scheduled ones are armed
  // again, and runs that a stop of the hub cut short end as "error".
  void Start(std::shared_ptr<auth::schedule::SchContext> timers);
  // Disarms every timer and ends the workers (see workers.hpp).
  void Stop();

  // Makes one job per device (ids in canonical form) in one transaction and
  // schedules them. Errors: an encoding or file check failure of the
  // payload, an invalid cron expression, a failure to store.
  std::expected<std::vector<model::Job>, std::string> AddJob(const std::vector<std::string>& deviceIds,
                                                             const std::string& action,
                                                             const nlohmann::json& payload,
                                                             const std::optional<model::Schedule>& schedule);
  // How many of the ids (canonical texts) name stored devices; at most 100
  // are looked at.
  std::expected<size_t, std::string> CountDevices(const std::vector<std::string>& deviceIds);
  // The count of every matching job and one page, by job id.
  std::expected<std::pair<int64_t, std::vector<model::Job>>, std::string> GetJobList(
      const model::GetJobListInput& in);
  // Nothing when no job has the id.
  std::expected<std::optional<model::Job>, std::string> GetJob(int64_t jobId);
  // Sets the status text as given when the job is still "idle" or
  // "scheduling" (in any case) and disarms it. Errors: "job not found", or
  // the text of the routes when the job may no longer be cancelled.
  std::expected<model::Job, std::string> Cancel(int64_t jobId, const std::string& status);
  // Deletes the job and disarms it; "job not found" when there is none.
  std::expected<void, std::string> Delete(int64_t jobId);

  // Runs that have ended (finished, failed, timed out or were skipped
  // because the job could not be claimed), for tests; WaitForRuns waits for
  // at least `n` of them.
  size_t Runs() const;
  bool WaitForRuns(size_t n, std::chrono::milliseconds within) const;
  size_t ArmedCount() const;

  const Settings& GetSettings() const { return settings_; }

 private:
  Job(std::shared_ptr<sdk::SDK> sdk, std::shared_ptr<vault::Vault> vault,
      std::shared_ptr<database::DBClient> db, Settings settings, InputCheck check);

  model::Time Now() const;
  void Schedule(const model::Job& job, const model::Schedule& schedule, bool hasSchedule);
  void RunNow(const std::string& label, const model::Job& job);
  void ByStartTime(model::Time at, const model::Job& job);
  void ByCron(const std::string& expression, const model::Job& job);
  void Arm(int64_t jobId, model::Time at, std::optional<CronSchedule> cron, const std::string& label);
  void Fired(int64_t jobId, const std::string& label);
  void Disarm(int64_t jobId);
  void Enqueue(int64_t jobId);
  void Run(int64_t jobId);
  std::expected<feature::Output, std::string> Execute(const model::Job& job);
  void Finish(const model::Job& job, uint64_t token, bool repeating,
              const std::expected<feature::Output, std::string>& outcome);
  void Expire(int64_t jobId, uint64_t token, bool repeating);
  // Takes the run's entry when it is still the running one.
  bool EndRun(int64_t jobId, uint64_t token, bool repeating);
  // Writes the outcome of the running job; nothing when it is no longer
  // running (deleted, or already ended by its time limit).
  void UpdateStatus(int64_t jobId, std::string status, const std::optional<feature::Output>& result,
                    const std::string& errorMessage);
  void Ended();

  const std::shared_ptr<sdk::SDK> sdk_;
  const std::shared_ptr<vault::Vault> vault_;
  const std::shared_ptr<database::DBClient> db_;
  const Settings settings_;
  const InputCheck check_;

  struct Armed {
    auth::schedule::EventHandle event;
    std::optional<CronSchedule> cron;  // set for cron entries, re-armed at each firing
  };
  struct Active {
    uint64_t token = 0;
    auth::schedule::EventHandle deadline;
  };

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable runsChanged_;
  std::shared_ptr<auth::schedule::SchContext> timers_;
  std::unique_ptr<Workers> workers_;
  std::map<int64_t, Armed> armed_;
  std::map<int64_t, Active> active_;
  std::set<int64_t> queued_;
  std::map<int64_t, std::map<std::string, nlohmann::json>> hidden_;  // job -> JSON pointer -> value
  uint64_t tokens_ = 0;
  size_t runs_ = 0;
  bool stopped_ = false;
};

// The stored JSON of a feature's bound input record; "unsupported input"
// for a record of no known type.
std::expected<model::OJson, std::string> PayloadOf(const std::any& input);

// The input record of a job action from its stored payload; "unknown
// action: <action>" for an action that no record belongs to.
std::expected<std::any, std::string> InputOf(const std::string& action, const nlohmann::json& payload);

}  // namespace hub::device::job
