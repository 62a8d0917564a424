/*
 * Checks the database managers against real files and, where its programs are installed, a real
 * PostgreSQL server. The SQLite tests follow one order: Create registers a database under a name,
 * ApplyMigrations then changes the file and refreshes that entry, and GetDBInfo shows the result.
 * Two further tests cover the process-wide slot and the choice of driver. The last one runs the
 * shared migration code through a small PostgreSQL subclass, to compare its messages and failures
 * with SQLite's.
 */
#include "hub/runtime/database/manager/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/tempdir.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"
#include "hub/runtime/database/pgtest.hpp"

namespace hub::database::manager {
namespace {

namespace fs = std::filesystem;
using common::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives a started scheduler that logs to `log`. Each manager under test gets its own, as
// PostgresLike stops its scheduler in Teardown.
std::shared_ptr<scheduler::Scheduler> NewScheduler(const fs::path& log) {
  auto sr = std::make_shared<scheduler::Scheduler>(logging::NewForFile(log.string()));
  (void)sr->Start();
  return sr;
}

// The members depend on their order: dir_ comes first because the initializers of the others build
// paths from it, and it is destroyed last, after db_ has gone. db_ is constructed before SetUp
// makes the directories, so a test must not expect Create to work earlier than that.
class SQLiteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sqlite/runtime");
    fs::create_directories(migrations_);
  }

  // Runs `f` and gives what it wrote to standard error.
  template <typename F>
  std::string Stderr(F f) {
    ::testing::internal::CaptureStderr();
    // An ASSERT failing inside `f` returns from the lambda alone, so the capture is still ended on
    // the next line.
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  common::testing::TempDir dir_;
  fs::path migrations_ = dir_ / "default/runtime/authManager/dbmigration/sqlite";
  // The base name without .db, "authManager", is the key under which Create registers this file.
  std::string file_ = (dir_ / "sqlite/runtime/authManager.db").string();
  SQLiteDb db_{(dir_ / "sqlite").string(), NewScheduler(dir_ / "scheduler.log")};
};

TEST_F(SQLiteDbTest, CreateOpensTheFileWithWalAndForeignKeysAndRegistersItsBaseName) {
  ASSERT_TRUE(db_.Create(file_, "service").has_value());
  EXPECT_TRUE(fs::exists(file_));
  auto info = db_.GetDBInfo("authManager");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->Type, "service");
  EXPECT_EQ(info->PathName, file_);
  // Create runs no migrations, so the entry starts at version 0, not applied and without a time.
  EXPECT_EQ(info->LastMigratedVersion, 0);
  EXPECT_FALSE(info->LastMigratedApplied);
  EXPECT_FALSE(info->LastMigratedAt.has_value());
  ASSERT_TRUE(info->Orm);
  EXPECT_EQ(info->Orm->Query<std::string>("PRAGMA journal_mode")->at(0), "wal");
  EXPECT_EQ(info->Orm->Query<int>("PRAGMA foreign_keys")->at(0), 1);
  EXPECT_EQ(db_.Driver(), "sqlite");
  EXPECT_EQ(db_.Dir(), (dir_ / "sqlite").string());
  EXPECT_EQ(db_.GetDBInfo("eventMgr").error(), "db not found");
  // SQLite creates a missing file but not a missing parent directory, which makes this path fail
  // to open.
  auto unopenable = db_.Create((dir_ / "missing/x.db").string(), "service");
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_THAT(unopenable.error(), ::testing::StartsWith("open sqlite database failed, err: "));
  EXPECT_THAT(unopenable.error(), HasSubstr("unable to open database file"));
}

// Covers a first start and a restart on the same file. The registry must show the newest row of
// the version table both times, whether this run applied it or an earlier one did.
TEST_F(SQLiteDbTest, MigrationsAreAppliedOnceAndTheRegistryShowsTheNewestRow) {
  WriteFile(migrations_ / "1_users.up.sql", "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);");
  WriteFile(migrations_ / "2_roles.up.sql", "CREATE TABLE roles (id INTEGER PRIMARY KEY);");
  ASSERT_TRUE(db_.Create(file_, "service").has_value());

  std::string first =
      Stderr([&] { ASSERT_TRUE(db_.ApplyMigrations("authManager", file_, migrations_).has_value()); });
  EXPECT_THAT(first, HasSubstr(" migrations authManager: applied successfully.\n"));
  auto info = db_.GetDBInfo("authManager");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->LastMigratedVersion, 2);
  EXPECT_TRUE(info->LastMigratedApplied);
  ASSERT_TRUE(info->LastMigratedAt.has_value());
  // The exact time is unknown to the test, so it is held to a window: not in the future and less
  // than a minute old.
  EXPECT_LE(*info->LastMigratedAt, std::chrono::system_clock::now());
  EXPECT_GT(*info->LastMigratedAt, std::chrono::system_clock::now() - std::chrono::minutes(1));
  EXPECT_TRUE(info->Orm->Exec("INSERT INTO users (name) VALUES (?)", "a").has_value())
      << "the registered connection sees the migrated schema";

  // A later start opens the file with its content; nothing newer to apply.
  SQLiteDb restarted{(dir_ / "sqlite").string(), NewScheduler(dir_ / "scheduler2.log")};
  // db_ still has the file open here; the second manager has a registry of its own and learns the
  // version from the file.
  ASSERT_TRUE(restarted.Create(file_, "service").has_value());
  std::string second =
      Stderr([&] { ASSERT_TRUE(restarted.ApplyMigrations("authManager", file_, migrations_).has_value()); });
  EXPECT_THAT(second, HasSubstr(" no new migrations to apply.\n"));
  // SQLite's message for this case leaves out the database name, unlike the PostgreSQL one checked
  // in the last test.
  EXPECT_THAT(second, Not(HasSubstr("authManager")));
  auto again = restarted.GetDBInfo("authManager");
  EXPECT_EQ(again->LastMigratedVersion, 2);
  EXPECT_TRUE(again->LastMigratedApplied);
  // An equal time shows that the second run read the stored row and did not write it again.
  EXPECT_EQ(again->LastMigratedAt, info->LastMigratedAt);
  // The one row is the user inserted through the first manager.
  EXPECT_EQ(again->Orm->Query<int64_t>("SELECT count(*) FROM users")->at(0), 1);
}

