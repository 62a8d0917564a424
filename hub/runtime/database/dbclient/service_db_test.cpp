/*
 * Exercises the service database handle against real SQLite files in a temporary folder. The
 * fixture gives each test one scheduler and one SQLite manager, and the handles made from them
 * share both, so an outcome can be read from the handle, the manager's registry, the files on disk
 * or the scheduler's job list. Rotation tests fill a database to a rough size, switch rotation on,
 * which runs a first check in the same call, and then look at the handler calls, the captured
 * output and the job left behind. The last test swaps in a fake manager that reports another
 * driver and records what it is asked to do.
 */
#include "hub/runtime/database/dbclient/service_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"

namespace hub::database::dbclient {

struct Entry {
  int64_t ID = 0;
  std::string Payload;
};
// The table itself comes from the migration SQL, so the names here must match kEventsTable. ID is
// left to the database on insert and written back into the record by Create.
void DescribeRecord(RecordDesc<Entry>& d) {
  d.Table("events");
  d.Column("id", &Entry::ID, kPrimaryKey | kAutoIncrement);
  d.Column("payload", &Entry::Payload);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Has no IF NOT EXISTS, so applying it twice to the same file would fail.
constexpr const char* kEventsTable =
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, payload TEXT NOT NULL);";

class ServiceDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sr_ = std::make_shared<scheduler::Scheduler>(logging::NewForFile((dir_ / "scheduler.log").string()));
    // ASSERT_TRUE returns from the function when it fails, which a constructor cannot do; that is
    // why the start is checked here.
    ASSERT_TRUE(sr_->Start().has_value());
    manager_ = std::make_shared<manager::SQLiteDb>((dir_ / "database/sqlite").string(), sr_);
  }

  std::shared_ptr<ServiceDBImpl> Handle(const std::string& module, const std::string& service) {
    // The cast gives tests access to DoRotateDB, which does not override anything in the
    // interface. It is unchecked and holds as long as NewServiceDB builds a ServiceDBImpl.
    return std::static_pointer_cast<ServiceDBImpl>(
        NewServiceDB(module, service, manager_, (dir_ / "default" / module).string()));
  }

  // Must run before the database is created, since creation is what applies the migrations. The
  // number that starts the file name becomes the version: 1_events.up.sql ends up as version 1.
  void Migration(const fs::path& dir, const std::string& name, const std::string& sql) {
    fs::create_directories(dir);
    WriteFile(dir / name, sql);
  }

  // An eventMgr database of about `bytes` bytes.
  std::shared_ptr<ServiceDBImpl> FilledEvents(int64_t bytes) {
    Migration(dir_ / "default/runtime/eventMgr/dbmigration/sqlite", "1_events.up.sql", kEventsTable);
    auto db = Handle("runtime", "eventMgr");
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    EXPECT_TRUE(db->CreateServiceDB().has_value());
    std::string payload(1000, 'x');
    // One transaction spares a commit per row. 300'000 bytes become 300 rows of 1000 characters;
    // pages and row headers come on top, so tests that depend on the size measure the file
    // afterwards.
    auto filled = db->Transaction([&](DBTransaction& tx) -> std::expected<void, std::string> {
      for (int64_t i = 0; i < bytes / 1000; ++i) {
        Entry e{.Payload = payload};
        if (auto r = tx.Create(e); !r) return r;
      }
      return {};
    });
    EXPECT_TRUE(filled.has_value()) << filled.error();
    (void)db->DBOrm()->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // The checkpoint has moved the rows into the main file by now. Without it some could still sit
    // in the -wal, which FileSize does not count.
    return db;
  }

  // Measures the main file alone, in the folder of the runtime module, and throws if the file does
  // not exist.
  int64_t FileSize(const std::string& name) {
    return static_cast<int64_t>(fs::file_size(dir_ / "database/sqlite/runtime" / name));
  }

  std::vector<scheduler::Event> Jobs() { return sr_->Jobs(); }

  // Declared first and so destroyed last, after the fixture has dropped its manager and scheduler,
  // which use files in this folder.
  common::testing::TempDir dir_;
  std::shared_ptr<scheduler::Scheduler> sr_;  // no check falls due within a test
  std::shared_ptr<manager::SQLiteDb> manager_;
};

