#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/database/orm.hpp"
#include "hub/runtime/database/record.hpp"
#include "hub/runtime/database/value.hpp"

namespace hub::database::scheduler {
class Scheduler;
}

namespace hub::database {

// Which kind of handle created a database.
inline constexpr std::string_view kModuleDB = "module";
inline constexpr std::string_view kServiceDB = "service";

inline constexpr std::string_view kClientNotInit = "db client not init";
inline constexpr std::string_view kRecordNotFound = "record not found";

// Size-based rotation of a SQLite database.
struct DBRotateConfig {
  int64_t DesiredDiskCacheSizeMB = 0;  // the file's limit, in units of 1,000,000 bytes
  int64_t AlertThreshold = 0;          // percent of the limit below which a check does nothing
};

// Deletes old rows; called with the limit and the file's size, in bytes.
// Its result is not looked at.
using RotateHandler = std::function<std::expected<void, std::string>(int64_t limit, int64_t size)>;

// The manager's registry entry of one database.
struct InfoDatabase {
  std::string Type;      // "module" or "service"
  std::string PathName;  // SQLite: the file; PostgreSQL: the server's data directory
  int64_t LastMigratedVersion = 0;
  bool LastMigratedApplied = false;
  std::optional<TimePoint> LastMigratedAt;  // none until the migrations have run once
  OrmPtr Orm;                               // never serialised
};

// JSON keys type, dbPathName, lastMigratedVersion, lastMigratedApplied,
// lastMigratedAt (RFC 3339 text or null).
void to_json(nlohmann::json& j, const InfoDatabase& info);
void from_json(const nlohmann::json& j, InfoDatabase& info);

// Conditions of the finds: column name to value, all of which must hold
// (a NULL value matches NULL).
using Conditions = std::map<std::string, SqlArg, std::less<>>;

// What a transaction's callback works through.
class DBTransaction {
 public:
  virtual ~DBTransaction() = default;

  // Inserts the record or records within the transaction.
  template <Storable V>
  std::expected<void, std::string> Create(V& value) {
    return WithRecords(value, [&](const RecordRef& r) { return CreateRef(r); });
  }
  // Loads the row with the record's primary key into the record, or inserts
  // the record when there is no such row (or the key is not set).
  template <Record T>
  std::expected<void, std::string> FirstOrCreate(T& value) {
    return WithRecords(value, [&](const RecordRef& r) { return FirstOrCreateRef(r); });
  }

  virtual std::expected<void, std::string> CreateRef(const RecordRef& value) = 0;
  virtual std::expected<void, std::string> FirstOrCreateRef(const RecordRef& value) = 0;
};

using TransactionFunc = std::function<std::expected<void, std::string>(DBTransaction&)>;

// The record operations over one connection. Errors of the engine pass
// through unchanged. Paging: a limit of 0 gives an empty page, a negative
// limit no limit; an offset of 0 or less starts at the first row.
class DBClient {
 public:
  virtual ~DBClient() = default;

  // Inserts the record or records; generated keys are written back.
  template <Storable V>
  std::expected<void, std::string> Create(V& value) {
    return WithRecords(value, [&](const RecordRef& r) { return CreateRef(r, false); });
  }
  // Inserts; where a record's primary key exists already, every other
  // column of that row is overwritten instead.
  template <Storable V>
  std::expected<void, std::string> CreateUpdateAll(V& value) {
    return WithRecords(value, [&](const RecordRef& r) { return CreateRef(r, true); });
  }
  // The connection, for every query the operations here do not cover.
  virtual OrmPtr DBOrm() const = 0;
  // Deletes the rows with the primary keys of the record or records.
  template <Storable V>
  std::expected<void, std::string> Delete(V& value) {
    return WithRecords(value, [&](const RecordRef& r) { return DeleteRef(r); });
  }
  // The first row in primary-key order matching every condition, or
  // "record not found".
  template <Record T>
  std::expected<void, std::string> FindFirst(T& dest, const Conditions& conditions = {}) {
    return WithRecords(dest, [&](const RecordRef& r) { return FindFirstRef(r, conditions); });
  }
  // Counts the rows of the model's table whose column holds one of the
  // values, then loads one page of them. The count does not depend on paging.
  template <Record D, Record M, typename Values>
  std::expected<int64_t, std::string> FindIn(std::vector<D>& dest, const M& model, std::string_view column,
                                             const Values& values, int64_t limit, int64_t offset) {
    (void)model;
    std::vector<SqlArg> args;
    for (const auto& v : values) args.emplace_back(v);
    return WithRecords(
        dest, [&](const RecordRef& r) { return FindInRef(r, SchemaOf<M>(), column, args, limit, offset); });
  }
  // Counts the rows matching the condition (a text with `?` placeholders
  // and one value for each; empty for all rows), orders them by the field
  // and direction ("ASC" or "DESC") when both are given, and loads them,
  // paged only when the limit is greater than 0.
  template <Record D, Record M, typename... A>
  std::expected<int64_t, std::string> FindRaw(std::vector<D>& dest, const M& model,
                                              std::string_view orderField, std::string_view orderDirection,
                                              int64_t limit, int64_t offset, std::string_view condition = {},
                                              const A&... args) {
    (void)model;
    std::vector<SqlArg> bound{SqlArg(args)...};
    return WithRecords(dest, [&](const RecordRef& r) {
      return FindRawRef(r, SchemaOf<M>(), orderField, orderDirection, limit, offset, condition, bound);
    });
  }
  // As FindIn, with one condition column = value per filter entry.
  template <Record D, Record M>
  std::expected<int64_t, std::string> FindbyFilter(std::vector<D>& dest, const M& model,
                                                   const Conditions& filter, int64_t limit, int64_t offset) {
    (void)model;
    return WithRecords(
        dest, [&](const RecordRef& r) { return FindbyFilterRef(r, SchemaOf<M>(), filter, limit, offset); });
  }
  // Empties the table and restarts its identifier counter.
  virtual std::expected<void, std::string> HardDelete(std::string_view table) = 0;
  // A record whose primary key is unset is inserted; otherwise every column
  // is written to the row with that key, which is inserted when missing.
  // A list is inserted with every column overwritten on conflict.
  template <Storable V>
  std::expected<void, std::string> Save(V& value) {
    return WithRecords(value, [&](const RecordRef& r) { return SaveRef(r); });
  }
  // Runs `fn` in a transaction on the connection: committed when it
  // succeeds, rolled back when it fails. The callback must work only through
  // its DBTransaction: the connection is held until the transaction ends.
  virtual std::expected<void, std::string> Transaction(const TransactionFunc& fn) = 0;
  // Writes the record's fields that are not at their zero value to the row
  // with the record's primary key.
  template <Record T>
  std::expected<void, std::string> Updates(T& value) {
    return WithRecords(value, [&](const RecordRef& r) { return UpdatesRef(r); });
  }

