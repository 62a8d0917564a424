#include "ownerset/pkg/db/create_db.hpp"

#include <fmt/format.h>
#include <soci/soci.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "ownerset/pkg/db/migrate.hpp"
#include "ownerset/pkg/model/event_templates.hpp"
#include "ownerset/pkg/model/records.hpp"
#include "ownerset/pkg/model/schema.hpp"
#include "ownerset/pkg/model/seed.hpp"

namespace ownerset::db {

// Fixed during static initialisation, so a .env file that main loads later does not change it.
const bool DEBUG = ::common::log::DebugFromEnv();

namespace {

using ::common::log::Logger;
using model::Time;

// Rows per INSERT: far below SQLite's limit of bound values per statement.
constexpr size_t kRowsPerInsert = 500;

// Three columns give "(?,?,?)".
std::string Placeholders(size_t columns) {
  std::string out = "(";
  for (size_t i = 0; i < columns; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

// Two columns and two rows give the head followed by " VALUES (?,?),(?,?)". Callers bind the
// values row by row in the head's column order, and rows must be at least 1 for the statement to
// be complete.
std::string MultiRowInsert(std::string_view head, size_t columns, size_t rows) {
  std::string sql(head);
  sql += " VALUES ";
  std::string one = Placeholders(columns);
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ",";
    sql += one;
  }
  return sql;
}

// Unwraps a result or panics with its message. It relies on Panic throwing, as the dereference
// after it needs a value to be present.
template <typename T>
T Must(std::expected<T, Error> result, const Logger& log) {
  if (!result) log.Panic(result.error().message);
  return std::move(*result);
}

void Must(std::expected<void, Error> result, const Logger& log) {
  if (!result) log.Panic(result.error().message);
}

// Adds one built-in role under its fixed id, for a table that already holds other live roles. Both
// timestamps get the same now.
std::expected<long long, Error> InsertRole(Database& db, const model::Role& role, const std::string& now) {
  Params p;
  p.Int(role.id)
      .Text(role.name)
      .Text(role.description)
      .Bool(role.admin)
      .Bool(role.immutable)
      .Text(model::PermissionListJson(role.permissionList))
      .Text(now)
      .Text(now);
  return db.Exec(
      "INSERT INTO roles (id,name,description,admin,immutable,permission_list,created_at,updated_at,"
      "deleted_at) VALUES (?,?,?,?,?,?,?,?,NULL)",
      p);
}

std::expected<void, Error> InsertAdmin(Database& db) {
  auto admin = model::InitialAdmin();
  if (!admin) return std::unexpected(Error{admin.error().message});
  // Both hooks run before the fields are bound, so whatever they change in the record reaches the
  // row. A failure in BeforeSave stops the insert.
  admin->BeforeCreate();
  if (auto hashed = admin->BeforeSave(); !hashed) return std::unexpected(Error{hashed.error().message});
  std::string now = Time::Now().StorageText();
  // Status is left out so that the column default ("enabled") applies.
  Params p;
  p.Text(admin->id.String())
      .Text(admin->username)
      .Text(admin->firstName)
      .Text(admin->lastName)
      .Text(admin->phoneNumber)
      .Text(admin->email)
      .Text(admin->password)
      .Text(admin->description)
      .Text(admin->avatar)
      .Int(admin->roleId)
      .Bool(admin->firstLogin)
      .Text(admin->termsAcceptedAt.StorageText())
      .Text(now)
      .Text(now);
  auto r = db.Exec(
      "INSERT INTO users (id,username,first_name,last_name,phone_number,email,password,description,avatar,"
      "role_id,first_login,terms_accepted_at,logined_at,created_at,updated_at,deleted_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,NULL,?,?,NULL)",
      p);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Gives one row per batch id. Each min works on its own column, so the values of a row can come
// from different jobs; it skips nulls and yields null only when the whole group is null.
std::expected<std::vector<BatchJobRow>, Error> GroupedJobs(Database& db) {
  static const std::string sql =
      "SELECT batch_id, min(project_id), min(type), min(status), min(scheduled_started_at) FROM jobs "
      "WHERE batch_id IS NOT NULL GROUP BY batch_id";
  std::vector<BatchJobRow> rows;
  auto r = db.Run(sql, [&](soci::session& s) {
    std::string id, project, type, status, schedule;
    soci::indicator idInd, projectInd, typeInd, statusInd, scheduleInd;
    soci::statement st =
        (s.prepare << sql, soci::into(id, idInd), soci::into(project, projectInd), soci::into(type, typeInd),
         soci::into(status, statusInd), soci::into(schedule, scheduleInd));
    st.execute();
    // Each fetch writes into the same strings, so the indicator and not the text decides whether a
    // column was null.
    auto value = [](const std::string& v, soci::indicator ind) {
      return ind == soci::i_null ? std::nullopt : std::optional<std::string>(v);
    };
    while (st.fetch()) {
      rows.push_back({value(id, idInd), value(project, projectInd), value(type, typeInd),
                      value(status, statusInd), value(schedule, scheduleInd)});
    }
    return static_cast<long long>(rows.size());
  });
  if (!r) return std::unexpected(r.error());
  return rows;
}

std::expected<void, Error> InsertBatchJobs(Database& db, const std::vector<BatchJobRow>& rows) {
  std::string now = Time::Now().StorageText();
  // With 1200 rows the passes start at 0, 500 and 1000 and insert 500, 500 and 200 rows. A full
  // pass binds 3500 values, 7 for each row. An empty list runs no statement.
  for (size_t start = 0; start < rows.size(); start += kRowsPerInsert) {
    size_t count = std::min(kRowsPerInsert, rows.size() - start);
    Params p;
    for (size_t i = start; i < start + count; ++i) {
      const auto& row = rows[i];
      p.Nullable(row.BatchID)
          .Nullable(row.ProjectID)
          .Nullable(row.Type)
          .Nullable(row.Status)
          .Text(BatchScheduleFromJobs(row.ScheduledStartedAt))
          .Text(now)
          .Text(now);
    }
    auto r = db.Exec(MultiRowInsert("INSERT INTO batch_jobs (id,project_id,type,status,scheduled_started_at,"
                                    "created_at,updated_at)",
                                    7, count),
                     p);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<std::vector<ForeignKey>, Error> ForeignKeys(Database& db, const std::string& table) {
  static const std::string sql =
      "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete, \"match\" FROM "
      "pragma_foreign_key_list(:table)";
  std::vector<ForeignKey> keys;
  auto r = db.Run(sql, [&](soci::session& s) {
    ForeignKey fk;
    long long id = 0, seq = 0;
    soci::indicator toInd;
    soci::statement st = (s.prepare << sql, soci::into(id), soci::into(seq), soci::into(fk.Table),
                          soci::into(fk.From), soci::into(fk.To, toInd), soci::into(fk.OnUpdate),
                          soci::into(fk.OnDelete), soci::into(fk.Match), soci::use(table));
    st.execute();
    while (st.fetch()) {
      fk.ID = id;
      fk.Seq = seq;
      // SQLite reports null here when the key names no parent column and so means the primary key.
      // As fk is reused for each row, clearing the field keeps out the text of the row before.
      if (toInd == soci::i_null) fk.To.clear();
      keys.push_back(fk);
    }
    return static_cast<long long>(keys.size());
  });
  if (!r) return std::unexpected(r.error());
  return keys;
}

// Every template of the built-in catalogue in one statement. With `update`
// an existing id gets the built-in values, otherwise it is left alone.
std::expected<void, Error> InsertTemplates(Database& db, bool update) {
  Params p;
  // Binds six values per template, matching the six columns below; the row count there comes from
  // the same list.
  for (const auto& [name, t] : model::EventTemplateList) {
    p.Int(t.id).Text(t.severity).Text(t.category).Text(t.event).Text(t.source).Bool(t.subscribable);
  }
  std::string sql =
      MultiRowInsert("INSERT INTO event_templates (id,severity,category,event,source,subscribable)", 6,
                     model::EventTemplateList.size());
  // In an upsert, excluded stands for the row that the INSERT tried to add, so its values replace
  // the stored ones.
  sql += update ? " ON CONFLICT (id) DO UPDATE SET severity=excluded.severity,category=excluded.category,"
                  "event=excluded.event,source=excluded.source,subscribable=excluded.subscribable"
                : " ON CONFLICT (id) DO NOTHING";
  auto r = db.Exec(sql, p);
  if (!r) return std::unexpected(r.error());
  return {};
}

// SQLite's ALTER TABLE cannot drop a foreign key, so the rows are set aside in a temporary table
// while the real one is dropped, created from the model and filled again. The caller must hold a
// transaction around this, so that a failure halfway brings the old table back.
std::expected<void, Error> RebuildNotifications(Database& db) {
  const model::TableDef& table = *model::FindTable("event_notifications");
  static const std::string columnsSql = "SELECT name FROM pragma_table_info('event_notifications')";
  std::set<std::string> existing;
  auto listed = db.Run(columnsSql, [&](soci::session& s) {
    std::string name;
    soci::statement st = (s.prepare << columnsSql, soci::into(name));
    st.execute();
    while (st.fetch()) existing.insert(name);
    return static_cast<long long>(existing.size());
  });
  if (!listed) return std::unexpected(listed.error());
  // Only the columns that both layouts know carry over.
  std::string columns;
  // The same column list serves the copy out and the copy back, so values return to the column of
  // their own name even if the old table had a different column order.
  for (const auto& column : table.columns) {
    if (!existing.contains(std::string(column.name))) continue;
    if (!columns.empty()) columns += ",";
    columns += model::Quote(column.name);
  }
  // The templates stay in place: only the subscription table changes, so
  // templates that the web service added and their subscriptions survive.
  for (const std::string& sql : {
           "CREATE TEMP TABLE ownerset_saved_event_notifications AS SELECT " + columns +
               " FROM event_notifications",
           std::string("DROP TABLE event_notifications"),
           model::CreateTableSql(table),
       }) {
    if (auto r = db.Exec(sql); !r) return std::unexpected(r.error());
  }
  // Puts missing built-in templates in place before the subscriptions return, so a subscription to
  // one of them finds its template. Existing templates are left for UpsertEventTemplates to
  // refresh.
  if (auto r = InsertTemplates(db, false); !r) return r;
  for (const std::string& sql : {
           "INSERT INTO event_notifications (" + columns + ") SELECT " + columns +
               " FROM temp.ownerset_saved_event_notifications",
           std::string("DROP TABLE temp.ownerset_saved_event_notifications"),
       }) {
    if (auto r = db.Exec(sql); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

StatementLog GetLoggerByDEBUG() {
  return StatementLog(DEBUG ? StatementLog::Level::Info : StatementLog::Level::Warn);
}

// Brings a job's schedule into the storage form. Null, or text that neither parser accepts,
// becomes the zero time, so the caller always has text to bind.
std::string BatchScheduleFromJobs(const std::optional<std::string>& text) {
  if (text) {
    if (auto t = Time::ParseRfc3339(*text)) return t->StorageText();
    // Jobs keep their times in the database's own form; reading only RFC 3339
    // would give every converted batch the zero time.
    if (auto t = Time::ParseStorage(*text)) return t->StorageText();
  }
  return Time().StorageText();
}

namespace steps {

// Creates batch_jobs and fills it with one row per batch id found in jobs. The presence of the
// table marks the work as done, so creation and copying share one transaction: otherwise a failure
// between them would leave an empty table, and the next start would skip the copy.
void MigrateBatchJobs(Database& db, const Logger& log) {
  if (Must(HasTable(db, "batch_jobs"), log)) {
    log.Info("BatchJob table already exists, skipping migration");
    return;
  }
  log.Info("BatchJob table not found, migrating...");
  // Rolled back by its destructor when a panic unwinds before the commit.
  auto tx = Must(Transaction::Begin(db), log);
  Must(AutoMigrate(db, model::BatchJobTable()), log);
  log.Info("Migrating existing jobs to batch jobs...");
  auto rows = Must(GroupedJobs(db), log);
  log.Infof("Found {} batch jobs to migrate", rows.size());
  Must(InsertBatchJobs(db, rows), log);
  log.Infof("Migrated {} batch jobs successfully", rows.size());
  if (auto committed = tx->Commit(); !committed) {
    log.Panic("Failed to commit batch job migration: " + committed.error().message);
  }
  log.Info("BatchJob table migrated successfully");
}

// With no live role, inserts the built-in roles in one statement and then the initial
// administrator. Otherwise it goes role by role, adding a missing id and refreshing the name,
// description and permissions of an existing one. On that second path the admin and immutable
// flags of existing roles keep their stored values and no administrator is created.
void SeedRolesAndAdmin(Database& db, const Logger& log) {
  static const std::string countSql = "SELECT count(*) FROM roles WHERE deleted_at IS NULL";
  long long live = 0;
  Must(db.Run(countSql,
              [&](soci::session& s) {
                s << countSql, soci::into(live);
                return live;
              }),
       log);
  std::string now = Time::Now().StorageText();
  auto builtIn = model::BuiltInRoles();
  if (live == 0) {
    Params p;
    for (const auto& role : builtIn) {
      p.Int(role.id)
          .Text(role.name)
          .Text(role.description)
          .Bool(role.admin)
          .Bool(role.immutable)
          .Text(model::PermissionListJson(role.permissionList))
          .Text(now)
          .Text(now);
    }
    auto r = db.Exec(MultiRowInsert("INSERT INTO roles (id,name,description,admin,immutable,permission_list,"
                                    "created_at,updated_at)",
                                    8, builtIn.size()),
                     p);
    if (!r) log.Panicf("failed to create default roles: {}", r.error().message);
    Must(InsertAdmin(db), log);
    return;
  }
  static const std::string findSql = "SELECT count(*) FROM roles WHERE id = :id AND deleted_at IS NULL";
  for (const auto& role : builtIn) {
    long long found = 0;
    // soci binds by reference, so the id is held in a local variable that outlives the statement.
    long long id = role.id;
    auto lookup = db.Run(findSql, [&](soci::session& s) {
      s << findSql, soci::into(found), soci::use(id);
      return found;
    });
    if (!lookup) log.Panicf("DB error while checking role ID {}: {}", role.id, lookup.error().message);
    if (found == 0) {
      if (auto r = InsertRole(db, role, now); !r) {
        log.Panicf("Failed to create missing role ID {}: {}", role.id, r.error().message);
      }
      continue;
    }
    // Values are bound in the order of the question marks, so the id for the WHERE clause comes
    // last.
    Params p;
    p.Text(role.name)
        .Text(role.description)
        .Text(model::PermissionListJson(role.permissionList))
        .Text(now)
        .Int(role.id);
    auto r = db.Exec(
        "UPDATE roles SET name=?,description=?,permission_list=?,updated_at=? WHERE id=? AND deleted_at IS "
        "NULL",
        p);
    if (!r) log.Panicf("Failed to update role ID {}: {}", role.id, r.error().message);
  }
}

// Rebuilds the table only when it has a cascading key to event_templates. Once the stored table no
// longer has such a key, later starts pass through the loop without changing anything.
void RebuildEventNotifications(Database& db, const Logger& log) {
  auto keys = ForeignKeys(db, "event_notifications");
  if (!keys) log.Panic("Failed to get event_notifications foreign key list: " + keys.error().message);
  for (const auto& key : *keys) {
    if (key.Table != "event_templates" || key.OnDelete != "CASCADE") continue;
    auto tx = Transaction::Begin(db);
    if (!tx) log.Panic("Failed to drop foreign key constraint: " + tx.error().message);
    auto rebuilt = RebuildNotifications(db);
    // Folding the commit into the same result sends a failed commit down the same path as a failed
    // rebuild: roll back, then panic.
    if (rebuilt) rebuilt = (*tx)->Commit();
    if (!rebuilt) {
      (*tx)->Rollback();
      log.Panic("Failed to drop foreign key constraint: " + rebuilt.error().message);
    }
    log.Info("Successfully migrate event_notifications table");
    // One rebuild replaces every key of the table.
    break;
  }
}

// Rows with built-in ids return to the built-in values on each start; templates with other ids are
// not touched.
void UpsertEventTemplates(Database& db, const Logger& log) {
  if (auto r = InsertTemplates(db, true); !r) {
    log.Panic("Failed to initialize event templates: " + r.error().message);
  }
}

// The recorder setting is overwritten on each start, while the SMTP setting is inserted only when
// its name is missing, so a stored SMTP setting survives restarts.
void SeedSystemSettings(Database& db, const Logger& log) {
  Params recorder;
  recorder.Text(std::string(model::kRecorderSettingName)).Text(std::string(model::kRecorderSetting));
  Must(db.Exec("INSERT INTO systems (name,setting) VALUES (?,?) ON CONFLICT (name) DO UPDATE SET "
               "setting=excluded.setting",
               recorder),
       log);
  Params smtp;
  smtp.Text(std::string(model::kSmtpSettingName)).Text(std::string(model::kSmtpSetting));
  Must(db.Exec("INSERT INTO systems (name,setting) VALUES (?,?) ON CONFLICT (name) DO NOTHING", smtp), log);
}

}  // namespace steps

std::unique_ptr<Database> CreateDB() {
  Logger log = ::common::log::Default().WithField("package", "main");
  const char* path = std::getenv("DB_PATH");
  auto opened = Database::Open(path != nullptr ? path : "", GetLoggerByDEBUG());
  if (!opened) log.WithField("error", opened.error().message).Panic("Database Setup failed.");
  std::unique_ptr<Database> db = std::move(*opened);

  // SQLite keeps this switch per connection and ignores a change made inside a transaction, so it
  // is set right after opening and before any step begins one.
  Must(db->Exec("PRAGMA foreign_keys=on"), log);
  Must(db->Exec("PRAGMA journal_mode=WAL"), log);

  for (const auto& table : model::MigrationTables()) Must(AutoMigrate(*db, table), log);

  // If the loop above had created batch_jobs, this step would take the table as already migrated
  // and skip the copying of old jobs.
  steps::MigrateBatchJobs(*db, log);
  steps::SeedRolesAndAdmin(*db, log);
  // Runs before any template is written: two entries with one id would meet in the same INSERT,
  // where the conflict clause would let one of them win without an error.
  if (auto checked = model::CheckDuplicateEventTemplateIDs(); !checked) {
    log.Panic("Event template validation failed: " + checked.error().message);
  }
  steps::RebuildEventNotifications(*db, log);
  steps::UpsertEventTemplates(*db, log);
  steps::SeedSystemSettings(*db, log);
  return db;
}

}  // namespace ownerset::db
