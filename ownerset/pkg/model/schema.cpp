/*
 * Holds the database layout as plain data and turns it into SQL text. Two builders fill table
 * definitions, which are kept in function-local statics and handed out by reference or pointer.
 * The SQL functions then combine those definitions with small helpers that quote names and spell
 * out columns and foreign keys. Nothing here runs a statement: a caller creates a table from its
 * definition and then issues each of its indexes separately, because the table text does not
 * contain them.
 */
#include "ownerset/pkg/model/schema.hpp"

namespace ownerset::model {

namespace {

// Leaving an action out of a foreign key means SQLite's default of no action: where foreign keys
// are enforced, a parent row cannot be deleted, or its key changed, while children still point to
// it.
constexpr std::string_view kCascade = "CASCADE";

// Short names for the declared types.
constexpr std::string_view kUuid = "uuid";
constexpr std::string_view kText = "text";
// The full word matters. SQLite makes a single-column primary key an alias of the row id only when
// the declared type is exactly "integer", and such a key is numbered automatically when an insert
// leaves it out.
constexpr std::string_view kInt = "integer";
constexpr std::string_view kBool = "numeric";
constexpr std::string_view kTime = "datetime";
constexpr std::string_view kBlob = "blob";
constexpr std::string_view kJson = "JSON";
constexpr std::string_view kJsonb = "jsonb";

// Every name and type is a view of a string literal, so the definitions stay valid for the whole
// run. A view of a temporary string would dangle here. Parents stand before the tables that refer
// to them, except batch_jobs, which is built separately.
std::vector<TableDef> BuildTables() {
  std::vector<TableDef> t;

  t.push_back({"roles",
               {{"id", kInt},
                {"name", kText},
                {"description", kText},
                {"admin", kBool},
                {"immutable", kBool},
                {"permission_list", kText},
                {"created_at", kTime},
                {"updated_at", kTime},
                {"deleted_at", kTime}},
               {"id"},
               {},
               {{"idx_roles_deleted_at", {"deleted_at"}}}});

  t.push_back({"role_permissions", {{"id", kInt}, {"value", kInt}}, {"id"}, {}, {}});

  // A project with deleted_at set falls outside the partial index, so its name can be used again:
  // a deleted "plant" and a live "plant" can coexist, but two live ones cannot.
  t.push_back({"projects",
               {{"id", kUuid},
                {"name", kText},
                {"description", kText},
                {"setting", kJson},
                {"created_at", kTime},
                {"updated_at", kTime},
                {"deleted_at", kTime}},
               {"id"},
               {},
               {{"idx_projects_deleted_at", {"deleted_at"}},
                // SQLite treats NULLs as distinct in a unique index, so an index over
                // (name, deleted_at) would let two live projects share a name; the
                // partial index over the name alone is what keeps live names unique.
                {"idx_projects_name_not_deleted", {"name"}, true, "deleted_at IS NULL"}}});

  // Unlike a project name, the email is unique over all rows, so a row with deleted_at set still
  // occupies its address. The status default applies only when an insert omits the column; an
  // explicit empty string is stored as it is.
  t.push_back({"users",
               {{"id", kUuid},
                {"username", kText},
                {"first_name", kText},
                {"last_name", kText},
                {"phone_number", kText},
                {"email", kText, {}, true},
                {"password", kText},
                {"description", kText},
                {"status", kText, "DEFAULT 'enabled'"},
                {"avatar", kText},
                {"role_id", kInt},
                {"first_login", kBool},
                {"terms_accepted_at", kTime},
                {"logined_at", kTime},
                {"created_at", kTime},
                {"updated_at", kTime},
                {"deleted_at", kTime}},
               {"id"},
               {{"fk_roles_user_list", "role_id", "roles"}},
               {{"idx_users_email", {"email"}}, {"idx_users_deleted_at", {"deleted_at"}}}});

  // A tag name is unique within its project: "north" may exist in two projects but not twice in
  // one. Deleting a project removes its tags, and a changed project id is carried into them.
  t.push_back({"tags",
               {{"id", kUuid, {}, true},
                {"name", kText},
                {"colour", kText},
                {"project_id", kText},
                {"hide", kBool, "DEFAULT false"}},
               {"id"},
               {{"fk_projects_tags", "project_id", "projects", "id", kCascade, kCascade}},
               {{"idx_project_id_name", {"name", "project_id"}, true}}});

  // Model name and serial number together identify a device, so equal serial numbers are accepted
  // on different models. The foreign key sets only the delete action: devices go with their
  // project, but the id of a project that has devices cannot be changed where foreign keys are
  // enforced.
  t.push_back({"devices",
               {{"id", kUuid},
                {"config_status", kText},
                {"config_updated_at", kTime},
                {"connected_at", kTime},
                {"last_boot_time", kTime},
                {"current_job", kBool},
                {"device_type", kText},
                {"disconnected_at", kTime},
                {"firmware_version", kText},
                {"host_name", kText},
                {"image_url", kText},
                {"is_pending_job", kBool},
                {"mac", kText},
                {"model_name", kText, "NOT NULL"},
                {"os_type", kText},
                {"profile_name", kText},
                {"profile_id", kText},
                {"serial_number", kText, "NOT NULL"},
                {"status", kText},
                {"wexlo_version", kText},
                {"project_id", kText, "DEFAULT NULL"},
                {"raw_properties", kJsonb},
                {"enroll_properties", kJsonb, "DEFAULT NULL"},
                {"enroll_cert", kText},
                {"enroll_pk", kText},
                {"created_at", kTime},
                {"updated_at", kTime},
                {"protocol", kText, "DEFAULT 'sparkplugb'"},
                {"display_name", kText},
                {"cellular_signal_level", kInt, "DEFAULT -1"},
                {"ip", kText},
                {"imei", kText},
                {"imsi", kText},
                {"carrier", kText}},
               {"id"},
               {{"fk_projects_devices", "project_id", "projects", "id", kCascade}},
               {{"idx_device_mac_sn", {"model_name", "serial_number ASC"}, true}}});

  // The join table between tags and devices. The two-column key allows each pair once, and
  // deleting either side removes the link but leaves the other side in place.
  t.push_back({"device_tags",
               {{"tag_id", kUuid}, {"device_id", kUuid}},
               {"tag_id", "device_id"},
               {{"fk_device_tags_tag", "tag_id", "tags", "id", kCascade},
                {"fk_device_tags_device", "device_id", "devices", "id", kCascade}},
               {}});

  // No foreign keys on purpose of the data kept: rows stay when the device, user or project is
  // deleted, and the serial number, username and email held in the row still tell whom it
  // concerned.
  t.push_back({"events",
               {{"id", kUuid, {}, true},
                {"category", kText},
                {"name", kText},
                {"value", kText},
                {"severity", kText},
                {"timestamp", kTime},
                {"device_id", kText},
                {"serial_number", kText},
                {"source", kText},
                {"user_id", kText},
                {"username", kText},
                {"email", kText},
                {"created_at", kTime},
                {"project_id", kText}},
               {"id"},
               {},
               {}});

  // Like events, these rows refer to a user without a foreign key, so they outlast the account and
  // carry their own username and email.
  t.push_back({"company_logs",
               {{"id", kUuid, {}, true},
                {"category", kText},
                {"name", kText},
                {"value", kText},
                {"severity", kText},
                {"timestamp", kTime},
                {"source", kText},
                {"user_id", kUuid},
                {"username", "string"},
                {"email", kText}},
               {"id"},
               {},
               {}});

  // Jobs disappear with their batch, device or project. The user reference has no action, so a
  // user who still has jobs cannot be deleted where foreign keys are enforced. SQLite accepts a
  // reference to a table that does not exist yet, but with enforcement on, batch_jobs must exist
  // before rows are written here.
  t.push_back({"jobs",
               {{"id", kUuid, {}, true},
                {"batch_id", kUuid},
                {"type", kText},
                {"payload", kText},
                {"result", kText},
                {"scheduled_started_at", kTime},
                {"timezone", kText},
                {"status", kText},
                {"device_id", kUuid},
                {"project_id", kUuid},
                {"user_id", kUuid},
                {"created_at", kTime},
                {"updated_at", kTime}},
               {"id"},
               {{"fk_batch_jobs_job_list", "batch_id", "batch_jobs", "id", kCascade, kCascade},
                {"fk_jobs_device", "device_id", "devices", "id", kCascade, kCascade},
                {"fk_jobs_project", "project_id", "projects", "id", kCascade, kCascade},
                {"fk_jobs_user", "user_id", "users"}},
               {{"idx_jobs_batch_id", {"batch_id"}}, {"idx_jobs_type", {"type"}}}});

  t.push_back({"project_dashboards",
               {{"id", kUuid},
                {"layout", kJsonb, "NOT NULL"},
                {"setting", kJsonb, "NOT NULL"},
                {"project_id", kUuid},
                {"created_at", kTime},
                {"updated_at", kTime}},
               {"id"},
               {{"fk_project_dashboards_project", "project_id", "projects", "id", kCascade, kCascade}},
               {{"idx_project_dashboards_project_id", {"project_id"}}}});

  // Both references cascade, so deleting a user also deletes the configurations that carry that
  // user's id, not just those of a deleted device.
  t.push_back({"device_configs",
               {{"id", kUuid},
                {"data", kBlob},
                {"type", kText},
                {"device_id", kText},
                {"user_id", kText},
                {"source", kText},
                {"created_at", kTime},
                {"updated_at", kTime}},
               {"id"},
               {{"fk_device_configs_device", "device_id", "devices", "id", kCascade, kCascade},
                {"fk_device_configs_user", "user_id", "users", "id", kCascade, kCascade}},
               {}});

  t.push_back({"device_dashboards",
               {{"id", kUuid},
                {"device_id", kUuid},
                {"widget", kJsonb, "NOT NULL"},
                {"status", kText, "DEFAULT 'stop'"},
                {"stopped_at", kTime},
                {"created_at", kTime},
                {"updated_at", kTime}},
               {"id"},
               {{"fk_device_dashboards_device", "device_id", "devices", "id", kCascade, kCascade}},
               {{"idx_device_dashboards_device_id", {"device_id"}}}});

  // The session is found by its hash value, which is the key. The user reference does not cascade,
  // so where foreign keys are enforced a user's sessions have to be deleted before the user.
  t.push_back({"login_sessions",
               {{"hash_value", kText, {}, true}, {"expired_at", kTime}, {"user_id", kText}},
               {"hash_value"},
               {{"fk_login_sessions_user", "user_id", "users"}},
               {}});

  // One row per project, calendar day and type. The date parts are text, so "05" and "5" would
  // make two different keys; writers must agree on one form. SQLite does not enforce the varchar
  // lengths.
  t.push_back({"project_statistics",
               {{"project_id", kUuid},
                {"year", "varchar(4)"},
                {"month", "varchar(2)"},
                {"day", "varchar(2)"},
                {"type", "varchar(20)"},
                {"count", kInt, "DEFAULT 0"},
                {"byte", kInt, "DEFAULT 0"},
                {"created_at", kTime},
                {"updated_at", kTime}},
               {"project_id", "year", "month", "day", "type"},
               {},
               {}});

  // Membership of users in projects, at most one row per pair. It vanishes with either the project
  // or the user.
  t.push_back({"project_users",
               {{"project_id", kUuid}, {"user_id", kUuid}, {"created_at", kTime}},
               {"project_id", "user_id"},
               {{"fk_project_users_project", "project_id", "projects", "id", kCascade, kCascade},
                {"fk_project_users_user", "user_id", "users", "id", kCascade, kCascade}},
               {}});

  t.push_back({"remote_connects",
               {{"id", kUuid, {}, true},
                {"token", kText},
                {"service", kText},
                {"connected", kBool},
                {"endpoint", kText},
                {"device_id", kText},
                {"serial_number", kText},
                {"host_name", kText},
                {"user_id", kUuid},
                {"username", kText},
                {"email", kText},
                {"expired_at", kTime},
                {"created_at", kTime},
                {"updated_at", kTime}},
               {"id"},
               {},
               {}});

  t.push_back({"event_templates",
               {{"id", kUuid, {}, true},
                {"severity", kText},
                {"category", kText},
                {"event", kText},
                {"source", kText},
                {"subscribable", kBool, "DEFAULT false"}},
               {"id"},
               {},
               {}});

  t.push_back({"notification_tasks",
               {{"id", kUuid, {}, true},
                {"project_id", kUuid},
                {"name", kText},
                {"type", kText},
                {"active", kBool},
                {"policy", kBool},
                {"policy_unit", kInt},
                {"frequency", kText},
                {"last_executed_at", kTime},
                {"created_at", kTime},
                {"updated_at", kTime}},
               {"id"},
               {},
               {}});

  // Deleting a notification task drops its event links, while an event template that is still
  // linked cannot be deleted where foreign keys are enforced.
  t.push_back(
      {"event_notifications",
       {{"notification_id", kText}, {"event_id", kInt}, {"created_at", kTime}},
       {"notification_id", "event_id"},
       {{"fk_event_notifications_notification_task", "notification_id", "notification_tasks", "id", kCascade},
        {"fk_event_notifications_event_template", "event_id", "event_templates"}},
       {}});

  t.push_back({"notification_receivers",
               {{"notification_id", kText}, {"user_id", kText}, {"created_at", kTime}},
               {"notification_id", "user_id"},
               {{"fk_notification_receivers_notification_task", "notification_id", "notification_tasks", "id",
                 kCascade},
                {"fk_notification_receivers_user", "user_id", "users", "id", kCascade}},
               {}});

  // The column named "to" is an SQL keyword, so this table depends on every identifier being
  // quoted. Without a foreign key, the log entries remain after their notification is deleted.
  t.push_back({"notification_logs",
               {{"id", kText},
                {"notification_id", kText},
                {"event", kText},
                {"to", kText},
                {"content", kText},
                {"result", kText},
                {"created_at", kTime},
                {"sent_at", kTime, "DEFAULT NULL"}},
               {"id"},
               {},
               {}});

  t.push_back({"temp_files",
               {{"id", kUuid, {}, true},
                {"name", kText},
                {"mime_type", kText, "DEFAULT 'application/octet-stream'"},
                {"data", kBlob},
                {"path", kText, "DEFAULT ''"},
                {"deletes_at", kTime},
                {"created_at", kTime}},
               {"id"},
               {},
               {}});

  // The empty primary key list makes CreateTableSql leave out the PRIMARY KEY clause. Identical
  // records can therefore be stored more than once, and the index on device_id serves both lookups
  // and the cascade from devices.
  t.push_back({"telemetry_records",
               {{"device_id", kUuid},
                {"value", kJsonb, "NOT NULL"},
                {"type", kText},
                {"recorded_at", kTime},
                {"created_at", kTime}},
               {},
               {{"fk_telemetry_records_device", "device_id", "devices", "id", kCascade, kCascade}},
               {{"idx_telemetry_records_device_id", {"device_id"}}}});

  // Each setting is one row found by its name, with the whole value as a single JSON text.
  t.push_back({"systems", {{"name", kText, {}, true}, {"setting", kJsonb}}, {"name"}, {}, {}});

  t.push_back({"enrollments",
               {{"id", kUuid},
                {"imei", kText},
                {"imsi", kText},
                {"carrier", kText},
                {"ip", kText},
                {"serial_number", kText},
                {"model_name", kText},
                {"mac", kText},
                {"project_id", kUuid},
                {"status", kText},
                {"protocol", kText},
                {"enroll_cert", kText},
                {"enroll_pk", kText},
                {"updated_at", kTime},
                {"created_at", kTime}},
               {"id"},
               {},
               {}});

  t.push_back({"network_traffics",
               {{"id", kUuid},
                {"project_id", kUuid, "NOT NULL"},
                {"device_id", kUuid, "NOT NULL"},
                {"interface_name", "varchar(30)", "DEFAULT ''"},
                {"display_name", "varchar(30)", "DEFAULT ''"},
                {"interface_type", "varchar(20)", "DEFAULT ''"},
                {"tx_byte", kInt, "DEFAULT 0"},
                {"rx_byte", kInt, "DEFAULT 0"},
                {"created_at", kTime}},
               {"id"},
               {},
               {}});

  // The key is everything that tells one daily row from another, down to the interface and its
  // display name. Renaming an interface's display name during a day therefore starts a second row
  // for that day.
  t.push_back({"daily_network_traffics",
               {{"device_id", kUuid},
                {"project_id", kUuid},
                {"year", "varchar(4)"},
                {"month", "varchar(2)"},
                {"day", "varchar(2)"},
                {"interface_type", "varchar(20)"},
                {"interface_name", "varchar(30)"},
                {"display_name", "varchar(30)"},
                {"tx_byte", kInt, "DEFAULT 0"},
                {"rx_byte", kInt, "DEFAULT 0"},
                {"acc_tx_byte", kInt, "DEFAULT 0"},
                {"acc_rx_byte", kInt, "DEFAULT 0"},
                {"created_at", kTime}},
               {"device_id", "project_id", "year", "month", "day", "interface_type", "interface_name",
                "display_name"},
               {},
               {}});

  // The email index is not unique, so one address may have several rows at once.
  t.push_back(
      {"forget_passwords",
       {{"forget_id", kUuid},
        {"email", kText},
        {"expired_at", kTime},
        {"created_at", kTime},
        {"updated_at", kTime},
        {"deleted_at", kTime}},
       {"forget_id"},
       {},
       {{"idx_forget_passwords_email", {"email"}}, {"idx_forget_passwords_deleted_at", {"deleted_at"}}}});

  // The unique index allows one row per path, so the three notification times are kept once for
  // each path.
  t.push_back({"disk_usage_records",
               {{"id", kInt},
                {"path", kText},
                {"last_info_notification", kTime},
                {"last_warn_notification", kTime},
                {"last_alert_notification", kTime},
                {"created_at", kTime},
                {"updated_at", kTime}},
               {"id"},
               {},
               {{"idx_disk_usage_records_path", {"path"}, true}}});
  return t;
}

// Kept out of BuildTables because the general migration must not list this table; FindTable still
// finds it. Its rows are the parents of jobs, whose foreign key cascades from the id here.
TableDef BuildBatchJobs() {
  return {"batch_jobs",
          {{"id", kUuid},
           {"project_id", kUuid},
           {"type", kText},
           {"status", kText},
           {"scheduled_started_at", kTime},
           {"created_at", kTime},
           {"updated_at", kTime}},
          {"id"},
          {},
          {{"idx_batch_jobs_type", {"type"}},
           {"idx_batch_jobs_status", {"status"}},
           {"idx_batch_jobs_scheduled_started_at", {"scheduled_started_at"}},
           {"idx_batch_jobs_created_at", {"created_at"}}}};
}

// Starts at REFERENCES so that the same text fits both a table constraint and an inline column
// definition. For fk_projects_tags it gives REFERENCES "projects"("id") ON DELETE CASCADE ON
// UPDATE CASCADE.
std::string ForeignKeyClause(const ForeignKeyDef& fk) {
  std::string out = "REFERENCES " + Quote(fk.refTable) + "(" + Quote(fk.refColumn) + ")";
  if (!fk.onDelete.empty()) out += " ON DELETE " + std::string(fk.onDelete);
  if (!fk.onUpdate.empty()) out += " ON UPDATE " + std::string(fk.onUpdate);
  return out;
}

// Type and constraints go in unquoted, exactly as declared, so they must be valid SQL. Uniqueness
// is left to the caller, because SQLite accepts UNIQUE in CREATE TABLE but not in ALTER TABLE ADD
// COLUMN.
std::string ColumnSql(const Column& column) {
  std::string out = Quote(column.name) + " " + std::string(column.type);
  if (!column.constraints.empty()) out += " " + std::string(column.constraints);
  return out;
}

// An empty list gives an empty string, which would be invalid between the parentheses of a key, so
// the caller checks for it first.
std::string JoinQuoted(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ",";
    out += Quote(name);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b". Otherwise it would
    // end the identifier early.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Compares names exactly, including case, although SQLite itself ignores case in column names. The
// pointer refers into this definition's own vector and is valid only as long as that vector lives
// unchanged.
const Column* TableDef::FindColumn(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

// Built on first use and only once, even with several threads. Since the vector never changes
// afterwards, references and pointers to its tables hold until the program ends.
const std::vector<TableDef>& MigrationTables() {
  static const std::vector<TableDef> tables = BuildTables();
  return tables;
}

const TableDef& BatchJobTable() {
  static const TableDef table = BuildBatchJobs();
  return table;
}

const TableDef* FindTable(std::string_view name) {
  // Checked apart from the loop because the migration list does not contain this table.
  if (name == BatchJobTable().name) return &BatchJobTable();
  for (const auto& table : MigrationTables()) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

// For role_permissions the result is CREATE TABLE "role_permissions" ("id" integer,"value"
// integer,PRIMARY KEY ("id")). SQLite wants all columns before the table constraints, hence the
// order: columns, primary key, foreign keys.
std::string CreateTableSql(const TableDef& table) {
  std::string out = "CREATE TABLE " + Quote(table.name) + " (";
  bool first = true;
  auto add = [&](const std::string& part) {
    if (!first) out += ",";
    out += part;
    first = false;
  };
  for (const auto& column : table.columns) {
    std::string def = ColumnSql(column);
    if (column.unique) def += " UNIQUE";
    add(def);
  }
  if (!table.primaryKey.empty()) add("PRIMARY KEY (" + JoinQuoted(table.primaryKey) + ")");
  for (const auto& fk : table.foreignKeys) {
    add("CONSTRAINT " + Quote(fk.name) + " FOREIGN KEY (" + Quote(fk.column) + ") " + ForeignKeyClause(fk));
  }
  return out + ")";
}

std::string CreateIndexSql(const TableDef& table, const IndexDef& index) {
  std::string columns;
  for (auto column : index.columns) {
    if (!columns.empty()) columns += ",";
    // The direction must stay outside the quotes, or SQLite would look for a column with that
    // suffix in its name. "serial_number ASC" has 17 characters; dropping the last 4 leaves the 13
    // of the name. No other suffix is recognised, so " DESC" would be quoted as part of the name.
    if (column.ends_with(" ASC")) {
      columns += Quote(column.substr(0, column.size() - 4)) + " ASC";
    } else {
      columns += Quote(column);
    }
  }
  std::string out = std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quote(index.name) +
                    " ON " + Quote(table.name) + "(" + columns + ")";
  // The condition is copied as written and makes the index partial, covering only the rows that
  // meet it.
  if (!index.where.empty()) out += " WHERE " + std::string(index.where);
  return out;
}

// For project_id of tags this gives ALTER TABLE "tags" ADD COLUMN "project_id" text REFERENCES
// "projects"("id") ON DELETE CASCADE ON UPDATE CASCADE. The constraint name is lost in this form.
// When declaring a new NOT NULL column, give it a default other than NULL: SQLite refuses to add
// it to a table with rows otherwise.
std::string AddColumnSql(const TableDef& table, const Column& column) {
  std::string out = "ALTER TABLE " + Quote(table.name) + " ADD COLUMN " + ColumnSql(column);
  for (const auto& fk : table.foreignKeys) {
    if (fk.column == column.name) out += " " + ForeignKeyClause(fk);
  }
  return out;
}

}  // namespace ownerset::model
