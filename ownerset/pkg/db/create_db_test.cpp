// The steps of the database preparation that the end-to-end tests cannot
// reach from outside: a failing commit, the role branches and the shape of
// the subscription-table rebuild.
#include "ownerset/pkg/db/create_db.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cstdlib>
#include <sstream>

#include "common/testing/tempdir.hpp"
#include "ownerset/pkg/db/migrate.hpp"
#include "ownerset/pkg/model/schema.hpp"

namespace ownerset::db {
namespace {

using ::common::log::Level;
using ::common::log::Logger;
using ::common::log::PanicError;

// Each test gets its own database file, a connection that logs no statements, and a logger whose
// lines collect in a string the test can read. Members are destroyed in reverse order, so db_
// closes its connection before dir_ goes away; keep dir_ declared first.
class Steps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::Open((dir_ / "c.db").string(), StatementLog(StatementLog::Level::Silent));
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys=on"));
    // The writer captures a copy of the shared pointer, not the fixture, so the buffer lives as
    // long as the last logger that writes to it.
    auto text = text_;
    log_ = Logger(Level::Info, [text](std::string_view line) {
             text->append(line);
           }).WithField("package", "main");
  }
  // Called only by tests that start from the current tables. The batch conversion test leaves it
  // out, because its step must find batch_jobs missing.
  void Migrate() {
    for (const auto& table : model::MigrationTables()) ASSERT_TRUE(AutoMigrate(*db_, table));
  }
  void Run(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // Returns the first column as text. SQL NULL becomes the word NULL, so a stored text of that
  // name would look the same.
  std::string Scalar(const std::string& sql) {
    std::string out;
    soci::indicator ind;
    db_->Session() << sql, soci::into(out, ind);
    return ind == soci::i_null ? "NULL" : out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(*text_);
    std::string line;
    // Drops the leading time field, which changes with each run: the first quote followed by a
    // blank ends it, and the two characters are skipped, so time="T" level=info becomes
    // level=info.
    while (std::getline(in, line))
      out.push_back(line.starts_with("time=\"") ? line.substr(line.find("\" ") + 2) : line);
    return out;
  }

  common::testing::TempDir dir_;
  std::unique_ptr<Database> db_;
  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
  Logger log_;
};

TEST(BatchScheduleFromJobs, ReadsRfc3339AndTheStoredFormElseZero) {
  // A Z suffix is stored as +00:00, while another offset such as +02:00 is kept and not converted
  // to UTC. Fractions keep their digits. A text without seconds and offset counts as unreadable
  // and gives the zero time, as do an empty text and NULL.
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00+00:00"},
      {"2024-05-01T10:00:00.123+02:00", "2024-05-01 10:00:00.123+02:00"},
      {"2024-05-01 10:00:00.5+02:00", "2024-05-01 10:00:00.5+02:00"},
      {"2024-05-01 10:00", "0001-01-01 00:00:00+00:00"},
      {"tomorrow", "0001-01-01 00:00:00+00:00"},
      {"", "0001-01-01 00:00:00+00:00"},
      {std::nullopt, "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(BatchScheduleFromJobs(c.in), c.out) << c.in.value_or("NULL");
}

TEST_F(Steps, AFailingCommitOfTheBatchConversionIsReportedAndLeavesNoTable) {
  // Jobs of an older layout, from before batches had a table of their own.
  Run("CREATE TABLE jobs (id uuid, batch_id uuid, type text, status text, PRIMARY KEY (id))");
  // One job with one batch id, which is why the log below speaks of 1 batch job.
  Run("INSERT INTO jobs (id, batch_id, type, status) VALUES ('j1', 'b1', 'reboot', 'done')");
  ASSERT_TRUE(AutoMigrate(*db_, *model::FindTable("jobs")));
  auto* backend = static_cast<soci::sqlite3_session_backend*>(db_->Session().get_backend());
  // A commit hook that returns nonzero makes SQLite turn the COMMIT into a rollback and report a
  // constraint error. It also fires for single statements outside a transaction, so it is
  // installed only after the setup writes.
  sqlite3_commit_hook(
      backend->conn_, [](void*) { return 1; }, nullptr);
  try {
    steps::MigrateBatchJobs(*db_, log_);
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "Failed to commit batch job migration: constraint failed");
  }
  // Null removes the hook, so later writes on this connection can commit again.
  sqlite3_commit_hook(backend->conn_, nullptr, nullptr);
  EXPECT_FALSE(db_->InTransaction());
  // Creating a table is part of the transaction in SQLite, so the rollback removes batch_jobs as
  // well as its rows.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name = 'batch_jobs'"), "0");
  // The whole list is compared, which fixes the order too: the success line is written before the
  // commit is tried, so it appears even in this failing run.
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "level=info msg=\"BatchJob table not found, migrating...\" package=main",
                "level=info msg=\"Migrating existing jobs to batch jobs...\" package=main",
                "level=info msg=\"Found 1 batch jobs to migrate\" package=main",
                "level=info msg=\"Migrated 1 batch jobs successfully\" package=main",
                "level=panic msg=\"Failed to commit batch job migration: constraint failed\" package=main",
            }));
}

