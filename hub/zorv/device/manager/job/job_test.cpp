// The job runner over a real job table (SQLite and PostgreSQL), a real SDK
// with a feature implementation of the test's own under the label "prax",
// and a clock the test moves.
#include "hub/zorv/device/manager/job/job.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/runtime/database/pgtest.hpp"
#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::job {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using auth::schedule::ManualClock;
using auth::schedule::SchContext;

// Gives a test a client on an empty database of the named engine with the device and job tables in
// place. The steps are checked with EXPECT because gtest allows ASSERT only in functions that
// return void.
std::shared_ptr<database::DBClient> OpenTables(const std::string& engine, const fs::path& dir) {
  auto target = database::pgtest::EmptyDatabase(engine, dir);
  EXPECT_TRUE(target) << target.error();
  auto orm = database::Orm::Open(engine, *target);
  EXPECT_TRUE(orm) << orm.error();
  auto conn = (*orm)->Acquire();
  // Both scripts run on the one connection, the device table's before the job table's; the client
  // returned below works on the same Orm.
  for (const char* file : {"1_device.up.sql", "2_job.up.sql"}) {
    auto script = common::testing::ReadFile(fs::path(KELD_SOURCE_DIR) / "hub/default/devicemgr/dbmigration" /
                                            engine / file);
    EXPECT_TRUE(conn->ExecScript(script)) << file;
  }
  return std::make_shared<database::dbclient::DbClientImpl>(*orm);
}

// The device's side: records every call; `timeout` of the input picks the
// answer (1 success, 0 noop, -1 an error); calls wait while the gate is shut.
struct Device {
  // What one call received, copied so that a test can compare it after the run is over.
  struct Call {
    std::string deviceId;
    nlohmann::json input;
    schema::DeviceSecrets secrets;
  };
  std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  bool open = true;
  int running = 0;
  int mostAtOnce = 0;
  std::vector<Call> calls;

  // Both feature implementations of the fixture end up here. The input arrives as JSON, so one
  // record type serves reboot and importConfig alike.
  std::expected<schema::GenericOutput, std::string> Answer(const schema::FeatureParams& p, int64_t timeout,
                                                           nlohmann::json input) {
    // The wait below gives the mutex back while the gate is shut, so several calls can be inside
    // at once and be counted.
    std::unique_lock lock(mutex);
    // Recorded before the gate, so a call that is still held there already shows in Calls().
    calls.push_back({p.Device.deviceId, std::move(input), p.Secrets});
    mostAtOnce = std::max(mostAtOnce, ++running);
    // Wakes WaitRunning, which waits for `running` to rise.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    cv.notify_all();
    // Inputs 1 and 0 become ordinary outputs that the runner stores as "success" and "failure"; a
    // negative one becomes an error, whose text ends up in the job's errorMessage.
    if (timeout < 0) return std::unexpected(std::string("device unreachable"));
    return schema::MakeOutput(timeout);
  }
  // Holds only calls that have not yet passed the gate; nobody waits for it to close, so nothing
  // is notified.
  void Shut() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    // Notified after the lock is released, so the woken calls can take the mutex at once.
    cv.notify_all();
  }
  // Waits in real time, not on the test's clock; false means that fewer than `n` calls were inside
  // after 10 seconds. Tests use it to be sure a job has been claimed and has reached the device
  // before they act on it.
  bool WaitRunning(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return running >= n; });
  }
  size_t Calls() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// Each TEST_P gets its own database, devices, clock and timers from SetUp, but no runner: the test
