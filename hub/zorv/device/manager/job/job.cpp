/*
 * Keeps device jobs as database rows, starts them when due on a pool of workers and writes their
 * outcome back. AddJob, and Start for rows left from before, send each job either straight to the
 * queue or to a timer; a timer that fires queues the job id, and a worker then claims the row,
 * executes the action and finishes the run. Conditional updates of the row's status decide between
 * competing runs and a cancel. Timers, active runs, queued ids and the unmasked secrets are held
 * in memory under mutex_. Start must come before AddJob, and after Stop the object can't be
 * started again.
 */
#include "hub/zorv/device/manager/job/job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "hub/runtime/database/stdlog.hpp"
#include "hub/zorv/device/sdk/schema/bind.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::job {

namespace {

using model::OJson;
using model::Time;
using namespace schema;

// Where a run may start: a one-shot job only while it waits; a cron job
// also after earlier runs, but not while one runs or after a cancel.
constexpr std::string_view kClaimOnce = "LOWER(status) IN ('idle', 'scheduling')";
constexpr std::string_view kClaimRepeating = "LOWER(status) NOT IN ('canceled', 'in-progress')";

constexpr std::string_view kNotCancellable =
    "job status can only be changed to 'canceled' if the current status is 'idle' or 'scheduling'";

// A null payload gives an input with its default values instead of an error, so an action that
// needs no parameters can be sent without any.
template <class T>
std::expected<std::any, std::string> Decode(const nlohmann::json& j) {
  if (j.is_null()) return std::any(T{});
  return Bind<T>(BindSource{j});
}

using Decoder = std::expected<std::any, std::string> (*)(const nlohmann::json&);

// Built on the first call and shared afterwards. An action needs an entry here to run: Execute
// refuses the others, while AddJob still stores them.
const std::map<std::string, Decoder, std::less<>>& Decoders() {
  static const std::map<std::string, Decoder, std::less<>> table = {
      {"reboot", &Decode<RebootInput>},
      {"importConfig", &Decode<ImportConfigInput>},
      {"firmwareUpgrade", &Decode<UpgradeFirmwareInput>},
      {"factoryDefault", &Decode<FactoryDefaultInput>},
      {"setSystemInfo", &Decode<SetSystemInfoInput>},
      {"setEthInterface", &Decode<EthInterfaceSettings>},
      {"getEthInterface", &Decode<GetEthInterfaceInput>},
      {"getEthInterfaceList", &Decode<NilInput>},
      {"startLocator", &Decode<StartLocatorInput>},
      {"login", &Decode<LoginInput>},
      {"exportConfig", &Decode<ExportConfigInput>},
  };
  return table;
}

// Members that hold a credential, wherever they stand in a payload.
bool SecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 11> kKeys = {
      "password",      "globalpassword", "configpassword",         "httpstoken",   "token", "psk", "enrollpk",
      "readcommunity", "writecommunity", "authenticationpassword", "encryptionkey"};
  // Keys are compared in lower case, so entries of the table must be written in lower case to
  // match.
  std::string lower = model::ToLower(key);
  return std::find(kKeys.begin(), kKeys.end(), lower) != kKeys.end();
}

// Empty secrets are left unmasked. Such a job can still run after a restart, because StillMasked
// finds no mask in it.
bool Empty(const OJson& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// Escapes a key for use in a JSON pointer: "a/b" becomes "a~1b". Unescaped, its slash would be
// read as one more level when Execute looks the value up.
std::string Escape(const std::string& key) {
  std::string out;
  for (char ch : key) {
    if (ch == '~') {
      out += "~0";
    } else if (ch == '/') {
      out += "~1";
    } else {
      out += ch;
    }
  }
  return out;
}

// Replaces every secret value by the mask; the values go to `hidden` by
// their JSON pointer.
void Mask(OJson& j, const std::string& at, std::map<std::string, nlohmann::json>& hidden) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      std::string pointer = at + "/" + Escape(key);
      if (SecretKey(key) && !Empty(value)) {
        // The value is saved before it is overwritten. In {"user":{"password":"x"}} it is kept
        // under "/user/password". A secret that is itself an object or array is saved and replaced
        // whole, without descending into it.
        hidden[pointer] = nlohmann::json::parse(value.dump());
        value = std::string(kMasked);
      } else {
        Mask(value, pointer, hidden);
      }
    }
  } else if (j.is_array()) {
    // Array elements are addressed by index, so a saved pointer fits only while the stored array
    // keeps its order.
    for (size_t i = 0; i < j.size(); ++i) Mask(j[i], at + "/" + std::to_string(i), hidden);
  }
}

