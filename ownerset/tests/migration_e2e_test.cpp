// Databases written by older versions of the web service, built here with
// SQL, brought to the current layout by the program without losing a row.
#include <gtest/gtest.h>

#include "ownerset/tests/e2e_support.hpp"

namespace ownerset::testing {
namespace {

using common::testing::TempDir;

// The temporary working directories hold no .env file, so the expected output starts with this
// line.
constexpr const char* kEnvWarning = "Load .env file failed. Make sure the envs are defined.";

// The starting layout for the batch migration: batch_id is a bare column with no foreign key, and
// there is no batch_jobs table yet.
const char* kOldJobs =
    "CREATE TABLE jobs (id uuid, batch_id uuid, type text, payload text, result text, scheduled_started_at "
    "datetime, timezone text, status text, device_id uuid, project_id uuid, user_id uuid, created_at "
    "datetime, "
    "updated_at datetime, PRIMARY KEY (id))";

// Both foreign keys of event_notifications cascade here, which is what the rebuild has to change
// for the template key. Template 1048576 has contents the program is expected to overwrite, while
// 2000000 is a row of the user's own. One subscription has a fraction and a non-zero offset, so a
// copy that rewrote times would be noticed.
const char* kOldNotifications =
    "CREATE TABLE event_templates (id uuid UNIQUE, severity text, category text, event text, source text, "
    "subscribable numeric DEFAULT false, PRIMARY KEY (id));"
    "CREATE TABLE notification_tasks (id uuid UNIQUE, project_id uuid, name text, type text, active numeric, "
    "policy numeric, policy_unit integer, frequency text, last_executed_at datetime, created_at datetime, "
    "updated_at datetime, PRIMARY KEY (id));"
    "CREATE TABLE event_notifications (notification_id text, event_id integer, created_at datetime, "
    "PRIMARY KEY (notification_id, event_id), "
    "CONSTRAINT fk_event_notifications_notification_task FOREIGN KEY (notification_id) "
    "REFERENCES notification_tasks(id) ON DELETE CASCADE, "
    "CONSTRAINT fk_event_notifications_event_template FOREIGN KEY (event_id) "
    "REFERENCES event_templates(id) ON DELETE CASCADE);"
    "INSERT INTO event_templates VALUES (1048576, 'Old', 'Old', 'Request device reboot', 'SORQ', 1), "
    "(1048577, 'Info', 'Operation', 'Request device install package', 'SORQ', 0), "
    "(2000000, 'Info', 'Custom', 'Own event', 'SORQ', 1);"
    "INSERT INTO notification_tasks (id, name) VALUES ('n1', 'first'), ('n2', 'second');"
    "INSERT INTO event_notifications VALUES ('n1', 1048576, '2024-01-01 00:00:00+00:00'), "
    "('n2', 1048577, '2024-01-02 00:00:00.5+01:00'), ('n1', 2000000, '2024-01-03 00:00:00+00:00');";

// Builds the full expected output of a successful run on an older database. `middle` goes between
// the batch migration and the closing email line, which is where the notification step logs, and
// `found` is the number of batches, not of jobs.
std::vector<std::string> Lines(std::vector<std::string> middle, const std::string& email,
                               const std::string& found = "0") {
  std::vector<std::string> out{
      kEnvWarning,
      "level=info msg=\"Starting admin account initialization\" package=ownerset",
      "level=info msg=\"BatchJob table not found, migrating...\" package=main",
      "level=info msg=\"Migrating existing jobs to batch jobs...\" package=main",
      "level=info msg=\"Found " + found + " batch jobs to migrate\" package=main",
      "level=info msg=\"Migrated " + found + " batch jobs successfully\" package=main",
      "level=info msg=\"BatchJob table migrated successfully\" package=main",
  };
  out.insert(out.end(), middle.begin(), middle.end());
  out.push_back("level=info msg=\"Admin email updated successfully. Email changed to: " + email +
                "\" package=ownerset");
  return out;
}

// Six jobs under three batch ids must give three batches. The job without a batch id gives none,
// but its row has to stay.
TEST(BatchJobs, ExistingJobsBecomeOneBatchPerBatchId) {
  TempDir dir;
  {
    // The inner block closes this connection before the program opens the same file.
    Sqlite db(dir / "web.db");
    db.Exec(kOldJobs);
    // The two jobs of b1 disagree on type, status, project and time, b2 mixes a time with a NULL,
    // and the only time in b3 lacks seconds and an offset.
    db.Exec(
        "INSERT INTO jobs (id, batch_id, type, status, project_id, scheduled_started_at, timezone) VALUES "
        "('j1', 'b1', 'reboot', 'done', 'p2', '2024-05-01T10:00:00Z', 'UTC'),"
        "('j2', 'b1', 'upgrade', 'failed', 'p1', '2024-05-01T09:00:00.25+02:00', 'UTC'),"
        "('j3', 'b2', 'script', 'scheduled', 'p3', '2024-06-01 08:00:00+00:00', NULL),"
        "('j4', 'b2', 'script', 'scheduled', 'p3', NULL, NULL),"
        "('j5', 'b3', 'export', 'done', NULL, '2024-06-01 08:00', NULL),"
        "('j6', NULL, 'reboot', 'done', 'p1', '2024-05-01T10:00:00Z', NULL)");
  }
  // Taken before the run, so that the old rows can be compared column by column afterwards.
  std::vector<std::string> jobsBefore = Sqlite(dir / "web.db").Rows("SELECT * FROM jobs ORDER BY id");

  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}});
  EXPECT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ(run.lines, Lines({}, "owner@plant.example", "3"));

  Sqlite db(dir / "web.db");
  // Each b1 value is the smallest in its column, chosen separately: p1 and the time come from j2,
  // reboot and done from j1. The time is rewritten with a blank for the T but keeps its fraction
  // and offset. For b2 the NULL is passed over, and the unreadable time of b3 becomes the zero
  // time.
  EXPECT_EQ(db.Rows("SELECT id, project_id, type, status, scheduled_started_at FROM batch_jobs ORDER BY id"),
            (std::vector<std::string>{
                "b1|p1|reboot|done|2024-05-01 09:00:00.25+02:00",
                "b2|p3|script|scheduled|2024-06-01 08:00:00+00:00",
                "b3|NULL|export|done|0001-01-01 00:00:00+00:00",
            }));
  // In LIKE an underscore stands for one character, and the percent sign leaves room for an
  // optional fraction. Both stamps must be equal and in UTC for all three batches.
  EXPECT_EQ(
      db.Value(
          "SELECT count(*) FROM batch_jobs WHERE created_at = updated_at AND created_at LIKE '____-__-__ "
          "__:__:__%+00:00'"),
      "3");
  // The columns are named in the order kOldJobs declares them, so the rows line up with the SELECT
  // * taken before the run, whatever the table looks like now.
  EXPECT_EQ(
      db.Rows(
          "SELECT id, batch_id, type, payload, result, scheduled_started_at, timezone, status, device_id, "
          "project_id, user_id, created_at, updated_at FROM jobs ORDER BY id"),
      jobsBefore);
  // The batches now own their jobs.
  db.Exec("PRAGMA foreign_keys=on; DELETE FROM batch_jobs WHERE id = 'b3'");
  EXPECT_EQ(db.Value("SELECT count(*) FROM jobs"), "6");

  // The second run ends with status 1, but it still gets as far as the batch step, which must
  // notice its table and skip. Index 2 follows the .env warning and the starting line.
  auto second = RunOwnerset(dir.path(), {"x@plant.example"}, {{"DB_PATH", "web.db"}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.lines.at(2),
            "level=info msg=\"BatchJob table already exists, skipping migration\" package=main");
}