// Three ways to fail: no migration directory, a broken script, and a database that cannot be
// opened. The broken script comes second, so that an earlier version succeeds in the same run.
TEST_F(SQLiteDbTest, FailedMigrationsKeepTheEntryAsCreated) {
  ASSERT_TRUE(db_.Create(file_, "service").has_value());
  std::string missing = (dir_ / "nowhere").string();
  EXPECT_EQ(db_.ApplyMigrations("authManager", file_, missing).error(),
            "migrations directory not found: " + missing);

  WriteFile(migrations_ / "1_ok.up.sql", "CREATE TABLE ok (x INTEGER);");
  // A syntax error: the table name is missing. Version 1 is committed before this file is tried.
  WriteFile(migrations_ / "2_bad.up.sql", "CREATE TABLE (;");
  auto failed = db_.ApplyMigrations("authManager", file_, migrations_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("migration failed, err: 2_bad.up.sql: "));
  auto info = db_.GetDBInfo("authManager");
  // The file is at version 1 by now, but a failed run does not refresh the entry, which still
  // shows what Create put there.
  EXPECT_EQ(info->LastMigratedVersion, 0);
  EXPECT_FALSE(info->LastMigratedAt.has_value());
  EXPECT_TRUE(info->Orm->Exec("SELECT * FROM ok").has_value())
      << "the version before the broken one stays applied";

  // The migrations could not be reached anyway: the database's parent directory does not exist.
  EXPECT_THAT(db_.ApplyMigrations("authManager", (dir_ / "no/such/dir/x.db").string(), migrations_).error(),
              HasSubstr("could not open database: "));
}

// The migration directory is empty and the name was never passed through Create. The run succeeds
// on the file, yet must not add an entry to the registry as a side effect.
TEST_F(SQLiteDbTest, MigrationsOfAnUnregisteredNameRecordNothing) {
  ASSERT_TRUE(
      db_.ApplyMigrations("loose", (dir_ / "sqlite/runtime/loose.db").string(), migrations_).has_value());
  EXPECT_EQ(db_.GetDBInfo("loose").error(), "db not found");
}

// GetAllDBsInfo gives a map of its own, but its entries share their Orm with the registry. Closing
// therefore empties the registry, leaves the copy's two entries in place and closes the
// connections they point to.
TEST_F(SQLiteDbTest, CloseAllClosesEveryConnectionAndEmptiesTheRegistry) {
  ASSERT_TRUE(db_.Create(file_, "service").has_value());
  ASSERT_TRUE(db_.Create((dir_ / "sqlite/runtime/eventMgr.db").string(), "service").has_value());
  auto copy = db_.GetAllDBsInfo();
  ASSERT_EQ(copy.size(), 2u);
  ASSERT_TRUE(db_.CloseAllServiceDBs().has_value());
  EXPECT_TRUE(db_.GetAllDBsInfo().empty());
  EXPECT_EQ(copy.size(), 2u) << "callers hold copies";
  EXPECT_EQ(copy.at("eventMgr").Orm->Exec("SELECT 1").error(), "sql: database is closed");
  // Teardown must also succeed when no database is left to close.
  EXPECT_TRUE(db_.Teardown().has_value());
}

// Fills the process's slot, which nothing here empties again; a later test in the same process
// that calls NewDbMgr gets this manager.
TEST(NewDbMgr, TheFirstManagerIsTheOnlyOne) {
  common::testing::TempDir a, b;
  confmap::ConfMap conf(R"({"database":{"driver":"sqlite"}})");
  auto first = NewDbMgr(conf, logging::NewForFile((a / "log").string()), a.path().string());
  ASSERT_TRUE(first.has_value()) << first.error();
  // "bogus" would fail if it were looked at, so success proves that the second configuration is
  // ignored.
  auto second = NewDbMgr(confmap::ConfMap(R"({"database":{"driver":"bogus"}})"),
                         logging::NewForFile((b / "log").string()), b.path().string());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->Dir(), (*first)->Dir());
  EXPECT_EQ(CurrentManager(), *first);
}