// Whether a secret member still shows the mask.
bool StillMasked(const nlohmann::json& j) {
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      // Only secret keys count; an ordinary member whose text happens to equal the mask doesn't
      // stop a run.
      if (SecretKey(key) && value.is_string() && value.get_ref<const std::string&>() == kMasked) return true;
      if (StillMasked(value)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& item : j) {
      if (StillMasked(item)) return true;
    }
  }
  return false;
}

// Goes through text to get from one JSON type to the other.
nlohmann::json Plain(const OJson& j) { return nlohmann::json::parse(j.dump()); }

// A stored schedule that can't be read counts as none, so the job is then treated as one that
// doesn't repeat.
model::Schedule ScheduleOf(const model::Job& job) {
  auto s = model::ScheduleFromJSON(Plain(job.schedule.value));
  return s ? *s : model::Schedule{};
}

// A start time takes precedence over a cron expression, as it also does in Start and Schedule;
// with both set, the job runs once.
bool Repeating(const model::Schedule& s) { return !s.startTime && !s.cron.empty(); }

// The payload is left out, as the result goes to the log.
std::string Described(const model::Job& job) {
  OJson j = model::ToJSON(job);
  j.erase("payload");
  return j.dump();
}

}  // namespace

// any_cast on a pointer gives null unless the held type is exactly the one asked for, so the tests
// can be tried in turn. When none fits, AddJob keeps the payload as it was sent.
std::expected<model::OJson, std::string> PayloadOf(const std::any& input) {
  if (const auto* v = std::any_cast<NilInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<RebootInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<FactoryDefaultInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<UpgradeFirmwareInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<ImportConfigInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<ExportConfigInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<LoginInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<StartLocatorInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<ExecCLIInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<SetSystemInfoInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<EthInterfaceSettings>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<GetEthInterfaceInput>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<LoopProtectionStruct>(&input)) return ToJSON(*v);
  if (const auto* v = std::any_cast<GclTableInput>(&input)) return ToJSON(*v);
  return std::unexpected(std::string("unsupported input"));
}

std::expected<std::any, std::string> InputOf(const std::string& action, const nlohmann::json& payload) {
  auto it = Decoders().find(action);
  if (it == Decoders().end()) return std::unexpected("unknown action: " + action);
  return it->second(payload);
}

Job::Job(std::shared_ptr<sdk::SDK> sdk, std::shared_ptr<vault::Vault> vault,
         std::shared_ptr<database::DBClient> db, Settings settings, InputCheck check)
    : sdk_(std::move(sdk)),
      vault_(std::move(vault)),
      db_(std::move(db)),
      settings_(settings),
      check_(std::move(check)) {}

// The object has to be owned by a shared_ptr from the start, because timers take weak references
// to it and queued tasks strong ones.
std::shared_ptr<Job> Job::New(std::shared_ptr<sdk::SDK> sdk, std::shared_ptr<vault::Vault> vault,
                              std::shared_ptr<database::DBClient> db, Settings settings, InputCheck check) {
  return std::shared_ptr<Job>(
      new Job(std::move(sdk), std::move(vault), std::move(db), settings, std::move(check)));
}

Job::~Job() { Stop(); }

// Follows the clock of the timers once started, so due times and stored times agree. It takes
// mutex_, which is why Fired, already holding it, asks timers_ directly.
Time Job::Now() const {
  std::lock_guard lock(mutex_);
  return timers_ ? timers_->Now() : std::chrono::system_clock::now();
}