// calls StartRunner itself, so it can put rows in the table first.
class JobTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // TearDown also runs after a skip, with the runner and the timers still null, which is why it
    // checks its pointers.
    if (GetParam() == "postgres" && !database::pgtest::Server::ProgramsPresent()) {
      GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
    }
    db_ = OpenTables(GetParam(), dir_.path());
    plugin::Option opt;
    opt.DisableLocal = true;
    opt.DBClient = db_;
    auto made = sdk::SDK::New(opt);
    ASSERT_FALSE(made.error) << *made.error;
    sdk_ = made.sdk;
    // Only reboot and importConfig get an implementation. factoryDefault is left out on purpose:
    // the first test needs an action whose lookup fails.
    feature::Map prax;
    prax.AddFeatureImpl(feature::MakeImpl<schema::RebootInput, schema::GenericOutput>(
        "reboot", "prax", "default", [this](const schema::FeatureParams& p, const schema::RebootInput& in) {
          return device_->Answer(p, in.timeout, schema::ToJSON(in));
        }));
    prax.AddFeatureImpl(feature::MakeImpl<schema::ImportConfigInput, schema::GenericOutput>(
        "importConfig", "prax", "default",
        [this](const schema::FeatureParams& p, const schema::ImportConfigInput& in) {
          return device_->Answer(p, in.timeout, schema::ToJSON(in));
        }));
    sdk_->SetFeatureMap(prax);
    // The protocol matches the label the features were registered under. Three devices are enough
    // to fill two workers and leave one job waiting.
    auto made1 = sdk_->CreateDevice(
        {{.serialNumber = "s1", .mac = "m1", .modelName = "TSW-2008", .protocol = {"prax"}},
         {.serialNumber = "s2", .mac = "m2", .modelName = "TSW-2008", .protocol = {"prax"}},
         {.serialNumber = "s3", .mac = "m3", .modelName = "TSW-2008", .protocol = {"prax"}}});
    ASSERT_TRUE(made1);
    for (const auto& d : *made1) ids_.push_back(d.deviceId);
    // The timers follow the manual clock, so nothing scheduled comes due until a test calls
    // Advance.
    timers_ = SchContext::Start("jobs", clock_);
  }
  // The order matters: a call held at the gate has no time limit of its own and would keep its
  // worker, so the gate opens first; then the runner stops, and last the timers it uses.
  void TearDown() override {
    if (device_) device_->Open();
    if (jobs_) jobs_->Stop();
    if (timers_) timers_->Stop();
  }
  // A second call plays a restart of the hub: the old runner stops and a new one takes up the same
  // database, vault and timers. Its count of runs begins again at zero.
  void StartRunner(Settings settings = {}) {
    if (jobs_) jobs_->Stop();
    jobs_ = Job::New(sdk_, vault_, db_, settings, [](std::any& in) -> std::expected<void, std::string> {
      // The pointer form of any_cast gives null for another record type instead of throwing, so
      // inputs other than importConfig pass the check.
      auto* import = std::any_cast<schema::ImportConfigInput>(&in);
      if (import != nullptr && import->filePath == "/etc/passwd")
        return std::unexpected(std::string("refused"));
      return {};
    });
    jobs_->Start(timers_);
  }
  // Creates one job on one device and returns the record as AddJob gave it. After a failure the
  // test goes on with an empty job, so nothing is dereferenced.
  model::Job Added(const std::string& action, const nlohmann::json& payload,
                   std::optional<model::Schedule> schedule = std::nullopt, size_t device = 0) {
    auto added = jobs_->AddJob({ids_[device]}, action, payload, schedule);
    EXPECT_TRUE(added) << added.error();
    return added ? added->front() : model::Job{};
  }
  // Two things can be absent: the outer value when the query failed, the inner one when no job has
  // the id.
  model::Job Stored(int64_t id) {
    auto job = jobs_->GetJob(id);
    EXPECT_TRUE(job && *job) << id;
    return job && *job ? **job : model::Job{};
  }
  // Waits until `n` runs have ended in all.
  void Runs(size_t n) { ASSERT_TRUE(jobs_->WaitForRuns(n, 10s)) << "runs: " << jobs_->Runs(); }

  // Declared first and so destroyed last: the directory outlives the client whose database may lie
  // in it.
  common::testing::TempDir dir_;
  std::shared_ptr<database::DBClient> db_;
  std::shared_ptr<sdk::SDK> sdk_;
  std::shared_ptr<vault::Vault> vault_ = std::make_shared<vault::Vault>();
  std::shared_ptr<Device> device_ = std::make_shared<Device>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<SchContext> timers_;
  std::shared_ptr<Job> jobs_;
  std::vector<std::string> ids_;
};

