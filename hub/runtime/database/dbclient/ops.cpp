/*
 * Turns records, described column by column in a RecordSchema, into SQL with bound arguments and
 * runs it on a connection the caller already holds. A write checks the schema, runs the hooks its
 * operation uses, encodes the fields and then runs the statement; a read builds its SELECT from
 * the schema and decodes the rows back by column position. Placeholders are matched by order
 * alone, so each helper that adds a ? appends its value to the same argument list at that moment.
 * Errors travel back as strings, and work of several statements goes through InTransaction, which
 * joins a transaction already open.
 */
#include "hub/runtime/database/dbclient/ops.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

namespace hub::database::dbclient::ops {

namespace {

// Returned when a write that needs a primary key gets none, so that an UPDATE or DELETE never goes
// out without its WHERE.
constexpr std::string_view kMissingWhere = "WHERE conditions required";
constexpr std::string_view kEmptyList = "empty slice found";

struct Statement {
  std::string text;
  std::vector<SqlValue> args;
};

// A schema carries its own construction error as data. Operations test it before they use the
// columns or the table name, which can't be relied on when the error is set.
Status CheckSchema(const RecordSchema& schema) {
  if (!schema.error.empty()) return std::unexpected(schema.error);
  return {};
}

std::string Q(std::string_view name) { return QuoteIdentifier(name); }

// Names the columns in schema order. DecodeRow reads cells by the same positions, so the two must
// keep the same order.
std::string ColumnList(const RecordSchema& schema) {
  std::string out;
  for (const auto& c : schema.columns) {
    if (!out.empty()) out += ", ";
    out += Q(c.name);
  }
  return out;
}

std::expected<SqlValue, std::string> Encode(const ColumnDesc& c, const void* record) {
  auto v = c.encode(record);
  if (!v) return std::unexpected("column " + c.name + ": " + v.error());
  return v;
}

// Runs `f` in a transaction of its own unless the connection is in one.
Status InTransaction(Orm::Conn& c, const std::function<Status()>& f) {
  // Inside an outer transaction f simply joins it: a failure is only returned, and rolling back is
  // left to whoever began the transaction.
  if (c.InTransaction()) return f();
  if (auto begun = c.Begin(); !begun) return begun;
  auto result = f();
  // The rollback's own status is dropped so that the caller sees the error that caused it.
  if (!result) {
    (void)c.Rollback();
    return result;
  }
  return c.Commit();
}

// A hook that isn't set counts as success, so callers needn't test for one.
Status Hook(const std::function<Status(void*)>& hook, void* record) {
  if (!hook) return {};
  return hook(record);
}

// Hooks get a mutable record and may fill in fields, so they have to run before Encode reads the
// values. The first failure stops the chain.
Status InsertHooks(const RecordSchema& schema, void* record) {
  if (auto saved = Hook(schema.beforeSave, record); !saved) return saved;
  return Hook(schema.beforeCreate, record);
}

// True when the record has no primary key, or every part of it is zero.
bool KeyUnset(const RecordSchema& schema, const void* record) {
  // A composite key counts as set as soon as one part is nonzero: (0, 5) is a usable key, (0, 0)
  // is not.
  for (const ColumnDesc* key : schema.PrimaryKey()) {
    if (!key->isZero(record)) return false;
  }
  return true;
}

// " WHERE k1 = ? AND k2 = ?" on the primary key.
std::expected<std::string, std::string> KeyCondition(const RecordSchema& schema, const void* record,
                                                     std::vector<SqlValue>& args) {
  // Appends the key values to args after whatever is there. An UPDATE must therefore have pushed
  // its SET values first, since its SET placeholders come before those of the WHERE.
  auto keys = schema.PrimaryKey();
  if (keys.empty() || KeyUnset(schema, record)) return std::unexpected(std::string(kMissingWhere));
  std::string out;
  for (const ColumnDesc* key : keys) {
    auto v = Encode(*key, record);
    if (!v) return std::unexpected(v.error());
    out += out.empty() ? " WHERE " : " AND ";
    out += Q(key->name) + " = ?";
    args.push_back(std::move(*v));
  }
  return out;
}

// " WHERE c1 = ? AND c2 IS NULL" from conditions; empty for none.
std::expected<std::string, std::string> ConditionText(const Conditions& conditions,
                                                      std::vector<SqlValue>& args) {
  // No conditions give an empty text, which makes the statement match the whole table. On an error
  // args may already hold some values and should be dropped.
  std::string out;
  for (const auto& [column, arg] : conditions) {
    if (auto ok = CheckIdentifier(column); !ok) return std::unexpected(ok.error());
    auto v = arg.Get();
    if (!v) return std::unexpected("column " + column + ": " + v.error());
    out += out.empty() ? " WHERE " : " AND ";
    // In SQL "= NULL" is never true, so a null value needs IS NULL. That form has no placeholder,
    // and nothing may be pushed to args for it.
    if (std::holds_alternative<std::monostate>(*v)) {
      out += Q(column) + " IS NULL";
    } else {
      out += Q(column) + " = ?";
      args.push_back(std::move(*v));
    }
  }
  return out;
}

// A limit of 0 gives no rows, a negative one no limit; an offset of 0 or
// less starts at the first row. SQLite needs a LIMIT before an OFFSET.
std::string Paging(const std::string& driver, int64_t limit, int64_t offset, std::vector<SqlValue>& args) {
  // The text goes at the end of a statement and its values after the WHERE arguments. Limit 10
  // with offset 20 gives " LIMIT ? OFFSET ?" bound to 10 and 20; limit -1 with offset 20 on sqlite
  // gives " LIMIT -1 OFFSET ?" bound to 20; limit 0 binds the 0 and leaves the offset out.
  std::string out;
  if (limit >= 0) {
    out += " LIMIT ?";
    args.emplace_back(limit);
  } else if (offset > 0 && driver == "sqlite") {
    out += " LIMIT -1";
  }
  if (limit != 0 && offset > 0) {
    out += " OFFSET ?";
    args.emplace_back(offset);
  }
  return out;
}

Status DecodeRow(const RecordSchema& schema, void* record, std::span<const SqlText> row) {
  // Cell i belongs to schema column i, so the row must be at least as wide as the schema. A
  // failure leaves the earlier columns already written to the record.
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    if (auto done = schema.columns[i].decode(record, row[i]); !done) {
      return std::unexpected("column " + schema.columns[i].name + ": " + done.error());
    }
  }
  return {};
}

// Loads every row of the statement into the destination list, which holds
// exactly those rows afterwards (none when loading failed).
Status LoadList(Orm::Conn& c, const RecordRef& dest, const Statement& st) {
  RecordList& list = *dest.many;
  list.Clear();
  // The width passed here is the schema's column count, the same number DecodeRow indexes by. Each
  // row is decoded straight into a freshly appended record.
  auto ran = c.Run(st.text, st.args, dest.schema->columns.size(),
                   [&](std::span<const SqlText> row) { return DecodeRow(*dest.schema, list.Append(), row); });
  if (!ran) {
    // Drops the rows that were appended before the failure, including one decoded halfway.
    list.Clear();
    return std::unexpected(ran.error());
  }
  return {};
}

std::expected<int64_t, std::string> CountRows(Orm::Conn& c, const std::string& table,
                                              const std::string& where, const std::vector<SqlValue>& args) {
  int64_t count = 0;
  auto ran =
      c.Run("SELECT count(*) FROM " + Q(table) + where, args, 1, [&](std::span<const SqlText> row) -> Status {
        // A null cell leaves the count at 0 instead of failing.
        if (!row[0]) return {};
        auto n = detail::ParseInt(*row[0]);
        if (!n) return std::unexpected(n.error());
        count = *n;
        return {};
      });
  if (!ran) return std::unexpected(ran.error());
  return count;
}

// Encodes everything before any SQL runs; one bad value fails the whole list.
std::expected<std::vector<SqlValue>, std::string> Values(std::span<const SqlArg> args) {
  std::vector<SqlValue> out;
  for (const auto& a : args) {
    auto v = a.Get();
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// One INSERT; with updateAll, a row whose primary key exists is overwritten
// instead. A generated key is read back into the record.
Status Insert(Orm::Conn& c, const RecordSchema& schema, void* record, bool updateAll) {
  const ColumnDesc* generated = nullptr;
  std::string columns, marks, updates;
  std::vector<SqlValue> args;
  for (const auto& col : schema.columns) {
    // A zero auto-increment column is left out so that the database assigns it, while a nonzero
    // one is written as given. With id 0 and a name, the statement becomes INSERT INTO t (name)
    // VALUES (?) RETURNING id.
    if (col.autoIncrement && col.isZero(record)) {
      generated = &col;
      continue;
    }
    auto v = Encode(col, record);
    if (!v) return std::unexpected(v.error());
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += Q(col.name);
    marks += "?";
    args.push_back(std::move(*v));
    if (!col.primaryKey) {
      if (!updates.empty()) updates += ", ";
      // In an upsert, "excluded" is the row that was proposed for insertion, so the new values are
      // reused without binding them twice. Key columns are skipped because they identify the row.
      updates += Q(col.name) + " = excluded." + Q(col.name);
    }
  }
  std::string sql = "INSERT INTO " + Q(schema.table);
  // Happens when the generated key is the only column. An empty pair of column and value lists
  // isn't valid SQL, hence the separate form.
  if (columns.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    sql += " (" + columns + ") VALUES (" + marks + ")";
    auto keys = schema.PrimaryKey();
    // The conflict target is the whole primary key. When there are no other columns to overwrite,
    // an existing row is simply kept by DO NOTHING.
    if (updateAll && !keys.empty()) {
      std::string target;
      for (const ColumnDesc* key : keys) target += (target.empty() ? "" : ", ") + Q(key->name);
      sql += " ON CONFLICT (" + target + ") DO " + (updates.empty() ? "NOTHING" : "UPDATE SET " + updates);
    }
  }
  if (generated) sql += " RETURNING " + Q(generated->name);
  // Asks for one result column only when RETURNING was added. Otherwise no row comes back and the
  // callback, which dereferences generated, isn't entered.
  auto ran = c.Run(sql, args, generated ? 1 : 0, [&](std::span<const SqlText> row) -> Status {
    if (auto done = generated->decode(record, row[0]); !done) {
      return std::unexpected("column " + generated->name + ": " + done.error());
    }
    return {};
  });
  if (!ran) return std::unexpected(ran.error());
  return {};
}

// Every non-key column written to the row with the record's key; gives the
// number of rows changed.
std::expected<int64_t, std::string> UpdateAll(Orm::Conn& c, const RecordSchema& schema, const void* record) {
  std::string sets;
  std::vector<SqlValue> args;
  for (const auto& col : schema.columns) {
    if (col.primaryKey) continue;
    auto v = Encode(col, record);
    if (!v) return std::unexpected(v.error());
    sets += (sets.empty() ? "" : ", ") + Q(col.name) + " = ?";
    args.push_back(std::move(*v));
  }
  // A table made of key columns alone has nothing to set. The 0 tells Save that no row changed,
  // and it goes on to its insert.
  if (sets.empty()) return 0;
  auto where = KeyCondition(schema, record, args);
  if (!where) return std::unexpected(where.error());
  return c.Run("UPDATE " + Q(schema.table) + " SET " + sets + *where, args);
}

Status CreateList(Orm::Conn& c, const RecordRef& value, bool updateAll) {
  if (auto ok = CheckSchema(*value.schema); !ok) return ok;
  size_t n = value.Size();
  // Only a list can be empty here, and creating nothing is reported as an error, not as success.
  if (value.many && n == 0) return std::unexpected(std::string(kEmptyList));
  // The hooks of the whole list run before the first INSERT, so a refusal at the last record still
  // leaves the database untouched.
  for (size_t i = 0; i < n; ++i) {
    if (auto hooked = InsertHooks(*value.schema, value.At(i)); !hooked) return hooked;
  }
  // One INSERT is atomic by itself and needs no transaction around it.
  if (n == 1) return Insert(c, *value.schema, value.At(0), updateAll);
  return InTransaction(c, [&]() -> Status {
    for (size_t i = 0; i < n; ++i) {
      if (auto done = Insert(c, *value.schema, value.At(i), updateAll); !done) return done;
    }
    return {};
  });
}

}  // namespace

Status Create(Orm::Conn& c, const RecordRef& value, bool updateAll) {
  return CreateList(c, value, updateAll);
}

Status Save(Orm::Conn& c, const RecordRef& value) {
  // Lists skip the update attempt below and go straight to an upsert per record, so beforeCreate
  // runs for records that already exist too.
  if (value.many) return CreateList(c, value, true);
  const RecordSchema& schema = *value.schema;
  if (auto ok = CheckSchema(schema); !ok) return ok;
  void* record = value.one;
  if (auto saved = Hook(schema.beforeSave, record); !saved) return saved;
  // Without a key there is no row to update, so the record can only be new.
  if (KeyUnset(schema, record)) {
    if (auto created = Hook(schema.beforeCreate, record); !created) return created;
    return Insert(c, schema, record, false);
  }
  // Tries the update first and inserts when no row changed, both in one transaction. beforeCreate
  // thus runs only when the update found nothing, and before Insert encodes the record again.
  return InTransaction(c, [&]() -> Status {
    auto changed = UpdateAll(c, schema, record);
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0) return {};
    if (auto created = Hook(schema.beforeCreate, record); !created) return created;
    // The insert is an upsert because zero changed rows doesn't prove the row is absent. With key
    // columns only, UpdateAll reports 0 for an existing row, and the conflict clause then leaves
    // it alone.
    return Insert(c, schema, record, true);
  });
}

Status Updates(Orm::Conn& c, const RecordRef& value) {
  const RecordSchema& schema = *value.schema;
  if (auto ok = CheckSchema(schema); !ok) return ok;
  void* record = value.one;
  if (auto saved = Hook(schema.beforeSave, record); !saved) return saved;
  std::string sets;
  std::vector<SqlValue> args;
  for (const auto& col : schema.columns) {
    // Zero fields are treated as not given, so this call can't reset a column to zero; Save writes
    // them all. Changes made by beforeSave are included because it has already run.
    if (col.primaryKey || col.isZero(record)) continue;
    auto v = Encode(col, record);
    if (!v) return std::unexpected(v.error());
    sets += (sets.empty() ? "" : ", ") + Q(col.name) + " = ?";
    args.push_back(std::move(*v));
  }
  auto where = KeyCondition(schema, record, args);
  if (!where) return std::unexpected(where.error());
  // Tested after the key, so a record without a key is an error even when it has no field to
  // write.
  if (sets.empty()) return {};
  auto ran = c.Run("UPDATE " + Q(schema.table) + " SET " + sets + *where, args);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

Status Delete(Orm::Conn& c, const RecordRef& value) {
  const RecordSchema& schema = *value.schema;
  if (auto ok = CheckSchema(schema); !ok) return ok;
  size_t n = value.Size();
  if (n == 0) return std::unexpected(std::string(kMissingWhere));
  // Every record must name its row before any row goes.
  std::vector<Statement> statements;
  // Each statement keeps its own arguments. A single record without a key fails the call here,
  // while nothing has been run.
  for (size_t i = 0; i < n; ++i) {
    Statement st;
    auto where = KeyCondition(schema, value.At(i), st.args);
    if (!where) return std::unexpected(where.error());
    st.text = "DELETE FROM " + Q(schema.table) + *where;
    statements.push_back(std::move(st));
  }
  auto run = [&]() -> Status {
    for (const auto& st : statements) {
      if (auto ran = c.Run(st.text, st.args); !ran) return std::unexpected(ran.error());
    }
    return {};
  };
  return n == 1 ? run() : InTransaction(c, run);
}

Status HardDelete(Orm::Conn& c, std::string_view table) {
  // The name becomes part of the SQL text in the statements below, where it can't be bound, so it
  // is checked before use.
  if (auto ok = CheckIdentifier(table); !ok) return ok;
  if (c.Driver() == "sqlite") {
    if (auto ran = c.Run("DELETE FROM " + Q(table), {}); !ran) return std::unexpected(ran.error());
    // The sequence table exists only once some table uses AUTOINCREMENT;
    // without it there is no counter to restart.
    auto sequences = c.Query<int64_t>(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
    if (!sequences) return std::unexpected(sequences.error());
    if (sequences->empty() || sequences->front() == 0) return {};
    // Removes the table's AUTOINCREMENT counter, so that numbering starts over as RESTART IDENTITY
    // makes it do on postgres. Here the table name is a plain value and can be bound.
    if (auto ran = c.Exec("DELETE FROM sqlite_sequence WHERE name = ?", table); !ran) {
      return std::unexpected(ran.error());
    }
    return {};
  }
  if (c.Driver() == "postgres") {
    if (auto ran = c.Run("TRUNCATE TABLE " + Q(table) + " RESTART IDENTITY", {}); !ran) {
      return std::unexpected(ran.error());
    }
  }
  return {};
}

Status FindFirst(Orm::Conn& c, const RecordRef& dest, const Conditions& conditions) {
  const RecordSchema& schema = *dest.schema;
  if (auto ok = CheckSchema(schema); !ok) return ok;
  Statement st;
  auto where = ConditionText(conditions, st.args);
  if (!where) return std::unexpected(where.error());
  // Ordering by the primary key makes "first" repeatable. Without a key the database is free to
  // return whichever matching row it likes.
  std::string order;
  for (const ColumnDesc* key : schema.PrimaryKey())
    order += (order.empty() ? " ORDER BY " : ", ") + Q(key->name);
  st.text = "SELECT " + ColumnList(schema) + " FROM " + Q(schema.table) + *where + order + " LIMIT 1";
  // A query without rows still succeeds, so the callback records whether one arrived. This
  // separates kRecordNotFound from a failed query.
  bool found = false;
  auto ran = c.Run(st.text, st.args, schema.columns.size(), [&](std::span<const SqlText> row) {
    found = true;
    return DecodeRow(schema, dest.one, row);
  });
  if (!ran) return std::unexpected(ran.error());
  if (!found) return std::unexpected(std::string(kRecordNotFound));
  return {};
}

namespace {

// The count of all matching rows (a failure counts 0), then one page.
Count CountAndLoad(Orm::Conn& c, const RecordRef& dest, const RecordSchema& model, const std::string& where,
                   const std::vector<SqlValue>& args, int64_t limit, int64_t offset) {
  if (auto ok = CheckSchema(*dest.schema); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckSchema(model); !ok) return std::unexpected(ok.error());
  // The count ignores limit and offset. It and the page are separate statements with no
  // transaction opened here, so writes between them can make the two disagree.
  int64_t count = CountRows(c, model.table, where, args).value_or(0);
  Statement st;
  // Works on a copy because Paging appends its own values, while the count was bound with the
  // filter's alone.
  st.args = args;
  // The columns come from the destination's schema but the table from the model, so a destination
  // may pick just some of the model's columns.
  st.text = "SELECT " + ColumnList(*dest.schema) + " FROM " + Q(model.table) + where;
  st.text += Paging(c.Driver(), limit, offset, st.args);
  if (auto loaded = LoadList(c, dest, st); !loaded) return std::unexpected(loaded.error());
  return count;
}

}  // namespace

Count FindIn(Orm::Conn& c, const RecordRef& dest, const RecordSchema& model, std::string_view column,
             std::span<const SqlArg> values, int64_t limit, int64_t offset) {
  if (auto ok = CheckIdentifier(column); !ok) return std::unexpected(ok.error());
  auto bound = Values(values);
  if (!bound) return std::unexpected(bound.error());
  std::string marks;
  for (size_t i = 0; i < bound->size(); ++i) marks += i == 0 ? "?" : ", ?";
  // Three values give IN (?, ?, ?). An empty list becomes IN (NULL), which stays valid SQL and
  // matches no row, so the result is an empty list and a count of 0.
  std::string where = " WHERE " + Q(column) + " IN (" + (marks.empty() ? "NULL" : marks) + ")";
  return CountAndLoad(c, dest, model, where, *bound, limit, offset);
}

Count FindbyFilter(Orm::Conn& c, const RecordRef& dest, const RecordSchema& model, const Conditions& filter,
                   int64_t limit, int64_t offset) {
  std::vector<SqlValue> args;
  auto where = ConditionText(filter, args);
  if (!where) return std::unexpected(where.error());
  return CountAndLoad(c, dest, model, *where, args, limit, offset);
}

Count FindRaw(Orm::Conn& c, const RecordRef& dest, const RecordSchema& model, std::string_view orderField,
              std::string_view orderDirection, int64_t limit, int64_t offset, std::string_view condition,
              std::span<const SqlArg> args) {
  if (auto ok = CheckSchema(*dest.schema); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckSchema(model); !ok) return std::unexpected(ok.error());
  Statement st;
  std::string where;
  // The condition enters the SQL as written, with its ? marks filled from args in order. Without a
  // condition args are ignored, since no placeholder would be there to take them.
  if (!condition.empty()) {
    auto bound = Values(args);
    if (!bound) return std::unexpected(bound.error());
    st.args = std::move(*bound);
    where = " WHERE (" + std::string(condition) + ")";
  }
  std::string order;
  // Sorting needs both the field and the direction; if either is empty the rows come unordered.
  if (!orderField.empty() && !orderDirection.empty()) {
    if (auto ok = CheckIdentifier(orderField); !ok) return std::unexpected(ok.error());
    std::string direction(orderDirection);
    std::transform(direction.begin(), direction.end(), direction.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // A direction can't be a bound value, so it must equal one of two words after upper-casing:
    // "desc" passes as DESC.
    if (direction != "ASC" && direction != "DESC") return std::unexpected("invalid order direction");
    order = " ORDER BY " + Q(orderField) + " " + direction;
  }
  // Unlike in CountAndLoad, a failed count ends the call here.
  auto count = CountRows(c, model.table, where, st.args);
  if (!count) return std::unexpected(count.error());
  st.text = "SELECT " + ColumnList(*dest.schema) + " FROM " + Q(model.table) + where + order;
  // A limit of 0 or less loads every matching row and ignores the offset, so the zero-row case of
  // Paging doesn't arise from this call.
  if (limit > 0) st.text += Paging(c.Driver(), limit, offset, st.args);
  if (auto loaded = LoadList(c, dest, st); !loaded) return std::unexpected(loaded.error());
  return *count;
}

Status FirstOrCreate(Orm::Conn& c, const RecordRef& value) {
  const RecordSchema& schema = *value.schema;
  if (auto ok = CheckSchema(schema); !ok) return ok;
  void* record = value.one;
  if (!schema.PrimaryKey().empty() && !KeyUnset(schema, record)) {
    Statement st;
    auto where = KeyCondition(schema, record, st.args);
    if (!where) return std::unexpected(where.error());
    st.text = "SELECT " + ColumnList(schema) + " FROM " + Q(schema.table) + *where + " LIMIT 1";
    bool found = false;
    auto ran = c.Run(st.text, st.args, schema.columns.size(), [&](std::span<const SqlText> row) {
      found = true;
      return DecodeRow(schema, record, row);
    });
    if (!ran) return std::unexpected(ran.error());
    // The stored row has now replaced the record's fields, and no hook has run.
    if (found) return {};
  }
  // Reached when the key is unset or names no row. A nonzero key is inserted as given, without
  // overwriting on conflict.
  if (auto hooked = InsertHooks(schema, record); !hooked) return hooked;
  return Insert(c, schema, record, false);
}

}  // namespace hub::database::dbclient::ops