void Job::Start(std::shared_ptr<auth::schedule::SchContext> timers) {
  {
    std::lock_guard lock(mutex_);
    // A second Start, or one after Stop, changes nothing.
    if (timers_ || stopped_) return;
    timers_ = std::move(timers);
    workers_ = std::make_unique<Workers>(settings_.MaxCount);
  }
  if (!db_) return;
  std::vector<model::Job> jobs;
  // Picks up unfinished jobs and also cron jobs that already ran, whose schedule goes on. The LIKE
  // is only a coarse match on the stored JSON text; Repeating makes the real decision below.
  auto found = db_->FindRaw(jobs, model::Job{}, "job_id", "ASC", 0, 0,
                            "LOWER(status) IN ('idle', 'scheduling', 'in-progress') OR "
                            "(schedule LIKE ? AND LOWER(status) <> 'canceled')",
                            std::string("%\"cron\"%"));
  if (!found) {
    database::StdLog("reading the stored jobs failed: " + found.error());
    return;
  }
  for (const auto& job : jobs) {
    auto status = model::ToLower(job.status);
    auto schedule = ScheduleOf(job);
    if (status == model::kStatusInProgress) {
      // The hub stopped while it ran: nothing will ever end that run.
      auto now = Now();
      auto orm = db_->DBOrm();
      auto ended =
          orm ? orm->Exec(
                    "UPDATE job SET status = ?, error_message = ?, completed_at = ?, updated_at = ? "
                    "WHERE job_id = ? AND status = ?",
                    std::string(model::kStatusError),
                    std::string("interrupted: the hub stopped while the job ran"), now, now, job.jobId,
                    std::string(model::kStatusInProgress))
              : std::expected<int64_t, std::string>(std::unexpected(std::string(database::kClientNotInit)));
      if (!ended) database::StdLog("Error updating job status: " + ended.error());
      // Comes after the update on purpose: a repeating job can't be claimed while its row still
      // says in progress.
      if (Repeating(schedule)) ByCron(schedule.cron, job);
    } else if (status == model::kStatusIdle) {
      RunNow("executing one-time job", job);
    } else if (status == model::kStatusScheduling) {
      if (schedule.startTime) {
        // A start time that passed while the hub was down makes the job run at once.
        ByStartTime(*schedule.startTime, job);
      } else if (!schedule.cron.empty()) {
        ByCron(schedule.cron, job);
      }
    } else if (Repeating(schedule)) {
      ByCron(schedule.cron, job);  // it ran before; its schedule goes on
    }
  }
}

// Works once; later calls, including the one from the destructor, return early.
void Job::Stop() {
  std::vector<auth::schedule::EventHandle> events;
  std::shared_ptr<auth::schedule::SchContext> timers;
  Workers* workers = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, armed] : armed_) events.push_back(armed.event);
    // The deadlines are dropped but active_ isn't cleared, so a run that is still executing can
    // pass EndRun and record its outcome.
    for (auto& [id, active] : active_) events.push_back(active.deadline);
    armed_.clear();
    hidden_.clear();
    timers = timers_;
    workers = workers_.get();
  }
  if (timers) {
    for (const auto& e : events) timers->RemoveEvent(e);
  }
  // Called without the lock, since queued tasks take mutex_ themselves before they run.
  if (workers != nullptr) workers->Stop();
  runsChanged_.notify_all();
}