TEST_P(JobTest, AJobRunsAtOnceWithTheVaultsCredentialsAndRecordsItsOutcome) {
  StartRunner();
  // Credentials set under the id in capitals reach the job of the device.
  std::string upper = schema::ToUpper(ids_[0]);
  vault_->SetSecrets(upper, schema::DeviceSecrets{.globalUsername = "admin", .globalPassword = "pw"});

  struct Case {
    std::string action;
    nlohmann::json payload;
    std::string status, errorMessage, result;
  };
  // Only the four reboot cases with a usable payload reach the device; a null payload leaves the
  // timeout at 0, hence "noop". The other three are accepted by AddJob and fail when they run: one
  // on decoding, one for want of an input record, one for want of an implementation.
  std::vector<Case> cases = {
      {"reboot", {{"timeout", 1}}, "success", "success", R"({"code":1,"result":"success"})"},
      {"reboot", {{"timeout", 0}}, "failure", "noop", R"({"code":0,"result":"noop"})"},
      {"reboot", {{"timeout", -1}}, "error", "device unreachable", "null"},
      {"reboot", nullptr, "failure", "noop", R"({"code":0,"result":"noop"})"},
      {"reboot", {{"timeout", "soon"}}, "error", "field \"timeout\" must be an integer", "null"},
      {"execCLI", {{"commands", "show"}}, "error", "unknown action: execCLI", "null"},
      {"factoryDefault", {{"timeout", 1}}, "error", "feature plugin factoryDefault not found", "null"},
  };
  size_t runs = 0;
  for (const auto& c : cases) {
    auto job = Added(c.action, c.payload);
    // AddJob returns the record as it was created, so this is "idle" even if a worker has already
    // begun the job.
    EXPECT_EQ(job.status, "idle");
    EXPECT_EQ(job.deviceId, ids_[0]);
    // A UUID's text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(job.batchId.size(), 36u);
    EXPECT_GT(job.jobId, 0);
    // Waiting after every case keeps the runs in order, so calls[0] below belongs to the first
    // case.
    Runs(++runs);
    auto stored = Stored(job.jobId);
    EXPECT_EQ(stored.status, c.status) << c.payload;
    EXPECT_EQ(stored.errorMessage, c.errorMessage) << c.payload;
    // A run that ended in an error has no output, and its result is stored as JSON null.
    EXPECT_EQ(stored.result.value.dump(), c.result) << c.payload;
    EXPECT_TRUE(stored.completedAt) << c.payload;
  }
  ASSERT_EQ(device_->Calls(), 4u);
  EXPECT_EQ(device_->calls[0].secrets.globalPassword, "pw");
  EXPECT_EQ(device_->calls[0].deviceId, ids_[0]);
  EXPECT_EQ(device_->calls[0].input.dump(), R"({"timeout":1})");
}

TEST_P(JobTest, AStartTimeWaitsForTheClockAndAPastOneRunsAtOnce) {
  StartRunner();
  auto later = Added("reboot", {{"timeout", 1}}, model::Schedule{.startTime = clock_->Now() + 1h});
  EXPECT_EQ(later.status, "scheduling");
  // Only startTime is stored; the unset cron leaves no key behind.
  EXPECT_EQ(later.schedule.value.size(), 1u);
  EXPECT_EQ(jobs_->ArmedCount(), 1u);
  clock_->Advance(59min);
  // Can be read without waiting: one minute is still missing, so nothing has been started.
  EXPECT_EQ(Stored(later.jobId).status, "scheduling");
  // 59 and 1 minutes make exactly the hour, so a job is due at its start time and not only after
  // it.
  clock_->Advance(1min);
  Runs(1);
  EXPECT_EQ(Stored(later.jobId).status, "success");
  EXPECT_EQ(jobs_->ArmedCount(), 0u);

  auto past = Added("reboot", {{"timeout", 1}}, model::Schedule{.startTime = clock_->Now() - 1s});
  // A schedule makes the status "scheduling" even when its time has passed; the run then comes
  // without any Advance.
  EXPECT_EQ(past.status, "scheduling");
  Runs(2);
  EXPECT_EQ(Stored(past.jobId).status, "success");
  EXPECT_EQ(device_->Calls(), 2u);
}