// The key to event_templates must lose its cascade, so that deleting a template no longer deletes
// the subscriptions to it, while the key to notification_tasks keeps its own. The subscriptions
// themselves must come through unchanged.
TEST(EventNotifications, TheCascadingKeyIsRebuiltAndEveryRowKept) {
  TempDir dir;
  // The temporary connection closes at the end of the statement, before the program starts.
  Sqlite(dir / "web.db").Exec(kOldNotifications);
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}});
  EXPECT_EQ(run.status, 0) << run.raw;
  EXPECT_EQ(run.lines,
            Lines({"level=info msg=\"Successfully migrate event_notifications table\" package=main"},
                  "owner@plant.example"));
  Sqlite db(dir / "web.db");
  EXPECT_EQ(db.Rows("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM "
                    "pragma_foreign_key_list('event_notifications') ORDER BY \"table\""),
            (std::vector<std::string>{"event_templates|event_id|id|NO ACTION|NO ACTION",
                                      "notification_tasks|notification_id|id|NO ACTION|CASCADE"}));
  // The creation times follow the order of insertion, so sorting by them gives a fixed order even
  // if the rebuild stored the rows differently.
  EXPECT_EQ(db.Rows("SELECT * FROM event_notifications ORDER BY created_at"),
            (std::vector<std::string>{"n1|1048576|2024-01-01 00:00:00+00:00",
                                      "n2|1048577|2024-01-02 00:00:00.5+01:00",
                                      "n1|2000000|2024-01-03 00:00:00+00:00"}));
  // The total includes the custom template 2000000, so 64 others are present after the run, among
  // them the two older ids that were already there.
  EXPECT_EQ(db.Value("SELECT count(*) FROM event_templates"), "65");
  // The fixture had Old, Old and 1 in these columns, so this shows that an existing template is
  // overwritten and not just skipped.
  EXPECT_EQ(db.Value("SELECT severity || category || subscribable FROM event_templates WHERE id = 1048576"),
            "InfoOperation0");
  EXPECT_EQ(db.Value("SELECT event FROM event_templates WHERE id = 2000000"), "Own event");
  EXPECT_EQ(db.Value("SELECT count(*) FROM notification_tasks"), "2");

  // Once rebuilt, later runs leave the table alone.
  auto second = RunOwnerset(dir.path(), {"x@plant.example"}, {{"DB_PATH", "web.db"}});
  // Searches every line for the table name, so any message about it fails the test, whatever its
  // wording.
  for (const auto& line : second.lines)
    EXPECT_EQ(line.find("event_notifications"), std::string::npos) << line;
  EXPECT_EQ(Sqlite(dir / "web.db").Value("SELECT count(*) FROM event_notifications"), "3");
}