TEST_F(Steps, MissingRolesAreAddedAndBuiltInOnesResetKeepingTheirFlags) {
  Migrate();
  // Roles 1, 2 and 4 carry wrong names or descriptions, role 3 is missing, and role 7 lies outside
  // the built-in ids. The short marks c1 and u1 stand in the time columns so that a changed value
  // is easy to see.
  Run("INSERT INTO roles (id, name, description, admin, immutable, permission_list, created_at, updated_at) "
      "VALUES "
      "(1, 'Boss', 'mine', 0, 1, '[]', 'c1', 'u1'), (2, 'Supervisor', 'x', 0, 0, '[{\"id\":1,\"value\":0}]', "
      "'c2', 'u2'), "
      "(4, 'Provisioner', 'x', 0, 0, '[]', 'c4', 'u4'), (7, 'Custom', 'c', 0, 0, '[]', 'c7', 'u7')");
  steps::SeedRolesAndAdmin(*db_, log_);
  // Admin and immutable are printed side by side, so 01 for role 1 means admin 0 and immutable 1,
  // just as inserted, although its name and description were reset. Role 3 gets its creation time
  // during the run, so the expected text reads it back from the table.
  EXPECT_EQ(
      Scalar("SELECT group_concat(id || ':' || name || ':' || description || ':' || admin || immutable || "
             "':' || created_at, ' | ') FROM roles"),
      "1:Admin:Role of Admin:01:c1 | 2:Supervisor:Role of Supervisor:00:c2 | "
      "3:User:Role of User:00:" +
          Scalar("SELECT created_at FROM roles WHERE id = 3") +
          " | 4:Provisioner:Role of Provisioner:00:c4 | 7:Custom:c:00:c7");
  // The stored list held only id 1 with value 0. The reset replaces the list as a whole, giving
  // six entries with id 1 at value 1.
  EXPECT_EQ(
      Scalar("SELECT permission_list FROM roles WHERE id = 2"),
      R"([{"id":1,"value":1},{"id":2,"value":0},{"id":3,"value":2},{"id":4,"value":1},{"id":5,"value":2},{"id":6,"value":0}])");
  // Resetting a built-in role renews its update time, while role 7 keeps u7 because the step does
  // not touch it.
  EXPECT_NE(Scalar("SELECT updated_at FROM roles WHERE id = 1"), "u1");
  EXPECT_EQ(Scalar("SELECT updated_at FROM roles WHERE id = 7"), "u7");
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "0");
}