TEST_P(JobTest, CancellingStopsAnArmedJobAndOnlyAWaitingOne) {
  StartRunner();
  auto timed = Added("reboot", {{"timeout", 1}}, model::Schedule{.startTime = clock_->Now() + 1h});
  auto cron = Added("reboot", {{"timeout", 1}}, model::Schedule{.cron = "0 * * * * *"}, 1);
  EXPECT_EQ(jobs_->ArmedCount(), 2u);
  // The status is stored as spelled here, though the check for a job that may be cancelled ignores
  // case.
  auto canceled = jobs_->Cancel(timed.jobId, "CANCELED");
  ASSERT_TRUE(canceled) << canceled.error();
  EXPECT_EQ(canceled->status, "CANCELED");
  ASSERT_TRUE(jobs_->Cancel(cron.jobId, "canceled"));
  EXPECT_EQ(jobs_->ArmedCount(), 0u);
  // If they were still armed, the timed job would fire once in these two hours and the cron entry
  // at every full minute.
  clock_->Advance(2h);
  EXPECT_EQ(Stored(timed.jobId).status, "CANCELED");
  EXPECT_EQ(Stored(cron.jobId).status, "canceled");

  // In progress, or ended: no longer.
  device_->Shut();
  auto running = Added("reboot", {{"timeout", 1}});
  // Without this wait the job might still be "idle", and the cancel below would succeed.
  ASSERT_TRUE(device_->WaitRunning(1));
  const std::string refused =
      "job status can only be changed to 'canceled' if the current status is 'idle' or 'scheduling'";
  EXPECT_EQ(jobs_->Cancel(running.jobId, "canceled").error(), refused);
  device_->Open();
  Runs(1);
  // An ended job gets the same refusal as a running one; only an id without a job gives "job not
  // found".
  EXPECT_EQ(jobs_->Cancel(running.jobId, "canceled").error(), refused);
  EXPECT_EQ(jobs_->Cancel(987654, "canceled").error(), "job not found");
  EXPECT_EQ(device_->Calls(), 1u);
}

TEST_P(JobTest, ADeletedJobIsNeverWrittenBackNorRun) {
  StartRunner();
  device_->Shut();
  auto running = Added("reboot", {{"timeout", 1}});
  ASSERT_TRUE(device_->WaitRunning(1));
  EXPECT_EQ(Stored(running.jobId).status, "in-progress");
  // The job is deleted while its call is held at the gate, so the outcome arrives when the row is
  // already gone.
  ASSERT_TRUE(jobs_->Delete(running.jobId));
  device_->Open();
  // The run still counts as ended, although there is no row left to write its outcome to.
  Runs(1);
  auto gone = jobs_->GetJob(running.jobId);
  ASSERT_TRUE(gone);
  // A missing job is no error: GetJob succeeds with an empty optional.
  EXPECT_FALSE(*gone);

  auto armed = Added("reboot", {{"timeout", 1}}, model::Schedule{.cron = "*/5 * * * * *"});
  ASSERT_TRUE(jobs_->Delete(armed.jobId));
  // Long enough for twelve firings of an entry that fires every 5 seconds.
  clock_->Advance(1min);
  EXPECT_EQ(jobs_->ArmedCount(), 0u);
  EXPECT_EQ(jobs_->Delete(armed.jobId).error(), "job not found");
  EXPECT_EQ(jobs_->GetJobList({.Limit = 10})->first, 0);
  EXPECT_EQ(device_->Calls(), 1u);
}