  // The operations on records seen without their types, behind the templates.
  virtual std::expected<void, std::string> CreateRef(const RecordRef& value, bool updateAll) = 0;
  virtual std::expected<void, std::string> DeleteRef(const RecordRef& value) = 0;
  virtual std::expected<void, std::string> FindFirstRef(const RecordRef& dest,
                                                        const Conditions& conditions) = 0;
  virtual std::expected<int64_t, std::string> FindInRef(const RecordRef& dest, const RecordSchema& model,
                                                        std::string_view column,
                                                        std::span<const SqlArg> values, int64_t limit,
                                                        int64_t offset) = 0;
  virtual std::expected<int64_t, std::string> FindRawRef(const RecordRef& dest, const RecordSchema& model,
                                                         std::string_view orderField,
                                                         std::string_view orderDirection, int64_t limit,
                                                         int64_t offset, std::string_view condition,
                                                         std::span<const SqlArg> args) = 0;
  virtual std::expected<int64_t, std::string> FindbyFilterRef(const RecordRef& dest,
                                                              const RecordSchema& model,
                                                              const Conditions& filter, int64_t limit,
                                                              int64_t offset) = 0;
  virtual std::expected<void, std::string> SaveRef(const RecordRef& value) = 0;
  virtual std::expected<void, std::string> UpdatesRef(const RecordRef& value) = 0;
};

// A service's database handle: it creates (or opens) the service's own
// database or its module's, applies the shipped migrations, and then offers
// the record operations on it.
class ServiceDB : public DBClient {
 public:
  virtual std::expected<void, std::string> CreateModuleDB() = 0;
  virtual std::expected<void, std::string> CreateServiceDB() = 0;
  virtual std::expected<void, std::string> DisableDBRotate() = 0;
  virtual std::expected<void, std::string> EnableDBRotate(const DBRotateConfig& config,
                                                          RotateHandler handler) = 0;
  virtual std::string GetDBType() const = 0;
};

// The one owner of the database engine of the process.
class DbManager {
 public:
  virtual ~DbManager() = default;

  // target: the SQLite file or the PostgreSQL connection URL.
  virtual std::expected<void, std::string> ApplyMigrations(const std::string& name, const std::string& target,
                                                           const std::string& migrationDir) = 0;
  virtual std::expected<void, std::string> BackupDB(const std::string& name, const std::string& dir) = 0;
  virtual std::expected<void, std::string> CloseAllServiceDBs() = 0;
  // target: the SQLite file or the PostgreSQL database name; kind: "module" or "service".
  virtual std::expected<void, std::string> Create(const std::string& target, const std::string& kind) = 0;
  virtual std::string Dir() const = 0;
  virtual std::string Driver() const = 0;
  virtual std::map<std::string, InfoDatabase> GetAllDBsInfo() const = 0;
  virtual std::expected<InfoDatabase, std::string> GetDBInfo(const std::string& name) const = 0;
  virtual void RegisterDB(const std::string& name, InfoDatabase info) = 0;
  virtual std::expected<void, std::string> RestoreDB(
      const std::string& dir, const std::map<std::string, InfoDatabase>& databases) = 0;
  virtual scheduler::Scheduler& RotateScheduler() = 0;
  virtual std::expected<void, std::string> Setup() = 0;
  virtual std::expected<void, std::string> Teardown() = 0;
  // The connection URL of a registered name's database (the PostgreSQL
  // engine: role, password, local server and port); the SQLite engine has none.
  virtual std::expected<std::string, std::string> ConnectionURL(const std::string& name) const = 0;
};

}  // namespace hub::database
