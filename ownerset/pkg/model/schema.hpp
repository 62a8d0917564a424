#pragma once

#include <string>
#include <string_view>
#include <vector>

// The tables of the web service's database as this program creates and
// migrates them. Declared SQL types follow the object-relational layer that
// the web service itself uses on SQLite: uuid, text, integer, numeric
// (booleans), datetime, blob, JSON, jsonb and varchar(n).
namespace ownerset::model {

struct Column {
  std::string_view name;
  std::string_view type;
  // Column constraints after the type: "NOT NULL", "DEFAULT ...".
  std::string_view constraints = {};
  bool unique = false;
};

struct ForeignKeyDef {
  std::string_view name;  // constraint name
  std::string_view column;
  std::string_view refTable;
  std::string_view refColumn = "id";
  std::string_view onDelete = {};  // empty: no action
  std::string_view onUpdate = {};
};

struct IndexDef {
  std::string_view name;
  std::vector<std::string_view> columns;  // each may carry " ASC"
  bool unique = false;
  std::string_view where = {};
};

struct TableDef {
  std::string_view name;
  std::vector<Column> columns;
  std::vector<std::string_view> primaryKey;
  std::vector<ForeignKeyDef> foreignKeys;
  std::vector<IndexDef> indexes;

  const Column* FindColumn(std::string_view column) const;
};

// Every table of the general migration, in migration order (the join table
// device_tags right after devices). batch_jobs is not among them.
const std::vector<TableDef>& MigrationTables();
const TableDef& BatchJobTable();
// Any table of the schema by name, batch_jobs included; nullptr when unknown.
const TableDef* FindTable(std::string_view name);

// "CREATE TABLE ..." for the whole table.
std::string CreateTableSql(const TableDef& table);
// "CREATE [UNIQUE] INDEX ..." for one index.
std::string CreateIndexSql(const TableDef& table, const IndexDef& index);
// The definition of one column as ALTER TABLE ADD COLUMN takes it: its
// foreign key inline, without UNIQUE (added as a unique index instead).
std::string AddColumnSql(const TableDef& table, const Column& column);
// Double-quoted SQL identifier.
std::string Quote(std::string_view identifier);

}  // namespace ownerset::model