// Creates one row per device under a common batch id, then schedules each. Bad input is handled in
// two ways: a failed check or an invalid cron expression refuses the call before anything is
// stored, while a payload that doesn't decode is stored and fails when run.
std::expected<std::vector<model::Job>, std::string> Job::AddJob(
    const std::vector<std::string>& deviceIds, const std::string& action, const nlohmann::json& payload,
    const std::optional<model::Schedule>& schedule) {
  if (!db_) return std::unexpected(std::string(database::kClientNotInit));
  {
    std::lock_guard lock(mutex_);
    if (!timers_ || stopped_) return std::unexpected(std::string("device jobs are not running"));
  }
  // The payload of a known action is kept in the form of its input record,
  // with the files it names checked; one that does not decode fails its
  // run, as does an action the runner does not know.
  OJson stored = OJson::parse(payload.dump());
  if (auto input = InputOf(action, payload); input) {
    if (check_) {
      if (auto checked = check_(*input); !checked) return std::unexpected(checked.error());
    }
    if (auto normal = PayloadOf(*input); normal) stored = std::move(*normal);
  }
  std::map<std::string, nlohmann::json> hidden;
  // Has to follow the conversion above, because the pointers in `hidden` must fit the payload in
  // the form that is stored.
  Mask(stored, "", hidden);

  bool scheduled = schedule && (schedule->startTime || !schedule->cron.empty());
  // With a start time set, the cron expression would never be used, so it isn't checked.
  if (scheduled && !schedule->startTime) {
    if (auto cron = CronSchedule::Parse(schedule->cron); !cron) {
      return std::unexpected("invalid cron expression: " + cron.error());
    }
  }
  auto now = Now();
  std::string batch = NewUUID();
  std::vector<model::Job> jobs;
  for (const auto& id : deviceIds) {
    model::Job job;
    job.batchId = batch;
    job.deviceId = id;
    job.action = action;
    job.payload.value = stored;
    job.status = std::string(scheduled ? model::kStatusScheduling : model::kStatusIdle);
    if (scheduled) job.schedule.value = model::ToJSON(*schedule);
    job.createdAt = now;
    job.updatedAt = now;
    jobs.push_back(std::move(job));
  }
  // One transaction for all rows: if the third device fails, the first two leave no row behind
  // either.
  auto saved = db_->Transaction([&](database::DBTransaction& tx) -> std::expected<void, std::string> {
    for (auto& job : jobs) {
      if (auto created = tx.Create(job); !created) return created;
    }
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  // The secrets must be in place before Schedule, which may hand a job to a worker at once;
  // Execute would then find only masks and fail. Each job gets its own copy, since Cancel, Delete
  // and the end of a run erase by job id.
  if (!hidden.empty()) {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs) hidden_[job.jobId] = hidden;
  }
  for (const auto& job : jobs) Schedule(job, scheduled ? *schedule : model::Schedule{}, scheduled);
  return jobs;
}

void Job::Schedule(const model::Job& job, const model::Schedule& schedule, bool hasSchedule) {
  if (hasSchedule && schedule.startTime) {
    ByStartTime(*schedule.startTime, job);
  } else if (hasSchedule && !schedule.cron.empty()) {
    ByCron(schedule.cron, job);
  } else {
    RunNow("executing one-time job", job);
  }
}

// Despite its name this only logs and queues; the run itself happens on a worker.
void Job::RunNow(const std::string& label, const model::Job& job) {
  database::StdOut(fmt::format("{} at: {}, {}", label, FormatTime(Now()), Described(job)));
  Enqueue(job.jobId);
}

void Job::ByStartTime(Time at, const model::Job& job) {
  if (at <= Now()) {
    RunNow("startTime is in the past; executing job immediately", job);
    return;
  }
  database::StdOut("scheduling job to start at: " + FormatTime(at));
  Arm(job.jobId, at, std::nullopt, "executing job at scheduled time");
}

// The expression may come from a stored row, so it is parsed again here. If it fails or never
// matches, the problem is logged and the job stays stored without a timer.
void Job::ByCron(const std::string& expression, const model::Job& job) {
  auto cron = CronSchedule::Parse(expression);
  if (!cron) {
    database::StdLog(fmt::format("scheduling job[#{}] with cron failed: {}", 0, cron.error()));
    return;
  }
  auto next = cron->Next(Now());
  if (!next) {
    database::StdLog(fmt::format("scheduling job[#{}] with cron failed: no time matches {}", 0, expression));
    return;
  }
  Arm(job.jobId, *next, *cron, "executing job at cron schedule");
  database::StdOut("scheduled job with cron: " + expression);
}

void Job::Arm(int64_t jobId, Time at, std::optional<CronSchedule> cron, const std::string& label) {
  // The timer holds a weak reference, so a firing that is months away doesn't keep this object
  // alive.
  std::weak_ptr<Job> self = weak_from_this();
  std::lock_guard lock(mutex_);
  if (stopped_ || !timers_) return;
  // Keeps at most one timer per job; otherwise, arming a job twice would make it fire twice.
  if (auto old = armed_.find(jobId); old != armed_.end()) timers_->RemoveEvent(old->second.event);
  // The lock is held until armed_ has the entry. A callback that fires immediately on another
  // thread then waits in Fired; without this it could find no entry and drop the run.
  auto event = timers_->AddEvent(
      at,
      [self, jobId, label](const std::any&) -> std::expected<void, std::string> {
        if (auto job = self.lock()) job->Fired(jobId, label);
        return {};
      },
      jobId);
  armed_[jobId] = Armed{event, std::move(cron)};
}

// Runs when a timer is due. A cron job gets its next timer before this run is queued, so its
// schedule doesn't depend on how, or whether, the run ends.
void Job::Fired(int64_t jobId, const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto it = armed_.find(jobId);
    if (it == armed_.end()) return;  // disarmed meanwhile
    if (!it->second.cron) {
      armed_.erase(it);
    } else {
      // The next firing counts from now: firings missed while the clock
      // jumped are not made up.
      auto next = it->second.cron->Next(timers_->Now());
      if (next) {
        std::weak_ptr<Job> self = weak_from_this();
        it->second.event = timers_->AddEvent(
            *next,
            [self, jobId, label](const std::any&) -> std::expected<void, std::string> {
              if (auto job = self.lock()) job->Fired(jobId, label);
              return {};
            },
            jobId);
      } else {
        armed_.erase(it);
      }
    }
  }
  model::Job job;
  // The row is read afresh; if the job was deleted meanwhile, nothing is queued.
  if (auto found = db_->FindFirst(job, database::Conditions{{"job_id", jobId}}); !found) return;
  RunNow(label, job);
}