TEST_P(JobTest, CronJobsRunAtEachFiring) {
  StartRunner();
  auto bad = jobs_->AddJob({ids_[0]}, "reboot", {{"timeout", 1}}, model::Schedule{.cron = "* * * * *"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid cron expression: expected exactly 6 fields, found 5: * * * * *");
  // The refused expression left no job behind.
  EXPECT_EQ(jobs_->GetJobList({.Limit = 10})->first, 0);

  // The clock starts at a whole minute and 20 seconds.
  auto cron = Added("reboot", {{"timeout", 1}}, model::Schedule{.cron = "*/10 * * * * *"});
  EXPECT_EQ(cron.status, "scheduling");
  // From second 20 the entry fires at 30, 40 and 50. Each step waits for its run to end before the
  // clock moves on, because a firing that finds the job still in progress cannot claim it and is
  // skipped.
  clock_->Advance(10s);
  Runs(1);
  EXPECT_EQ(Stored(cron.jobId).status, "success");
  clock_->Advance(10s);
  Runs(2);
  clock_->Advance(10s);
  Runs(3);
  EXPECT_EQ(device_->Calls(), 3u);
  EXPECT_EQ(Stored(cron.jobId).status, "success");
  // Still armed after three runs: a cron entry is armed again at each firing, unlike a start time.
  EXPECT_EQ(jobs_->ArmedCount(), 1u);
}

TEST_P(JobTest, RunsAreBoundedInNumberAndInTime) {
  StartRunner({.MaxCount = 2, .Timeout = 60s});
  device_->Shut();
  std::vector<int64_t> ids;
  // One call for three devices makes three jobs, which share one batch id.
  auto added = jobs_->AddJob(ids_, "reboot", {{"timeout", 1}}, std::nullopt);
  ASSERT_TRUE(added) << added.error();
  for (const auto& j : *added) ids.push_back(j.jobId);
  EXPECT_EQ((*added)[0].batchId, (*added)[2].batchId);
  // Both workers are now held at the gate, so the third job cannot have been started.
  ASSERT_TRUE(device_->WaitRunning(2));
  EXPECT_EQ(Stored(ids[2]).status, "idle");  // waits for a worker

  // Reaches the time limit of both runs. They count as ended at once, while their calls are still
  // inside the device.
  clock_->Advance(60s);
  Runs(2);
  for (int i : {0, 1}) {
    auto stored = Stored(ids[i]);
    EXPECT_EQ(stored.status, "error");
    EXPECT_EQ(stored.errorMessage, "job timed out after 60 s");
  }
  // A timed-out call keeps its worker until it returns, so the third job still waits.
  EXPECT_EQ(Stored(ids[2]).status, "idle");
  // The late answers are dropped; the third job then runs.
  device_->Open();
  Runs(3);
  EXPECT_EQ(Stored(ids[0]).status, "error");
  EXPECT_EQ(Stored(ids[2]).status, "success");
  // Two, not three: the job that followed the timed-out runs never ran beside both of their calls.
  EXPECT_EQ(device_->mostAtOnce, 2);
}

TEST_P(JobTest, APayloadsSecretsAreMaskedInTheRecordAndResolvedForTheRun) {
  StartRunner();
  // `extra` is no field of the input record. The stored payload is written from the bound record,
  // so the unknown key disappears and unset fields appear with their defaults.
  nlohmann::json payload{{"filePath", "/var/cfg.ini"},
                         {"configPassword", "s3cret"},
                         {"timeout", 1},
                         {"extra", {{"password", "other"}}}};
  auto job = Added("importConfig", payload);
  EXPECT_EQ(
      job.payload.value.dump(),
      R"({"filePath":"/var/cfg.ini","configPassword":"******","timeout":1,"isStartUp":false,"fwVer":""})");
  Runs(1);
  ASSERT_EQ(device_->Calls(), 1u);
  EXPECT_EQ(device_->calls[0].input["configPassword"], "s3cret");
  // Reads the column itself, so the check covers what the database holds and not only what the
  // runner hands out.
  auto texts = db_->DBOrm()->Query<std::string>("SELECT payload FROM job");
  ASSERT_TRUE(texts);
  for (const auto& text : *texts) EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

  // Actions the runner does not know keep their payload, masked too.
  auto unknown = Added("execCLI", {{"commands", "x"}, {"Password", "p1"}, {"list", {{{"token", "t1"}}}}});
  EXPECT_EQ(unknown.payload.value.dump(),
            R"({"Password":"******","commands":"x","list":[{"token":"******"}]})");

  // A file check refuses at creation.
  auto refused = jobs_->AddJob({ids_[0]}, "importConfig", {{"filePath", "/etc/passwd"}}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");

  // Kept in memory only: after a restart the job cannot run with them.
  auto waiting = Added("importConfig", payload, model::Schedule{.startTime = clock_->Now() + 1h});
  // The second run is that of execCLI, which ends as an unknown action. Once it is over, the
  // restart finds only the timed job to take up.
  Runs(2);
  StartRunner();
  clock_->Advance(1h);
  // One again, since the new runner counts from zero.
  Runs(1);
  auto lost = Stored(waiting.jobId);
  EXPECT_EQ(lost.status, "error");
  EXPECT_EQ(
      lost.errorMessage,
      "the job's secret values are kept in memory only and were lost when the hub restarted; create the "
      "job again");
  // The job failed before the device was called; the one call is from the first import.
  EXPECT_EQ(device_->Calls(), 1u);
}

TEST_P(JobTest, AStartTakesUpTheStoredJobs) {
  auto now = clock_->Now();
  // Writes a row straight into the table, past AddJob, to set up states that an earlier run of the
  // hub could have left. It must be used before StartRunner, which reads the table once at its
  // start.
  auto row = [&](std::string status, nlohmann::json schedule) {
    model::Job j;
    j.batchId = schema::NewUUID();
    j.deviceId = ids_[0];
    j.action = "reboot";
    j.payload.value = model::OJson{{"timeout", 1}};
    j.status = std::move(status);
    // The text form carries the value from the sorted JSON type to the ordered one of the model.
    j.schedule.value = model::OJson::parse(schedule.dump());
    j.createdAt = j.updatedAt = now;
    EXPECT_TRUE(db_->Create(j));
    return j.jobId;
  };
  auto idle = row("idle", nullptr);
  auto timed = row("scheduling", {{"startTime", schema::FormatTime(now + 1h)}});
  auto cron = row("scheduling", {{"cron", "0 * * * * *"}});
  // For a job with a cron expression an outcome is not the end: it is armed again after "failure"
  // just as from "scheduling".
  auto ranCron = row("failure", {{"cron", "30 * * * * *"}});
  auto cut = row("in-progress", nullptr);
  auto done = row("success", nullptr);
  // A cancelled job stays out even with a cron expression, however its status is spelled.
  auto canceled = row("Canceled", {{"cron", "0 * * * * *"}});

  // The clock stands at 20 seconds past a minute.
  StartRunner();
  Runs(1);
  EXPECT_EQ(Stored(idle).status, "success");
  EXPECT_EQ(Stored(cut).status, "error");
  EXPECT_EQ(Stored(cut).errorMessage, "interrupted: the hub stopped while the job ran");
  // The timed job and the two cron jobs that were not cancelled.
  EXPECT_EQ(jobs_->ArmedCount(), 3u);
  // From second 20 to 30: only the entry for second 30 fires.
  clock_->Advance(10s);
  Runs(2);
  EXPECT_EQ(Stored(ranCron).status, "success");
  EXPECT_EQ(Stored(cron).status, "scheduling");
  // On to the next full minute, where the entry for second 0 fires.
  clock_->Advance(30s);
  Runs(3);
  EXPECT_EQ(Stored(cron).status, "success");
  // The start time comes, and each cron entry fires once more.
  clock_->Advance(1h);
  // Three runs so far, one for the start time and one for each of the two cron entries make six.
  Runs(6);
  EXPECT_EQ(Stored(timed).status, "success");
  EXPECT_EQ(Stored(done).status, "success");
  EXPECT_EQ(Stored(canceled).status, "Canceled");
}

TEST_P(JobTest, ListsFilterAndPageByJobId) {
  StartRunner();
  // Gives one failure among three successes, in the order of the job ids; the importConfig job
  // below stays "scheduling" because the clock is not moved.
  for (int64_t t : {1, 0, 1, 1}) Added("reboot", {{"timeout", t}});
  Runs(4);
  Added("importConfig", {{"timeout", 1}}, model::Schedule{.startTime = clock_->Now() + 1h});
  struct Case {
    model::GetJobListInput in;
    int64_t count;
    std::vector<std::string> statuses;
  };
  // The count covers all matches, whatever the page: with status "success", limit 2 and offset 2
  // it is 3 while the page holds the one job left. Limit 0 gives an empty page, limit -1 no bound,
  // so offset 3 leaves the fourth and fifth job. The status filter is case-sensitive.
  for (const auto& c : std::vector<Case>{
           {{.Limit = 20}, 5, {"success", "failure", "success", "success", "scheduling"}},
           {{.Status = "success", .Limit = 2}, 3, {"success", "success"}},
           {{.Status = "success", .Limit = 2, .Offset = 2}, 3, {"success"}},
           {{.Action = "importConfig", .Limit = 20}, 1, {"scheduling"}},
           {{.Action = "reboot", .Status = "failure", .Limit = 20}, 1, {"failure"}},
           {{.Status = "SUCCESS", .Limit = 20}, 0, {}},
           {{.Limit = 0}, 5, {}},
           {{.Limit = -1, .Offset = 3}, 5, {"success", "scheduling"}},
       }) {
    auto list = jobs_->GetJobList(c.in);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->first, c.count) << c.in.Status << c.in.Limit;
    std::vector<std::string> statuses;
    int64_t last = 0;
    for (const auto& j : list->second) {
      statuses.push_back(j.status);
      // Strictly rising from 0 shows both the order and that no job is listed twice.
      EXPECT_GT(j.jobId, last);
      last = j.jobId;
    }
    EXPECT_EQ(statuses, c.statuses) << c.in.Status << c.in.Limit;
  }
}

TEST_P(JobTest, DevicesAreCountedByTheirIds) {
  StartRunner();
  struct Case {
    std::vector<std::string> ids;
    size_t found;
  };
  // An id given twice counts once, a well-formed id without a device does not count, and a
  // malformed one gives 0 and not an error.
  for (const auto& c : std::vector<Case>{{{ids_[0]}, 1},
                                         {{ids_[0], ids_[1], ids_[2]}, 3},
                                         {{ids_[0], ids_[0]}, 1},
                                         {{"11111111-2222-4333-8444-555555555555", ids_[1]}, 1},
                                         {{"not-an-id"}, 0}}) {
    auto found = jobs_->CountDevices(c.ids);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.found) << c.ids.size();
  }
}

// Runs every JobTest case once per engine; the names are passed to OpenTables, which also uses
// them to find the migration scripts.
INSTANTIATE_TEST_SUITE_P(Engines, JobTest, ::testing::Values("sqlite", "postgres"));

TEST(PayloadOf, EveryInputRecordAndNothingElse) {
  EXPECT_EQ(PayloadOf(std::any(schema::FactoryDefaultInput{{5}}))->dump(), R"({"timeout":5})");
  EXPECT_EQ(PayloadOf(std::any(schema::NilInput{}))->dump(), "{}");
  EXPECT_EQ(PayloadOf(std::any(schema::LoopProtectionStruct{true, 3}))->dump(),
            R"({"enabled":true,"detectInterval":3})");
  EXPECT_EQ(PayloadOf(std::any(42)).error(), "unsupported input");
  // An action without parameters ignores whatever its payload holds and yields the empty record.
  auto input = InputOf("getEthInterfaceList", {{"anything", 1}});
  ASSERT_TRUE(input);
  EXPECT_TRUE(std::any_cast<schema::NilInput>(&*input));
  EXPECT_EQ(InputOf("fetchDeviceInfo", {}).error(), "unknown action: fetchDeviceInfo");
}

}  // namespace
}  // namespace hub::device::job