// Calls MakeDbMgr directly, so the result does not depend on whether another test has already
// filled the slot.
TEST(NewDbMgr, TheDriverDecidesTheEngine) {
  common::testing::TempDir dir;
  auto log = logging::NewForFile((dir / "log").string());
  auto sqlite =
      detail::MakeDbMgr(confmap::ConfMap(R"({"database":{"driver":"sqlite"}})"), log, "/x/database");
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error();
  EXPECT_EQ((*sqlite)->Driver(), "sqlite");
  // The driver name is appended to the given directory: "/x/database" becomes
  // "/x/database/sqlite".
  EXPECT_EQ((*sqlite)->Dir(), "/x/database/sqlite");
  EXPECT_EQ(detail::MakeDbMgr(confmap::ConfMap(R"({"database":{"driver":"mysql"}})"), log, "/x").error(),
            "unsupported driver: mysql");
  // Without a database section the driver reads as empty, so the message ends right after the
  // colon and space.
  EXPECT_EQ(detail::MakeDbMgr(confmap::ConfMap("{}"), log, "/x").error(), "unsupported driver: ");
}

// The engine-independent part of the manager as the PostgreSQL engine will
// use it: migrations over a connection URL, with its own messages.
class PostgresLike final : public BaseDatabase {
 public:
  explicit PostgresLike(std::shared_ptr<scheduler::Scheduler> sr) : BaseDatabase("/pgdata", std::move(sr)) {}
  std::expected<void, std::string> BackupDB(const std::string&, const std::string&) override { return {}; }
  // Registers under the fixed name "eventMgr" whatever the URL, so the test must use that name in
  // ApplyMigrations and GetDBInfo.
  std::expected<void, std::string> Create(const std::string& url, const std::string& kind) override {
    auto orm = Orm::Open("postgres", url);
    if (!orm) return std::unexpected(orm.error());
    RegisterDB("eventMgr", InfoDatabase{.Type = kind, .PathName = Dir(), .Orm = *orm});
    return {};
  }
  std::string Driver() const override { return "postgres"; }
  std::expected<void, std::string> RestoreDB(const std::string&,
                                             const std::map<std::string, InfoDatabase>&) override {
    return {};
  }
  std::expected<void, std::string> Setup() override { return {}; }
  std::expected<void, std::string> Teardown() override { return sr_->Stop(); }
  std::expected<std::string, std::string> ConnectionURL(const std::string&) const override { return ""; }
};

// Runs the same directory three times: version 1 pending, nothing pending, then a broken version
// 2.
TEST(PostgresMigrations, ReportTheirNameAndFailLikeSQLite) {
  if (!pgtest::Server::ProgramsPresent())
    GTEST_SKIP() << "the PostgreSQL 15 server programs are not installed";
  common::testing::TempDir dir;
  auto url = pgtest::EmptyDatabase("postgres", dir.path());
  ASSERT_TRUE(url.has_value()) << url.error();
  PostgresLike db(NewScheduler(dir / "log"));
  ASSERT_TRUE(db.Create(*url, "service").has_value());
  fs::create_directories(dir / "m");
  WriteFile(dir / "m/1_a.up.sql", "CREATE TABLE a (x BIGSERIAL PRIMARY KEY);");

  ::testing::internal::CaptureStderr();
  // Both runs fall into one capture, so the two messages below come from the first and the second
  // call in turn.
  ASSERT_TRUE(db.ApplyMigrations("eventMgr", *url, (dir / "m").string()).has_value());
  ASSERT_TRUE(db.ApplyMigrations("eventMgr", *url, (dir / "m").string()).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(" migrations eventMgr: applied successfully.\n"));
  EXPECT_THAT(err, HasSubstr(" migrations eventMgr: no new migrations to apply.\n"));
  EXPECT_EQ(db.GetDBInfo("eventMgr")->LastMigratedVersion, 1);

  WriteFile(dir / "m/2_bad.up.sql", "CREATE TABLE b (x NOSUCHTYPE);");
  auto failed = db.ApplyMigrations("eventMgr", *url, (dir / "m").string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("migration failed, err: 2_bad.up.sql: "));
  // PostgreSQL folds unquoted names to lower case, so NOSUCHTYPE comes back as "nosuchtype".
  EXPECT_THAT(failed.error(), HasSubstr("nosuchtype"));
  // The entry keeps version 1 from the earlier successful run; a failure does not reset it to 0.
  EXPECT_EQ(db.GetDBInfo("eventMgr")->LastMigratedVersion, 1);
}

}  // namespace
}  // namespace hub::database::manager