// Removes only the timer. A run already queued is not withdrawn; it is stopped when Run tries to
// claim the row.
void Job::Disarm(int64_t jobId) {
  auth::schedule::EventHandle event;
  std::shared_ptr<auth::schedule::SchContext> timers;
  {
    std::lock_guard lock(mutex_);
    auto it = armed_.find(jobId);
    if (it == armed_.end()) return;
    event = it->second.event;
    armed_.erase(it);
    timers = timers_;
  }
  if (timers) timers->RemoveEvent(event);
}

void Job::Enqueue(int64_t jobId) {
  Workers* workers = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !workers_) return;
    // Firings that come while the job still waits for a worker collapse into one run. For example,
    // a job due every second that waits five seconds runs once, not five times.
    if (!queued_.insert(jobId).second) return;  // already waiting for a worker
    workers = workers_.get();
  }
  // The task owns a strong reference, so the object lives at least until the task has run or been
  // discarded.
  auto self = shared_from_this();
  bool posted = workers->Post([self, jobId] {
    {
      std::lock_guard lock(self->mutex_);
      // Removed before the run, so a firing during the run can be queued again. If the job is
      // still running by then, the claim in Run turns it away.
      self->queued_.erase(jobId);
    }
    self->Run(jobId);
  });
  // A refused task will never remove its own id, and a leftover id would block every later Enqueue
  // of this job.
  if (!posted) {
    std::lock_guard lock(mutex_);
    queued_.erase(jobId);
  }
}

// Counts attempts rather than successes: runs that found no row or lost the claim are included, so
// a waiter isn't left hanging on them.
void Job::Ended() {
  {
    std::lock_guard lock(mutex_);
    ++runs_;
  }
  runsChanged_.notify_all();
}

