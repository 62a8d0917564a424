// The constraints, defaults and cascades of the migrated schema, checked with
// plain SQL against a fresh database.
#include "ownerset/pkg/model/schema.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "common/testing/tempdir.hpp"
#include "ownerset/pkg/db/database.hpp"
#include "ownerset/pkg/db/migrate.hpp"

namespace ownerset::db {
namespace {

// Gives each test a database file migrated from nothing, with helpers that turn the result of a
// statement into text that can be compared.
class Schema : public ::testing::Test {
 protected:
  // Googletest calls this before each test, and UniqueConstraints calls it again for each of its
  // cases. Every call counts files_ up and opens a new name in the same directory, s1.db and then
  // s2.db, so no rows carry over.
  void SetUp() override {
    auto opened = Database::Open((dir_ / ("s" + std::to_string(++files_) + ".db")).string(),
                                 StatementLog(StatementLog::Level::Silent));
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    // SQLite by default leaves foreign keys unenforced on a new connection. Without this line no
    // cascade would run, and the statements expected to fail with a FOREIGN KEY error would
    // succeed.
    ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys=on"));
    // SQLite accepts a reference to a table that does not exist yet, so jobs may name batch_jobs
    // before the call below has created it.
    for (const auto& table : model::MigrationTables()) ASSERT_TRUE(AutoMigrate(*db_, table)) << table.name;
    ASSERT_TRUE(AutoMigrate(*db_, model::BatchJobTable()));
  }
  // For statements that must work. A failed ASSERT returns from this helper alone, so the test
  // carries on with its next line but is still reported as failed.
  void Run(const std::string& sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // Success is turned into the word "succeeded", so that allowed and refused statements can be
  // checked against one expected text.
  std::string Fails(const std::string& sql) {
    auto r = db_->Exec(sql);
    return r ? "succeeded" : r.error().message;
  }
  // Reads one column of the first row as text, whatever its SQL type. The query has to yield a
  // row, and tests that look at several rows fold them with count or group_concat first.
  std::string Scalar(const std::string& sql) {
    std::string out;
    // Without an indicator SOCI throws when the fetched value is null.
    soci::indicator ind;
    db_->Session() << sql, soci::into(out, ind);
    return ind == soci::i_null ? "NULL" : out;
  }
  // Sorting by name makes two snapshots comparable. Indexes that SQLite makes by itself have a
  // null sql, which group_concat skips.
  std::string SchemaText() {
    return Scalar("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  }

  // Declared before db_ and therefore destroyed after it, so the database object is gone before
  // the object that holds its directory.
  common::testing::TempDir dir_;
  std::unique_ptr<Database> db_;
  int files_ = 0;
};

// Pins down how far each uniqueness rule reaches. A project name is taken only while its row has
// no deleted_at, so 'Plant' can be used again after p1 is marked deleted. A tag name is unique
// within one project, and a device by model and serial number together. Usernames may repeat,
// emails may not.
TEST_F(Schema, UniqueConstraints) {
  // The setup statements must succeed; the outcome is what Fails returns for the last statement,
  // either an SQLite message or "succeeded".
  struct Case {
    std::vector<std::string> setup;
    std::string statement;
    std::string outcome;
  } cases[] = {
      {{"INSERT INTO users (id, email) VALUES ('u1', 'a@x')"},
       "INSERT INTO users (id, email) VALUES ('u2', 'a@x')",
       "UNIQUE constraint failed: users.email"},
      {{"INSERT INTO users (id, username, email) VALUES ('u1', 'same', 'a@x')"},
       "INSERT INTO users (id, username, email) VALUES ('u2', 'same', 'b@x')",
       "succeeded"},
      {{"INSERT INTO projects (id, name) VALUES ('p1', 'Plant')"},
       "INSERT INTO projects (id, name) VALUES ('p2', 'Plant')",
       "UNIQUE constraint failed: projects.name"},
      {{"INSERT INTO projects (id, name) VALUES ('p1', 'Plant')",
        "UPDATE projects SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE id = 'p1'"},
       "INSERT INTO projects (id, name) VALUES ('p2', 'Plant')",
       "succeeded"},
      {{"INSERT INTO devices (id, model_name, serial_number) VALUES ('d1', 'M', 'S')"},
       "INSERT INTO devices (id, model_name, serial_number) VALUES ('d2', 'M', 'S')",
       "UNIQUE constraint failed: devices.model_name, devices.serial_number"},
      {{"INSERT INTO devices (id, model_name, serial_number) VALUES ('d1', 'M', 'S')"},
       "INSERT INTO devices (id, model_name, serial_number) VALUES ('d2', 'N', 'S')",
       "succeeded"},
      {{},
       "INSERT INTO devices (id, serial_number) VALUES ('d1', 'S')",
       "NOT NULL constraint failed: devices.model_name"},
      {{"INSERT INTO projects (id, name) VALUES ('p1', 'A')",
        "INSERT INTO projects (id, name) VALUES ('p2', 'B')",
        "INSERT INTO tags (id, name, project_id) VALUES ('t1', 'north', 'p1')"},
       "INSERT INTO tags (id, name, project_id) VALUES ('t2', 'north', 'p1')",
       "UNIQUE constraint failed: tags.name, tags.project_id"},
      {{"INSERT INTO projects (id, name) VALUES ('p1', 'A')",
        "INSERT INTO projects (id, name) VALUES ('p2', 'B')",
        "INSERT INTO tags (id, name, project_id) VALUES ('t1', 'north', 'p1')"},
       "INSERT INTO tags (id, name, project_id) VALUES ('t2', 'north', 'p2')",
       "succeeded"},
      {{"INSERT INTO systems (name, setting) VALUES ('smtp', '{}')"},
       "INSERT INTO systems (name, setting) VALUES ('smtp', '{}')",
       "UNIQUE constraint failed: systems.name"},
      {{"INSERT INTO disk_usage_records (path) VALUES ('/data')"},
       "INSERT INTO disk_usage_records (path) VALUES ('/data')",
       "UNIQUE constraint failed: disk_usage_records.path"},
      {{}, "INSERT INTO users (id, role_id) VALUES ('u1', 9)", "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    // Cases reuse ids such as u1 and p1, so each needs an empty database of its own.
    SetUp();
    for (const auto& sql : c.setup) Run(sql);
    EXPECT_EQ(Fails(c.statement), c.outcome) << c.statement;
  }
}

// Each insert names only the columns it needs, and the checks then read what the schema filled in
// for the others.
TEST_F(Schema, ColumnDefaults) {
  Run("INSERT INTO devices (id, model_name, serial_number) VALUES ('d1', 'M', 'S')");
  Run("INSERT INTO temp_files (id, name) VALUES ('f1', 'n')");
  Run("INSERT INTO users (id, email) VALUES ('u1', 'a@x')");
  Run("INSERT INTO tags (id, name) VALUES ('t1', 'x')");
  // Has to follow the insert of d1, because device_id refers to devices and is checked at once.
  Run("INSERT INTO device_dashboards (id, device_id, widget) VALUES ('w1', 'd1', '{}')");
  Run("INSERT INTO event_templates (id, event) VALUES (7, 'e')");
  // Neither 'p' nor 'd' exists as a project or device, so this insert also shows that traffic rows
  // may carry ids without a matching row.
  Run("INSERT INTO network_traffics (id, project_id, device_id) VALUES ('n1', 'p', 'd')");
  Run("INSERT INTO disk_usage_records (path) VALUES ('/a')");
  Run("INSERT INTO disk_usage_records (path) VALUES ('/b')");
  Run("INSERT INTO enrollments (id) VALUES ('00000000-0000-0000-0000-000000000000')");
  // Joining a null with || makes the whole text null, so the two columns expected to be null go
  // through typeof, which gives the word null instead.
  EXPECT_EQ(Scalar("SELECT protocol || '|' || cellular_signal_level || '|' || typeof(project_id) || '|' || "
                   "typeof(enroll_properties) FROM devices"),
            "sparkplugb|-1|null|null");
  // quote keeps a null path apart from an empty one: a null would print as NULL, an empty text as
  // a pair of quotes.
  EXPECT_EQ(Scalar("SELECT mime_type || '|' || quote(path) FROM temp_files"), "application/octet-stream|''");
  EXPECT_EQ(Scalar("SELECT status FROM users"), "enabled");
  EXPECT_EQ(Scalar("SELECT hide FROM tags"), "0");
  EXPECT_EQ(Scalar("SELECT status || '|' || typeof(stopped_at) FROM device_dashboards"), "stop|null");
  EXPECT_EQ(Scalar("SELECT subscribable FROM event_templates"), "0");
  EXPECT_EQ(
      Scalar("SELECT quote(interface_name) || quote(display_name) || quote(interface_type) || tx_byte || "
             "rx_byte FROM network_traffics"),
      "''''''00");
  // No id was given for the two paths, so they are numbered 1 and 2 in the order of insertion.
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM disk_usage_records"), "1,2");
  EXPECT_EQ(Scalar("SELECT id FROM enrollments"), "00000000-0000-0000-0000-000000000000");
}

// Parents are inserted before their children, since references are checked as each statement runs.
// Job j1 is the telling row: it belongs to p1 but runs on d2, a device of p2, so only its own
// project reference can remove it.
TEST_F(Schema, RemovingAProjectRemovesWhatHangsOnIt) {
  for (const char* sql : {
           "INSERT INTO users (id, email) VALUES ('u1', 'a@x')",
           "INSERT INTO projects (id, name) VALUES ('p1', 'A')",
           "INSERT INTO projects (id, name) VALUES ('p2', 'B')",
           "INSERT INTO devices (id, model_name, serial_number, project_id) VALUES ('d1', 'M', '1', 'p1')",
           "INSERT INTO devices (id, model_name, serial_number, project_id) VALUES ('d2', 'M', '2', 'p2')",
           "INSERT INTO tags (id, name, project_id) VALUES ('t1', 'x', 'p1')",
           "INSERT INTO device_tags VALUES ('t1', 'd1')",
           "INSERT INTO project_dashboards (id, layout, setting, project_id) VALUES ('pd', '{}', '{}', 'p1')",
           "INSERT INTO project_users (project_id, user_id) VALUES ('p1', 'u1')",
           "INSERT INTO batch_jobs (id) VALUES ('b1')",
           "INSERT INTO jobs (id, batch_id, project_id, device_id) VALUES ('j1', 'b1', 'p1', 'd2')",
           "INSERT INTO jobs (id, project_id, device_id) VALUES ('j2', 'p2', 'd2')",
       }) {
    Run(sql);
  }
  Run("DELETE FROM projects WHERE id = 'p1'");
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM devices"), "d2");
  // Scalar returns strings, so + joins the four counts to "0000" and does not add them up.
  EXPECT_EQ(Scalar("SELECT count(*) FROM tags") + Scalar("SELECT count(*) FROM device_tags") +
                Scalar("SELECT count(*) FROM project_dashboards") +
                Scalar("SELECT count(*) FROM project_users"),
            "0000");
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM jobs"), "j2");
  // The membership row in project_users goes with the project, but the user it points to stays.
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "1");
}

// Deletes the parents one after another, so the order of the steps matters: j1 hangs on the device
// alone and j2 on the batch alone, which shows which deletion removes which job.
TEST_F(Schema, RemovingADeviceABatchOrATaskRemovesWhatHangsOnIt) {
  for (const char* sql : {
           "INSERT INTO users (id, email) VALUES ('u1', 'a@x')",
           "INSERT INTO devices (id, model_name, serial_number) VALUES ('d1', 'M', '1')",
           "INSERT INTO tags (id, name) VALUES ('t1', 'x')",
           "INSERT INTO device_tags VALUES ('t1', 'd1')",
           "INSERT INTO device_configs (id, device_id, user_id) VALUES ('c1', 'd1', 'u1')",
           "INSERT INTO device_dashboards (id, device_id, widget) VALUES ('w1', 'd1', '{}')",
           "INSERT INTO telemetry_records (device_id, value) VALUES ('d1', '{}')",
           "INSERT INTO jobs (id, device_id) VALUES ('j1', 'd1')",
           "INSERT INTO batch_jobs (id) VALUES ('b1')",
           "INSERT INTO jobs (id, batch_id) VALUES ('j2', 'b1')",
           "INSERT INTO notification_tasks (id) VALUES ('n1')",
           "INSERT INTO event_templates (id) VALUES (1048576)",
           "INSERT INTO event_notifications (notification_id, event_id) VALUES ('n1', 1048576)",
           "INSERT INTO notification_receivers (notification_id, user_id) VALUES ('n1', 'u1')",
       }) {
    Run(sql);
  }
  // The reference from event_notifications to a template does not cascade, so a template in use
  // cannot be deleted, and the refused statement leaves its row in place.
  EXPECT_EQ(Fails("DELETE FROM event_templates"), "FOREIGN KEY constraint failed");
  Run("DELETE FROM devices");
  EXPECT_EQ(Scalar("SELECT count(*) FROM device_tags") + Scalar("SELECT count(*) FROM device_configs") +
                Scalar("SELECT count(*) FROM device_dashboards") +
                Scalar("SELECT count(*) FROM telemetry_records"),
            "0000");
  // j1 went with its device; j2 has no device and waits for its batch.
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM jobs"), "j2");
  Run("DELETE FROM batch_jobs");
  EXPECT_EQ(Scalar("SELECT count(*) FROM jobs"), "0");
  Run("DELETE FROM notification_tasks");
  EXPECT_EQ(Scalar("SELECT count(*) FROM event_notifications") +
                Scalar("SELECT count(*) FROM notification_receivers"),
            "00");
  // The same statement that was refused above now works, because deleting the task took the last
  // row that referred to the template.
  Run("DELETE FROM event_templates");
}

// A second migration over a current schema must find nothing to do, so it can run repeatedly; a
// duplicated index or column would show in the text.
TEST_F(Schema, MigratingACurrentSchemaChangesNothing) {
  std::string before = SchemaText();
  for (const auto& table : model::MigrationTables()) ASSERT_TRUE(AutoMigrate(*db_, table));
  ASSERT_TRUE(AutoMigrate(*db_, model::BatchJobTable()));
  EXPECT_EQ(SchemaText(), before);
}

// Rebuilds two tables in a reduced form, with a row in each, and migrates them, so that columns
// are added to tables that already hold data.
TEST_F(Schema, AnOlderTableGetsItsMissingColumnsAndIndexesAndKeepsItsRows) {
  // Dropping a table also drops its indexes, so none left from SetUp can hide a missing one later.
  Run("DROP TABLE jobs");
  Run("DROP TABLE users");
  Run("CREATE TABLE jobs (id uuid, type text, status text, PRIMARY KEY (id))");
  Run("CREATE TABLE users (id uuid, username text, PRIMARY KEY (id))");
  Run("INSERT INTO jobs VALUES ('j1', 'reboot', 'done')");
  Run("INSERT INTO users VALUES ('u1', 'admin')");
  ASSERT_TRUE(AutoMigrate(*db_, *model::FindTable("jobs")));
  ASSERT_TRUE(AutoMigrate(*db_, *model::FindTable("users")));
  // Added columns come after the old ones in the order of their declaration; status keeps its old
  // place and is not added twice.
  EXPECT_EQ(
      Scalar("SELECT group_concat(name) FROM pragma_table_info('jobs')"),
      "id,type,status,batch_id,payload,result,scheduled_started_at,timezone,device_id,project_id,user_id,"
      "created_at,updated_at");
  EXPECT_EQ(Scalar("SELECT id || type || status || typeof(batch_id) FROM jobs"), "j1rebootdonenull");
  // SQLite lists the newest reference first, so batch_id, the first of these columns to be added,
  // comes last here.
  EXPECT_EQ(Scalar("SELECT group_concat(\"table\" || ':' || \"from\" || ':' || on_delete) FROM "
                   "pragma_foreign_key_list('jobs')"),
            "users:user_id:NO ACTION,projects:project_id:CASCADE,devices:device_id:CASCADE,"
            "batch_jobs:batch_id:CASCADE");
  // The filter on sql leaves out the indexes SQLite creates for the primary keys. uni_users_email
  // comes from the step that adds a unique column, idx_users_email from the declared indexes.
  EXPECT_EQ(Scalar("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
                   "tbl_name IN ('jobs', 'users') AND sql IS NOT NULL ORDER BY name)"),
            "idx_jobs_batch_id,idx_jobs_type,idx_users_deleted_at,idx_users_email,uni_users_email");
  // An added column gives the rows already there its default.
  EXPECT_EQ(Scalar("SELECT status FROM users"), "enabled");
  // Gives u1 an address, so that the u3 insert below collides with a row that was there before the
  // migration.
  Run("UPDATE users SET email = 'a@x'");
  Run("INSERT INTO users (id, email) VALUES ('u2', 'b@x')");
  EXPECT_EQ(Fails("INSERT INTO users (id, email) VALUES ('u3', 'a@x')"),
            "UNIQUE constraint failed: users.email");
}

}  // namespace
}  // namespace ownerset::db
