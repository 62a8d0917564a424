// The schema of a freshly prepared database as Debian's sqlite3 shell sees it,
// compared with the reviewed listing in testdata/schema.txt.
#include <gtest/gtest.h>

#include "ownerset/tests/e2e_support.hpp"

namespace ownerset::testing {
namespace {

using common::testing::TempDir;

// Reads the database through the separate sqlite3 program instead of the Sqlite helper, so the
// schema is judged by an independent reader. -readonly keeps the inspection from altering the
// file, and -batch rules out interactive behaviour.
common::testing::RunResult Shell(const std::filesystem::path& db, const std::string& sql) {
  common::testing::ProcessOptions options;
  options.program = "/usr/bin/sqlite3";
  options.args = {"-readonly", "-batch", db.string(), sql};
  return common::testing::RunProgram(options);
}

TEST(Schema, FreshDatabaseMatchesTheListing) {
  TempDir dir;
  ASSERT_EQ(RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}}).status, 0);
  // Indexes that SQLite creates itself for UNIQUE or PRIMARY KEY have a null sql column. Without
  // ifnull, the concatenation would turn their whole row into a null. Descending type order puts
  // tables before indexes, and the names make the order stable.
  auto listing =
      Shell(dir / "web.db",
            "SELECT type || ' ' || name || ' ON ' || tbl_name || ': ' || ifnull(sql, '(automatic)') "
            "FROM sqlite_master ORDER BY type DESC, name");
  EXPECT_EQ(listing.status, 0);
  // The texts must be equal to the last byte, so a deliberate schema change, even in the spacing
  // of a CREATE statement, needs the listing updated with it.
  EXPECT_EQ(listing.output, common::testing::ReadFile(OWNERSET_SCHEMA_LISTING));
}

TEST(Schema, ForeignKeysAsTheShellReportsThem) {
  TempDir dir;
  ASSERT_EQ(RunOwnerset(dir.path(), {"owner@plant.example"}, {{"DB_PATH", "web.db"}}).status, 0);
  // Joins each table with its own foreign key list. from, table and to are SQL keywords and need
  // the quotes. The action on delete comes first, then the one on update.
  auto keys =
      Shell(dir / "web.db",
            "SELECT m.name || '.' || k.\"from\" || ' -> ' || k.\"table\" || '.' || k.\"to\" || ' ' || "
            "k.on_delete || '/' || k.on_update FROM sqlite_master m, pragma_foreign_key_list(m.name) k "
            "WHERE m.type = 'table' ORDER BY 1");
  EXPECT_EQ(keys.status, 0);
  // For example, device_tags.device_id with CASCADE/NO ACTION loses its rows when the device is
  // deleted, but does not follow a changed device id.
  EXPECT_EQ(keys.output,
            "device_configs.device_id -> devices.id CASCADE/CASCADE\n"
            "device_configs.user_id -> users.id CASCADE/CASCADE\n"
            "device_dashboards.device_id -> devices.id CASCADE/CASCADE\n"
            "device_tags.device_id -> devices.id CASCADE/NO ACTION\n"
            "device_tags.tag_id -> tags.id CASCADE/NO ACTION\n"
            "devices.project_id -> projects.id CASCADE/NO ACTION\n"
            "event_notifications.event_id -> event_templates.id NO ACTION/NO ACTION\n"
            "event_notifications.notification_id -> notification_tasks.id CASCADE/NO ACTION\n"
            "jobs.batch_id -> batch_jobs.id CASCADE/CASCADE\n"
            "jobs.device_id -> devices.id CASCADE/CASCADE\n"
            "jobs.project_id -> projects.id CASCADE/CASCADE\n"
            "jobs.user_id -> users.id NO ACTION/NO ACTION\n"
            "login_sessions.user_id -> users.id NO ACTION/NO ACTION\n"
            "notification_receivers.notification_id -> notification_tasks.id CASCADE/NO ACTION\n"
            "notification_receivers.user_id -> users.id CASCADE/NO ACTION\n"
            "project_dashboards.project_id -> projects.id CASCADE/CASCADE\n"
            "project_users.project_id -> projects.id CASCADE/CASCADE\n"
            "project_users.user_id -> users.id CASCADE/CASCADE\n"
            "tags.project_id -> projects.id CASCADE/CASCADE\n"
            "telemetry_records.device_id -> devices.id CASCADE/CASCADE\n"
            "users.role_id -> roles.id NO ACTION/NO ACTION\n");
}

}  // namespace
}  // namespace ownerset::testing