// Executes on a worker thread. Each way out calls Ended or goes through Finish, so a run is
// counted whether or not it got to the device.
void Job::Run(int64_t jobId) {
  model::Job job;
  if (auto found = db_->FindFirst(job, database::Conditions{{"job_id", jobId}}); !found) {
    if (found.error() != database::kRecordNotFound)
      database::StdLog("Error updating job status: " + found.error());
    Ended();
    return;
  }
  bool repeating = Repeating(ScheduleOf(job));
  auto orm = db_->DBOrm();
  if (!orm) {
    database::StdLog("Error updating job status: " + std::string(database::kClientNotInit));
    Ended();
    return;
  }
  auto now = Now();
  // Tests and changes the status in a single statement, so of two workers, or a worker and a
  // cancel, only one succeeds. Zero changed rows means this run lost and must not touch the
  // device.
  auto claimed = orm->Exec(
      fmt::format("UPDATE job SET status = ?, completed_at = ?, updated_at = ? WHERE job_id = ? AND ({})",
                  repeating ? kClaimRepeating : kClaimOnce),
      std::string(model::kStatusInProgress), now, now, jobId);
  if (!claimed) database::StdLog("Error updating job status: " + claimed.error());
  if (!claimed || *claimed == 0) {  // cancelled, deleted, or running already
    Ended();
    return;
  }

  uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    // The token tells runs of the same job apart. Say run 7 times out and the cron schedule starts
    // run 8: when the outcome of run 7 arrives late, its token no longer matches and it can't end
    // run 8.
    token = ++tokens_;
    std::weak_ptr<Job> self = weak_from_this();
    // From here on the deadline and the end of Execute compete to finish the run; EndRun lets one
    // of them through.
    auto deadline = timers_->AddEvent(
        now + settings_.Timeout,
        [self, jobId, token, repeating](const std::any&) -> std::expected<void, std::string> {
          if (auto job = self.lock()) job->Expire(jobId, token, repeating);
          return {};
        },
        jobId);
    active_[jobId] = Active{token, deadline};
  }
  std::expected<feature::Output, std::string> outcome;
  // An exception that got past this point would skip Finish, and the row would stay in progress
  // until the deadline.
  try {
    outcome = Execute(job);
  } catch (const std::exception& e) {
    database::StdLog(fmt::format("recovered from panic in job execution: {}", e.what()));
    outcome = std::unexpected(fmt::format("job execution failed: {}", e.what()));
  } catch (...) {
    database::StdLog("recovered from panic in job execution: unknown fault");
    outcome = std::unexpected(std::string("job execution failed"));
  }
  Finish(job, token, repeating, outcome);
}

// Puts the secrets back into the payload, decodes and checks it, and calls the device. Problems
// come back as error texts, which Finish stores in the row.
std::expected<feature::Output, std::string> Job::Execute(const model::Job& job) {
  if (!sdk_) return std::unexpected("create db client failed, err: " + std::string(database::kClientNotInit));
  nlohmann::json payload = Plain(job.payload.value);
  std::map<std::string, nlohmann::json> hidden;
  {
    std::lock_guard lock(mutex_);
    // Copied, so that the lock isn't held during the device call.
    if (auto it = hidden_.find(job.jobId); it != hidden_.end()) hidden = it->second;
  }
  for (const auto& [pointer, value] : hidden) {
    nlohmann::json::json_pointer at(pointer);
    // Assigning through a pointer would create a missing member, so only those that are present
    // are filled in.
    if (payload.contains(at)) payload[at] = value;
  }
  if (StillMasked(payload)) {
    return std::unexpected(
        std::string("the job's secret values are kept in memory only and were lost when the hub "
                    "restarted; create the job again"));
  }
  // Tested apart from decoding so that an unknown action isn't logged as a payload that failed to
  // decode.
  if (!Decoders().contains(job.action)) return std::unexpected("unknown action: " + job.action);
  auto input = InputOf(job.action, payload);
  if (!input) {
    database::StdLog("Failed to unmarshal payload: " + input.error());
    return std::unexpected(input.error());
  }
  // Checked again although AddJob did so, because the run may come much later, or repeatedly, and
  // what the check looks at may have changed.
  if (check_) {
    if (auto checked = check_(*input); !checked) return std::unexpected(checked.error());
  }
  auto secrets = vault_ ? vault_->GetSecrets(job.deviceId) : DeviceSecrets{};
  return sdk_->Exec(job.deviceId, job.action, *input, secrets);
}

// Decides who ends a run: Finish and Expire both call it with the token, and the first one erases
// the entry and gets true. The other gets false and must write nothing.
bool Job::EndRun(int64_t jobId, uint64_t token, bool repeating) {
  auth::schedule::EventHandle deadline;
  std::shared_ptr<auth::schedule::SchContext> timers;
  {
    std::lock_guard lock(mutex_);
    auto it = active_.find(jobId);
    if (it == active_.end() || it->second.token != token) return false;
    deadline = it->second.deadline;
    active_.erase(it);
    if (!repeating) hidden_.erase(jobId);  // a one-shot job needs its secrets no longer
    timers = timers_;
  }
  if (timers) timers->RemoveEvent(deadline);
  return true;
}