TEST_F(ServiceDBTest, ServiceAndModuleDatabasesLieWhereTheirNamesSay) {
  Migration(dir_ / "default/runtime/eventMgr/dbmigration/sqlite", "1_events.up.sql", kEventsTable);
  Migration(dir_ / "default/devicemgr/dbmigration/sqlite", "0001_devices.up.sql",
            "CREATE TABLE devices (id INTEGER PRIMARY KEY);");
  // The two handles cover both layouts: the service's migrations lie one folder deeper, under its
  // own name, while the module's lie directly in the module folder.
  auto events = Handle("runtime", "eventMgr");
  auto devices = Handle("devicemgr", "devicemgr");
  EXPECT_EQ(events->DBOrm(), nullptr);
  ASSERT_TRUE(events->CreateServiceDB().has_value());
  ASSERT_TRUE(devices->CreateModuleDB().has_value());

  EXPECT_TRUE(fs::exists(dir_ / "database/sqlite/runtime/eventMgr.db"));
  EXPECT_TRUE(fs::exists(dir_ / "database/sqlite/devicemgr/devicemgr.db"));
  EXPECT_EQ(fs::status(dir_ / "database/sqlite/runtime").permissions() & fs::perms::others_write,
            fs::perms::none);
  auto info = manager_->GetDBInfo("eventMgr");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Type, "service");
  EXPECT_EQ(info->LastMigratedVersion, 1);
  // Handle and registry must give out the same connection, not two connections to one file.
  EXPECT_EQ(events->DBOrm(), info->Orm);
  EXPECT_EQ(manager_->GetDBInfo("devicemgr")->Type, "module");
  EXPECT_EQ(events->GetDBType(), "sqlite");

  Entry e{.Payload = "p"};
  ASSERT_TRUE(events->Create(e).has_value());
  EXPECT_EQ(e.ID, 1);
}

// Opening and registering come before migrating. A failed migration therefore leaves a connection
// and a registry entry at version 0 with no migration time, while record calls are refused for
// want of a client.
TEST_F(ServiceDBTest, AMissingMigrationDirectoryLeavesTheDatabaseOpenButTheHandleWithoutAClient) {
  auto events = Handle("runtime", "eventMgr");
  auto created = events->CreateServiceDB();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "failed to apply migrations: migrations directory not found: " +
                                 (dir_ / "default/runtime/eventMgr/dbmigration/sqlite").string());
  EXPECT_NE(events->DBOrm(), nullptr);
  auto info = manager_->GetDBInfo("eventMgr");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->LastMigratedVersion, 0);
  EXPECT_FALSE(info->LastMigratedAt.has_value());
  Entry e;
  EXPECT_EQ(events->Create(e).error(), "db client not init");
  EXPECT_EQ(events->FindFirst(e).error(), "db client not init");
}

TEST_F(ServiceDBTest, ADirectoryThatCannotBeMadeFailsTheCreation) {
  fs::create_directories(dir_ / "database/sqlite");
  // A regular file in the directory's place makes the creation fail for any user, even root, which
  // missing permissions would not.
  WriteFile(dir_ / "database/sqlite/runtime", "a file where the directory belongs");
  auto created = Handle("runtime", "eventMgr")->CreateServiceDB();
  ASSERT_FALSE(created.has_value());
  // Just the start is compared, as the rest is the system's error text.
  EXPECT_THAT(created.error(), ::testing::StartsWith("failed to create service database directory: "));
}

TEST_F(ServiceDBTest, CreatingAgainMovesTheHandleToTheNewConnection) {
  Migration(dir_ / "default/runtime/eventMgr/dbmigration/sqlite", "1_events.up.sql", kEventsTable);
  auto events = Handle("runtime", "eventMgr");
  ASSERT_TRUE(events->CreateServiceDB().has_value());
  OrmPtr first = events->DBOrm();
  Entry e{.Payload = "before"};
  ASSERT_TRUE(events->Create(e).has_value());
  ASSERT_TRUE(events->CreateServiceDB().has_value());
  EXPECT_NE(events->DBOrm(), first);
  Entry back;
  // The row written through the first connection is found through the second, so the file was
  // reopened and not replaced, and the CREATE TABLE was not run again.
  ASSERT_TRUE(events->FindFirst(back, {{"payload", "before"}}).has_value());
  EXPECT_EQ(back.ID, 1);
}

