#include "ownerset/pkg/db/migrate.hpp"

#include <soci/soci.h>

#include <set>
#include <string>

namespace ownerset::db {

namespace {

std::expected<bool, Error> HasObject(Database& db, std::string_view type, std::string_view table,
                                     std::string_view name) {
  static const std::string sql =
      "SELECT count(*) FROM sqlite_master WHERE type = :type AND tbl_name = :tbl AND name = :name";
  long long count = 0;
  // SOCI binds std::string rather than string_view and refers to these copies until the statement
  // has run.
  std::string t(type), tbl(table), n(name);
  auto r = db.Run(sql, [&](soci::session& s) {
    s << sql, soci::into(count), soci::use(t), soci::use(tbl), soci::use(n);
    return 1LL;
  });
  if (!r) return std::unexpected(r.error());
  return count > 0;
}

std::expected<std::set<std::string>, Error> Columns(Database& db, std::string_view table) {
  static const std::string sql = "SELECT name FROM pragma_table_info(:table)";
  std::set<std::string> names;
  std::string t(table);
  auto r = db.Run(sql, [&](soci::session& s) {
    std::string name;
    soci::statement st = (s.prepare << sql, soci::into(name), soci::use(t));
    st.execute();
    while (st.fetch()) names.insert(name);
    return static_cast<long long>(names.size());
  });
  if (!r) return std::unexpected(r.error());
  return names;
}

std::expected<void, Error> Apply(Database& db, const std::string& sql) {
  if (auto r = db.Exec(sql); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::expected<bool, Error> HasTable(Database& db, std::string_view table) {
  return HasObject(db, "table", table, table);
}

std::expected<void, Error> AutoMigrate(Database& db, const model::TableDef& table) {
  auto exists = HasTable(db, table.name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    if (auto r = Apply(db, model::CreateTableSql(table)); !r) return r;
  } else {
    auto columns = Columns(db, table.name);
    if (!columns) return std::unexpected(columns.error());
    for (const auto& column : table.columns) {
      if (columns->contains(std::string(column.name))) continue;
      if (auto r = Apply(db, model::AddColumnSql(table, column)); !r) return r;
      // SQLite cannot add a UNIQUE column with ALTER TABLE, so the rule comes as a separate index;
      // for email in users its name is uni_users_email.
      if (column.unique) {
        std::string index = "uni_" + std::string(table.name) + "_" + std::string(column.name);
        if (auto r = Apply(db, "CREATE UNIQUE INDEX IF NOT EXISTS " + model::Quote(index) + " ON " +
                                   model::Quote(table.name) + "(" + model::Quote(column.name) + ")");
            !r) {
          return r;
        }
      }
    }
  }
  // Both branches lead here, so a table created a moment ago gets its indexes through the same
  // check.
  for (const auto& index : table.indexes) {
    auto has = HasObject(db, "index", table.name, index.name);
    if (!has) return std::unexpected(has.error());
    if (*has) continue;
    if (auto r = Apply(db, model::CreateIndexSql(table, index)); !r) return r;
  }
  return {};
}

}  // namespace ownerset::db