void Job::Finish(const model::Job& job, uint64_t token, bool repeating,
                 const std::expected<feature::Output, std::string>& outcome) {
  // When its time ran out, the run has ended already and the late outcome
  // is dropped.
  if (!EndRun(job.jobId, token, repeating)) return;
  if (!outcome) {
    database::StdOut(fmt::format("{} failed: {}", job.action, outcome.error()));
    UpdateStatus(job.jobId, std::string(model::kStatusError), std::nullopt, outcome.error());
  } else if (outcome->is_null()) {
    // No output leaves the status at completed; with an output, UpdateStatus turns it into success
    // or failure.
    UpdateStatus(job.jobId, std::string(model::kStatusCompleted), std::nullopt, "");
  } else {
    UpdateStatus(job.jobId, std::string(model::kStatusCompleted), *outcome, "");
  }
  // Called after the row is written, so whoever waits for the count finds the outcome already
  // stored.
  Ended();
}

// Only the record of the run is ended. Execute isn't interrupted, so its worker stays busy until
// the call returns.
void Job::Expire(int64_t jobId, uint64_t token, bool repeating) {
  if (!EndRun(jobId, token, repeating)) return;
  std::string text = "job timed out after " + Seconds(settings_.Timeout);
  database::StdLog(fmt::format("job #{}: {}", jobId, text));
  UpdateStatus(jobId, std::string(model::kStatusError), std::nullopt, text);
  Ended();
}

// Writes the outcome of a run. When a result is given, its code decides the final status and its
// text replaces the error message.
void Job::UpdateStatus(int64_t jobId, std::string status, const std::optional<feature::Output>& result,
                       const std::string& errorMessage) {
  model::JSONValue stored;
  std::string message = errorMessage;
  if (result) {
    // These values stand when the result is no object or lacks a member of the expected type.
    int64_t code = 0;
    std::string text;
    if (result->is_object()) {
      if (auto it = result->find("code"); it != result->end() && it->is_number_integer())
        code = it->get<int64_t>();
      if (auto it = result->find("result"); it != result->end() && it->is_string())
        text = it->get<std::string>();
    }
    status = status == model::kStatusCompleted && code == kCodeSuccess ? std::string(model::kStatusSuccess)
                                                                       : std::string(model::kStatusFailure);
    stored.value = OJson{{"code", code}, {"result", text}};
    message = text;
  }
  auto now = Now();
  auto orm = db_->DBOrm();
  if (!orm) {
    database::StdLog("Error updating job status: " + std::string(database::kClientNotInit));
    return;
  }
  // The condition on the status means that a row deleted meanwhile, or no longer in progress, is
  // left as it is.
  auto written = orm->Exec(
      "UPDATE job SET status = ?, result = ?, error_message = ?, completed_at = ?, updated_at = ? "
      "WHERE job_id = ? AND status = ?",
      status, stored, message, now, now, jobId, std::string(model::kStatusInProgress));
  if (!written) database::StdLog("Error updating job status: " + written.error());
}

// Ids without a stored device add nothing, so a count below the number of ids asked for reveals
// unknown ones.
std::expected<size_t, std::string> Job::CountDevices(const std::vector<std::string>& deviceIds) {
  if (!db_) return std::unexpected(std::string(database::kClientNotInit));
  std::vector<DeviceBase> found;
  auto done = db_->FindIn(found, DeviceBase{}, "device_id", deviceIds, 100, 0);
  if (!done) return std::unexpected(done.error());
  return found.size();
}