// Many cases sit in pairs on either side of a step: 5121 KiB of room still waits 1800 s, 5120 KiB
// waits 1500 s. At 5, 3 and 1 MiB the wait is 300 s per MiB; below that it drops in steps, and
// under 64 KiB the check comes after 5 s and is forced.
TEST(NextRotateCheck, TheLessRoomTheSoonerTheCheck) {
  constexpr int64_t kLimit = 10'000'000;
  constexpr int64_t KiB = 1024, MiB = 1024 * 1024;
  struct Case {
    int64_t room;  // limit - size, in bytes
    int64_t seconds;
    bool forced;
  } cases[] = {
      {6 * MiB, 1800, false},   {5121 * KiB, 1800, false}, {5120 * KiB, 1500, false}, {3 * MiB, 900, false},
      {1024 * KiB, 300, false}, {1023 * KiB, 240, false},  {512 * KiB, 240, false},   {511 * KiB, 120, false},
      {256 * KiB, 120, false},  {255 * KiB, 60, false},    {128 * KiB, 60, false},    {127 * KiB, 30, false},
      {64 * KiB, 30, false},    {63 * KiB, 5, true},       {10'000, 5, true},         {0, 5, true},
      {-5 * MiB, 5, true},
  };
  for (const auto& c : cases) {
    // Room is turned back into a size: -5 MiB gives 15'242'880 bytes, a file already over the
    // limit, which is treated like one with no room left.
    RotateCheck next = NextRotateCheck(kLimit, kLimit - c.room);
    EXPECT_EQ(next.interval.count(), c.seconds) << "room " << c.room;
    EXPECT_EQ(next.forced, c.forced) << "room " << c.room;
  }
}

TEST_F(ServiceDBTest, EnableDBRotateChecksAtOnceAndSchedulesTheNextCheckByTheRoomLeft) {
  auto db = FilledEvents(50'000);
  // A refused configuration must not leave a job behind, as the next line checks.
  EXPECT_EQ(db->EnableDBRotate({.DesiredDiskCacheSizeMB = 0, .AlertThreshold = 80}, nullptr).error(),
            "DesiredDiskCacheSizeMB must be greater than 0");
  EXPECT_TRUE(Jobs().empty());
  EXPECT_TRUE(db->DisableDBRotate().has_value()) << "disabling what was never enabled";

  // Atomic because a handler can be called from the scheduler's thread as well as from the test's.
  std::atomic<int> calls{0};
  RotateHandler handler = [&](int64_t, int64_t) -> std::expected<void, std::string> {
    ++calls;
    return {};
  };
  ::testing::internal::CaptureStderr();
  // The limit is 10 * 1'000'000 bytes. With a file of some 50 KB the room is well above 5 MiB,
  // hence the longest wait of 1800 s.
  ASSERT_TRUE(db->EnableDBRotate({.DesiredDiskCacheSizeMB = 10, .AlertThreshold = 80}, handler).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.load(), 0) << "far below the alert level";
  EXPECT_THAT(err, HasSubstr(" clean database eventMgr.db scheduler: 1800 seconds\n"));
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Name, "db-eventMgr-rotate");
  EXPECT_EQ(jobs[0].Interval, 1800s);
  EXPECT_LE(jobs[0].RunAfter, 1800s);
  // RunAfter counts down from the interval, so the test allows 10 s to pass between scheduling and
  // looking.
  EXPECT_GT(jobs[0].RunAfter, 1790s);

  ASSERT_TRUE(db->DisableDBRotate().has_value());
  EXPECT_TRUE(Jobs().empty());
  // A check that was already running when rotation was switched off.
  ::testing::internal::CaptureStderr();
  // An empty stop_token never asks for a stop, so it must be the handle's own state that keeps
  // this late check from scheduling a new job.
  db->DoRotateDB(false, handler, {});
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Jobs().empty()) << "the job does not come back";
}