// A role with deleted_at set still occupies its primary key. The step treats role 3 as missing and
// tries to insert it, so the UNIQUE constraint on roles.id fails and the step panics.
TEST_F(Steps, ADeletedBuiltInRoleCannotBeAddedAgain) {
  Migrate();
  Run("INSERT INTO roles (id, name) VALUES (1, 'Admin'), (2, 'Supervisor'), (4, 'Provisioner')");
  Run("INSERT INTO roles (id, name, deleted_at) VALUES (3, 'User', '2024-01-01 00:00:00+00:00')");
  EXPECT_THROW(steps::SeedRolesAndAdmin(*db_, log_), PanicError);
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back(),
            "level=panic msg=\"Failed to create missing role ID 3: UNIQUE constraint failed: roles.id\" "
            "package=main");
}

TEST_F(Steps, RebuildKeepsTemplatesAndSubscriptionsTheWebServiceAdded) {
  Migrate();
  // The current table is swapped for an older shape in which deleting an event template also
  // deletes its subscriptions.
  Run("DROP TABLE event_notifications");
  Run("CREATE TABLE event_notifications (notification_id text, event_id integer, created_at datetime, "
      "PRIMARY KEY (notification_id, event_id), "
      "FOREIGN KEY (notification_id) REFERENCES notification_tasks(id) ON DELETE CASCADE, "
      "FOREIGN KEY (event_id) REFERENCES event_templates(id) ON DELETE CASCADE)");
  Run("INSERT INTO notification_tasks (id) VALUES ('n1')");
  // Row 1048576 has the id of a built-in template but outdated texts; row 2000000 is a template of
  // the user's own. Both have a subscription that must survive the rebuild.
  Run("INSERT INTO event_templates (id, severity, category, event, source) VALUES "
      "(1048576, 'Old', 'Old', 'Old', 'Old'), (2000000, 'Info', 'Custom', 'Own event', 'SORQ')");
  Run("INSERT INTO event_notifications VALUES ('n1', 1048576, 'c1'), ('n1', 2000000, 'c2')");
  steps::RebuildEventNotifications(*db_, log_);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"level=info msg=\"Successfully migrate event_notifications table\" "
                                     "package=main"});
  // The cascade must be gone from event_templates and stay on notification_tasks. With foreign
  // keys on, deleting a template that still has subscriptions is then refused, while deleting a
  // task still removes its own. Sorting by table name keeps the result order fixed.
  EXPECT_EQ(Scalar("SELECT group_concat(\"table\" || ':' || on_delete) FROM (SELECT * FROM "
                   "pragma_foreign_key_list('event_notifications') ORDER BY \"table\")"),
            "event_templates:NO ACTION,notification_tasks:CASCADE");
  // The columns are joined without a separator: n11048576c1 is task n1, event 1048576 and creation
  // mark c1.
  EXPECT_EQ(Scalar("SELECT group_concat(notification_id || event_id || created_at) FROM event_notifications"),
            "n11048576c1,n12000000c2");
  // The 65 rows include the two inserted above, so the custom template is counted along with 64
  // others.
  EXPECT_EQ(Scalar("SELECT count(*) FROM event_templates"), "65");
  EXPECT_EQ(Scalar("SELECT event FROM event_templates WHERE id = 2000000"), "Own event");
  steps::UpsertEventTemplates(*db_, log_);
  // After the upsert the built-in row no longer has its old text.
  EXPECT_EQ(Scalar("SELECT event FROM event_templates WHERE id = 1048576"), "Request device reboot");
}

// CreateDB takes no logger, so the test replaces the default one to catch the panic line.
TEST(CreateDB, RefusesToRunWithoutADatabasePath) {
  auto text = std::make_shared<std::string>();
  ::common::log::SetDefault(Logger(Level::Info, [text](std::string_view line) { text->append(line); }));
  // The test process may have inherited a DB_PATH from its environment.
  unsetenv("DB_PATH");
  EXPECT_THROW(CreateDB(), PanicError);
  // The search starts after the time field, and the newline at the end makes sure that no further
  // field follows.
  EXPECT_NE(
      text->find(" level=panic msg=\"Database Setup failed.\" error=\"DB_PATH is not set\" package=main\n"),
      std::string::npos)
      << *text;
}

}  // namespace
}  // namespace ownerset::db