// A subscription whose template does not exist cannot be put back under the foreign key. The
// rebuild must then fail as a whole and leave the old table, its rows and the templates as they
// were.
TEST(EventNotifications, ARowThatCannotComeBackRollsTheRebuildBack) {
  TempDir dir;
  {
    Sqlite db(dir / "web.db");
    db.Exec(kOldNotifications);
    // Written while foreign keys were off: a subscription to a template that
    // exists nowhere.
    db.Exec("INSERT INTO event_notifications VALUES ('n2', 999, '2024-01-04 00:00:00+00:00')");
  }
  // SQLite keeps the text of the CREATE statement, so comparing it before and after shows whether
  // the old table definition is still in place, cascades included.
  std::string schemaBefore =
      Sqlite(dir / "web.db").Value("SELECT sql FROM sqlite_master WHERE name = 'event_notifications'");
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}});
  // A panic ends with status 2, unlike the status 1 of the repeated run in the batch test.
  EXPECT_EQ(run.status, 2);
  // Stops the test here if there is too little output, since back() on an empty vector is
  // undefined.
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines.back(),
            "level=panic msg=\"Failed to drop foreign key constraint: FOREIGN KEY constraint failed\" "
            "package=main");
  Sqlite db(dir / "web.db");
  EXPECT_EQ(db.Value("SELECT sql FROM sqlite_master WHERE name = 'event_notifications'"), schemaBefore);
  // Three rows from the fixture and the orphan added above.
  EXPECT_EQ(db.Value("SELECT count(*) FROM event_notifications"), "4");
  // Template 1048576 still has its old severity, so the new template contents did not outlive the
  // failed rebuild either.
  EXPECT_EQ(db.Value("SELECT group_concat(id || severity) FROM event_templates"),
            "1048576Old,1048577Info,2000000Info");
  EXPECT_EQ(db.Value("SELECT count(*) FROM sqlite_temp_master"), "0");
  // The steps before the rebuild stay committed.
  EXPECT_EQ(db.Value("SELECT count(*) FROM roles"), "4");
  // The address is still the default one, because the email change comes after the step that
  // failed.
  EXPECT_EQ(db.Value("SELECT email FROM users"), "admin@example.com");
}