TEST_F(ServiceDBTest, ACheckRotatesOnlyAboveTheLimitUnlessForced) {
  auto db = FilledEvents(300'000);
  int64_t size = FileSize("eventMgr.db");
  // Makes sure the rows really reached the main file before its size is used below.
  ASSERT_GT(size, 250'000);
  std::atomic<int> calls{0};
  RotateHandler handler = [&](int64_t, int64_t) -> std::expected<void, std::string> {
    ++calls;
    return {};
  };
  // A limit just above the file: between the alert level and the limit.
  ASSERT_TRUE(db->EnableDBRotate({.DesiredDiskCacheSizeMB = 1, .AlertThreshold = 1}, handler).has_value());
  EXPECT_EQ(calls.load(), 0) << "below the limit and not forced";
  ::testing::internal::CaptureStderr();
  db->DoRotateDB(true, handler, {});
  std::string err = ::testing::internal::GetCapturedStderr();
  // The handler deletes nothing, yet one call is enough: the file is already below the limit, so
  // there is no reason for another round.
  EXPECT_EQ(calls.load(), 1) << "a forced check rotates above the alert level";
  EXPECT_THAT(err, HasSubstr(" database: eventMgr.db size (" + std::to_string(size) +
                             ") reach threshold, start rotate\n"));
}

TEST_F(ServiceDBTest, RotationDeletesThroughTheHandlerAndCompactsUntilTheFileIsBelowTheLimit) {
  auto db = FilledEvents(1'500'000);
  ASSERT_GT(FileSize("eventMgr.db"), 1'000'000);
  // The job stays on the scheduler's thread and may run again (every 5 s
  // once the file is close to its limit) while this test checks: what it
  // touches is shared, not the test's locals.
  struct Calls {
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> list;
  };
  auto shared = std::make_shared<Calls>();
  // The handler keeps the connection itself, so it needs neither the handle nor a local variable
  // of the test.
  OrmPtr orm = db->DBOrm();
  RotateHandler handler = [shared, orm](int64_t limit, int64_t size) -> std::expected<void, std::string> {
    {
      // Held for the append alone, so the delete below does not run under the lock.
      std::lock_guard lock(shared->mu);
      shared->list.emplace_back(limit, size);
    }
    // Drop the oldest 40 % of the rows.
    auto deleted = orm->Exec(
        "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id LIMIT (SELECT count(*) * 4 / 10 "
        "FROM events))");
    // Of 1500 rows the first call deletes 600 and leaves 900; a second call would delete 360 more.
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(db->EnableDBRotate({.DesiredDiskCacheSizeMB = 1, .AlertThreshold = 80}, handler).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::pair<int64_t, int64_t>> calls;
  {
    // The checks below work on a copy, so a job that runs in the meantime cannot change the list
    // under them.
    std::lock_guard lock(shared->mu);
    calls = shared->list;
  }
  ASSERT_GE(calls.size(), 1u) << err;
  EXPECT_EQ(calls[0].first, 1'000'000);
  // By default SQLite keeps the pages of deleted rows in the file for reuse, so a smaller file
  // shows that a compaction followed the delete.
  EXPECT_LT(FileSize("eventMgr.db"), 1'000'000) << err;
  EXPECT_THAT(err, HasSubstr("size after rotated: "));
  EXPECT_THAT(err, Not(HasSubstr("cannot shrink")));
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_TRUE(db->DisableDBRotate().has_value());
}

TEST_F(ServiceDBTest, ARotationThatCannotShrinkTheFileStopsInsteadOfLoopingForever) {
  auto db = FilledEvents(1'300'000);
  ASSERT_GT(FileSize("eventMgr.db"), 1'000'000);
  std::atomic<int> calls{0};
  RotateHandler keepsEverything = [&](int64_t, int64_t) -> std::expected<void, std::string> {
    ++calls;
    // The handler's error does not become the result of EnableDBRotate: the call still succeeds,
    // and the outcome shows in the log and in the next check. The file stays over its limit, hence
    // the wait of 5 s.
    return std::unexpected("nothing to delete");
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      db->EnableDBRotate({.DesiredDiskCacheSizeMB = 1, .AlertThreshold = 80}, keepsEverything).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 2) << "a compaction may free a few pages once, then nothing";
  EXPECT_THAT(err, HasSubstr(" database: eventMgr.db cannot shrink below the limit, stop rotate\n"));
  EXPECT_THAT(err, HasSubstr(" clean database eventMgr.db scheduler: 5 seconds\n"));
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u) << "the next check is still scheduled";
  EXPECT_EQ(jobs[0].Interval, 5s);
}

TEST_F(ServiceDBTest, NoCheckWithoutADatabase) {
  auto db = Handle("runtime", "eventMgr");
  ::testing::internal::CaptureStdout();
  // A null handler does no harm here, as the check gives up before it would need one, and it plans
  // no further check.
  ASSERT_TRUE(db->EnableDBRotate({.DesiredDiskCacheSizeMB = 1, .AlertThreshold = 80}, nullptr).has_value());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("db orm is nil, skip rotate db\n"));
  EXPECT_TRUE(Jobs().empty());
}

// A manager of the PostgreSQL engine as far as the handle can tell.
class PostgresManager final : public DbManager {
 public:
  explicit PostgresManager(std::shared_ptr<scheduler::Scheduler> sr) : sr_(std::move(sr)) {}
  std::expected<void, std::string> ApplyMigrations(const std::string& name, const std::string& target,
                                                   const std::string& dir) override {
    // Records the call first and then fails, so creation stops here and the test sees both the
    // arguments and how the error is wrapped.
    calls.push_back("migrate " + name + " " + target + " " + dir);
    return std::unexpected("boom");
  }
  std::expected<void, std::string> BackupDB(const std::string&, const std::string&) override { return {}; }
  std::expected<void, std::string> CloseAllServiceDBs() override { return {}; }
  std::expected<void, std::string> Create(const std::string& target, const std::string& kind) override {
    calls.push_back("create " + target + " " + kind);
    // Must succeed, or creation would end before the migration step.
    return {};
  }
  std::string Dir() const override { return "/pgdata"; }
  std::string Driver() const override { return "postgres"; }
  std::map<std::string, InfoDatabase> GetAllDBsInfo() const override { return {}; }
  std::expected<InfoDatabase, std::string> GetDBInfo(const std::string&) const override {
    return std::unexpected("db not found");
  }
  void RegisterDB(const std::string&, InfoDatabase) override {}
  std::expected<void, std::string> RestoreDB(const std::string&,
                                             const std::map<std::string, InfoDatabase>&) override {
    return {};
  }
  // Hands out the fixture's real scheduler, so a job added by mistake would show up in Jobs().
  scheduler::Scheduler& RotateScheduler() override { return *sr_; }
  std::expected<void, std::string> Setup() override { return {}; }
  std::expected<void, std::string> Teardown() override { return {}; }
  std::expected<std::string, std::string> ConnectionURL(const std::string& name) const override {
    // A recognisable answer: seeing it in the recorded call proves that the migration target came
    // from ConnectionURL.
    return "url-of-" + name;
  }

  // Calls in the order they arrive, so the test can check that creating comes before migrating.
  std::vector<std::string> calls;

 private:
  std::shared_ptr<scheduler::Scheduler> sr_;
};

TEST_F(ServiceDBTest, UnderPostgresTheDatabaseIsNamedAndMigratedByURLAndNotRotated) {
  auto pg = std::make_shared<PostgresManager>(sr_);
  auto db = NewServiceDB("runtime", "authManager", pg, "/root/default/runtime");
  auto created = db->CreateServiceDB();
  EXPECT_EQ(created.error(), "failed to apply migrations: boom");
  // The migration folder ends in the manager's driver name, so the same service reads another
  // folder here than under SQLite.
  EXPECT_EQ(
      pg->calls,
      (std::vector<std::string>{
          "create authManager service",
          "migrate authManager url-of-authManager /root/default/runtime/authManager/dbmigration/postgres"}));
  EXPECT_EQ(db->GetDBType(), "postgres");
  // The configuration is the valid one used above with SQLite, so the refusal is down to the
  // driver.
  EXPECT_EQ(db->EnableDBRotate({.DesiredDiskCacheSizeMB = 10, .AlertThreshold = 80}, nullptr).error(),
            "postgres not support db rotate");
  EXPECT_TRUE(Jobs().empty());
}

}  // namespace
}  // namespace hub::database::dbclient