std::expected<std::pair<int64_t, std::vector<model::Job>>, std::string> Job::GetJobList(
    const model::GetJobListInput& in) {
  if (!db_) return std::unexpected(std::string(database::kClientNotInit));
  std::vector<model::Job> jobs;
  // A limit of 0 gives no job, a negative one every job after the offset.
  int64_t limit = in.Limit > 0 ? in.Limit : (in.Limit == 0 ? 1 : 0);
  int64_t offset = in.Limit > 0 ? std::max<int64_t>(in.Offset, 0) : 0;
  std::expected<int64_t, std::string> count;
  if (!in.Action.empty() && !in.Status.empty()) {
    count = db_->FindRaw(jobs, model::Job{}, "job_id", "ASC", limit, offset, "action = ? AND status = ?",
                         in.Action, in.Status);
  } else if (!in.Action.empty()) {
    count = db_->FindRaw(jobs, model::Job{}, "job_id", "ASC", limit, offset, "action = ?", in.Action);
  } else if (!in.Status.empty()) {
    count = db_->FindRaw(jobs, model::Job{}, "job_id", "ASC", limit, offset, "status = ?", in.Status);
  } else {
    count = db_->FindRaw(jobs, model::Job{}, "job_id", "ASC", limit, offset);
  }
  if (!count) return std::unexpected(count.error());
  if (in.Limit == 0) {
    jobs.clear();
  } else if (in.Limit < 0 && in.Offset > 0) {
    // The query for a negative limit ran without an offset, so it is applied here. The minimum
    // keeps it within the list: offset 5 with 3 jobs removes all 3.
    jobs.erase(jobs.begin(), jobs.begin() + std::min<int64_t>(in.Offset, static_cast<int64_t>(jobs.size())));
  }
  return std::pair{*count, std::move(jobs)};
}

// A missing job is not an error here but an empty optional, which lets callers tell it from a
// failed query; Cancel and Delete turn it into their own message.
std::expected<std::optional<model::Job>, std::string> Job::GetJob(int64_t jobId) {
  if (!db_) return std::unexpected(std::string(database::kClientNotInit));
  model::Job job;
  auto found = db_->FindFirst(job, database::Conditions{{"job_id", jobId}});
  if (!found) {
    if (found.error() == database::kRecordNotFound) return std::optional<model::Job>();
    return std::unexpected(found.error());
  }
  return std::optional<model::Job>(std::move(job));
}

std::expected<model::Job, std::string> Job::Cancel(int64_t jobId, const std::string& status) {
  if (!db_) return std::unexpected(std::string(database::kClientNotInit));
  auto orm = db_->DBOrm();
  if (!orm) return std::unexpected(std::string(database::kClientNotInit));
  auto now = Now();
  // Uses the same condition as the claim of a one-shot run, so a job is either cancelled or
  // started, not both.
  auto changed = orm->Exec(
      fmt::format("UPDATE job SET status = ?, updated_at = ? WHERE job_id = ? AND ({})", kClaimOnce), status,
      now, jobId);
  if (!changed) return std::unexpected(changed.error());
  // Read after the update to explain a count of 0: either there is no such job, or its status
  // doesn't allow a cancel. On success this is also the updated row to return.
  auto job = GetJob(jobId);
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(std::string(kErrJobNotFound));
  if (*changed == 0) return std::unexpected(std::string(kNotCancellable));
  // A timer that fires just before this does no harm, as the claim in Run refuses a cancelled row.
  Disarm(jobId);
  {
    std::lock_guard lock(mutex_);
    hidden_.erase(jobId);
  }
  return std::move(**job);
}

// The timer goes first, so no new firing starts while the row is being removed. A run in progress
// isn't stopped; its final update then matches no row.
std::expected<void, std::string> Job::Delete(int64_t jobId) {
  auto job = GetJob(jobId);
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::unexpected(std::string(kErrJobNotFound));
  Disarm(jobId);
  if (auto deleted = db_->Delete(**job); !deleted) return deleted;
  std::lock_guard lock(mutex_);
  hidden_.erase(jobId);
  return {};
}

size_t Job::Runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

// `n` is the total since the object was created, not the runs after this call. It returns at once
// if that many have ended, and false when time runs out.
bool Job::WaitForRuns(size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  return runsChanged_.wait_for(lock, within, [&] { return runs_ >= n; });
}

// Counts jobs with a timer. A cron job stays counted while it runs, a one-shot job only until it
// fires.
size_t Job::ArmedCount() const {
  std::lock_guard lock(mutex_);
  return armed_.size();
}

}  // namespace hub::device::job