// Runs the program twice with edits in between. Rows that the program ships are brought back to
// their built-in contents, while added rows, the mail settings and the other user must survive.
TEST(PreparedDatabase, BuiltInRowsAreResetAndEverythingElseKept) {
  TempDir dir;
  std::map<std::string, std::string> env{{"DB_PATH", "web.db"}};
  // Passes the address that the new account already has, so the later run starts from an
  // administrator whose address is unchanged. The assertion stops the test if there is no database
  // to edit.
  ASSERT_EQ(RunOwnerset(dir.path(), {"admin@example.com"}, env).status, 0);
  {
    Sqlite db(dir / "web.db");
    // Pairs edits to built-in rows (role 2, the recorder setting, template 1048589) with rows of
    // the user's own (role 9, template 2000000, bob). The smtp setting is a shipped row whose
    // contents belong to the user.
    db.Exec(
        "UPDATE roles SET permission_list = '[{\"id\":1,\"value\":0}]', name = 'Chief', admin = 1, "
        "immutable = 1 WHERE id = 2;"
        "INSERT INTO roles (id, name, description, permission_list) VALUES (9, 'Auditor', 'mine', '[]');"
        "UPDATE systems SET setting = '{\"/4/\":60}' WHERE name = 'recorder';"
        "UPDATE systems SET setting = '{\"host\": \"mail.plant.example\"}' WHERE name = 'smtp';"
        "UPDATE event_templates SET severity = 'Alert', subscribable = 0 WHERE id = 1048589;"
        "INSERT INTO event_templates VALUES (2000000, 'Info', 'Custom', 'Own event', 'SORQ', 1);"
        "INSERT INTO users (id, username, email, role_id) VALUES ('u2', 'bob', 'bob@plant.example', 9);");
  }
  // Read after the edits and before the second run, to show that resetting the role does not
  // replace its creation time.
  std::string createdAt = Sqlite(dir / "web.db").Value("SELECT created_at FROM roles WHERE id = 2");
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, env);
  EXPECT_EQ(run.status, 0) << run.raw;
  Sqlite db(dir / "web.db");
  // The name and the permission list are back, and both flags read 1, which the joined query shows
  // as 11.
  EXPECT_EQ(
      db.Value("SELECT name || '|' || permission_list || '|' || admin || immutable || '|' || created_at "
               "FROM roles WHERE id = 2"),
      R"(Supervisor|[{"id":1,"value":1},{"id":2,"value":0},{"id":3,"value":2},{"id":4,"value":1},{"id":5,"value":2},{"id":6,"value":0}]|11|)" +
          createdAt);
  EXPECT_EQ(db.Value("SELECT name || description || permission_list FROM roles WHERE id = 9"),
            "Auditormine[]");
  // Sorting by name puts recorder first: its 60 is replaced by the default intervals, while the
  // smtp text stays as written, down to its blank.
  EXPECT_EQ(db.Rows("SELECT setting FROM systems ORDER BY name"),
            (std::vector<std::string>{R"({"/4/":300,"/501/":300, "/35701/":300})",
                                      R"({"host": "mail.plant.example"})"}));
  // Was Alert and 0 after the edit.
  EXPECT_EQ(db.Value("SELECT severity || subscribable FROM event_templates WHERE id = 1048589"), "Info1");
  EXPECT_EQ(db.Value("SELECT event FROM event_templates WHERE id = 2000000"), "Own event");
  // Only the administrator's address changes; bob keeps his.
  EXPECT_EQ(db.Rows("SELECT username, email FROM users ORDER BY username"),
            (std::vector<std::string>{"admin|owner@plant.example", "bob|bob@plant.example"}));
}

// Starts from a users table that lacks the later columns. The program has to add them and still
// recognise the existing administrator instead of creating another.
TEST(OlderAccounts, MissingColumnsAreAddedAndTheAdministratorKept) {
  TempDir dir;
  // The stamps 'c' and 'u' are not times at all, so they can only come out the same if the columns
  // are left untouched. The INSERT into users names no columns and therefore has to supply all
  // nine in order.
  Sqlite(dir / "web.db")
      .Exec(
          "CREATE TABLE roles (id integer, name text, description text, admin numeric, immutable numeric, "
          "permission_list text, created_at datetime, updated_at datetime, deleted_at datetime, PRIMARY KEY "
          "(id));"
          "INSERT INTO roles (id, name, permission_list) VALUES (1, 'Admin', '[]'), (2, 'Supervisor', '[]'), "
          "(3, 'User', '[]'), (4, 'Provisioner', '[]');"
          "CREATE TABLE users (id uuid, username text, email text, password text, role_id integer, "
          "first_login "
          "numeric, created_at datetime, updated_at datetime, deleted_at datetime, PRIMARY KEY (id));"
          "INSERT INTO users VALUES ('0b9f5b8e-8f0e-4a52-9d3e-6f1b2c3d4e5f', 'admin', 'admin@example.com', "
          "'$2b$10$abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUVWXYZ01234', 1, 1, 'c', 'u', NULL);");
  auto run = RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}});
  EXPECT_EQ(run.status, 0) << run.raw;
  Sqlite db(dir / "web.db");
  // The nine old columns keep their places and the eight new ones follow, as SQLite appends added
  // columns at the end.
  EXPECT_EQ(
      db.Value("SELECT group_concat(name) FROM pragma_table_info('users')"),
      "id,username,email,password,role_id,first_login,created_at,updated_at,deleted_at,first_name,last_name,"
      "phone_number,description,status,avatar,terms_accepted_at,logined_at");
  // Expecting a single row also rules out a second administrator. The id, password hash and stamps
  // are the old ones, the address is the new one, and the added status column reads enabled for a
  // row that existed before it.
  EXPECT_EQ(
      db.Rows("SELECT id, username, email, password, status, created_at, updated_at FROM users"),
      std::vector<std::string>{"0b9f5b8e-8f0e-4a52-9d3e-6f1b2c3d4e5f|admin|owner@plant.example|"
                               "$2b$10$abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUVWXYZ01234|enabled|c|u"});
  EXPECT_EQ(db.Value("SELECT name FROM roles WHERE id = 3"), "User");
}

}  // namespace
}  // namespace ownerset::testing
