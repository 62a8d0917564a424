/*
 * Keeps the registry of open databases under one mutex and brings single databases up to date with
 * their migrations. Lookups hand out copies, so a caller can use an entry without holding the
 * lock, but has to register it again to publish a change, as ApplyMigrations does with the version
 * it reads back.
 */
#include "hub/runtime/database/manager/base_database.hpp"

#include <filesystem>

#include "hub/runtime/database/manager/migrate.hpp"
#include "hub/runtime/database/stdlog.hpp"

namespace hub::database::manager {

BaseDatabase::BaseDatabase(std::string dir, std::shared_ptr<scheduler::Scheduler> sr)
    : sr_(std::move(sr)), dir_(std::move(dir)) {}

std::expected<void, std::string> BaseDatabase::ApplyMigrations(const std::string& name,
                                                               const std::string& target,
                                                               const std::string& migrationDir) {
  std::error_code ec;
  // With the error code passed in, exists does not throw; a path that cannot be examined counts as
  // not found.
  if (!std::filesystem::exists(migrationDir, ec)) {
    return std::unexpected("migrations directory not found: " + migrationDir);
  }
  // The runner works on a connection of its own, closed on every way out.
  auto runner = Orm::Open(Driver(), target);
  if (!runner) return std::unexpected("could not open database: " + runner.error());
  auto applied = RunMigrations(**runner, migrationDir);
  (void)(*runner)->Close();
  if (!applied) return std::unexpected("migration failed, err: " + applied.error());
  if (*applied > 0) {
    StdLog("migrations " + name + ": applied successfully.");
  } else if (Driver() == "postgres") {
    StdLog("migrations " + name + ": no new migrations to apply.");
  } else {
    StdLog("no new migrations to apply.");
  }

  auto info = GetDBInfo(name);
  // A database that is not registered has still been migrated; there is just no entry to record
  // the version in, which is no error.
  if (!info || !info->Orm) return {};
  // Cleared first, so that a failed or empty version query leaves "nothing applied" and not the
  // values of an earlier run.
  info->LastMigratedVersion = 0;
  info->LastMigratedApplied = false;
  info->LastMigratedAt.reset();
  // The first test is for a query that failed, the second for one that found no version.
  if (auto newest = NewestVersion(*info->Orm); newest && *newest) {
    info->LastMigratedVersion = (*newest)->version;
    info->LastMigratedApplied = (*newest)->applied;
    info->LastMigratedAt = (*newest)->appliedAt;
  }
  RegisterDB(name, std::move(*info));
  return {};
}

std::expected<void, std::string> BaseDatabase::CloseAllServiceDBs() {
  std::map<std::string, InfoDatabase> dbs;
  {
    std::lock_guard lock(lock_);
    // The swap empties the registry in one step, so a lookup made while connections are closing
    // finds nothing.
    dbs.swap(serviceDBs_);
  }
  logging::LoggerPtr logger;
  for (auto& [name, info] : dbs) {
    if (!info.Orm) continue;
    if (auto closed = info.Orm->Close(); !closed) {
      // Made at the first failure and then reused.
      if (!logger) logger = logging::NewWithField("service", "database");
      logger->Warnf("failed to close DB, db: {}, err: {}", name, closed.error());
    }
  }
  return {};
}

std::map<std::string, InfoDatabase> BaseDatabase::GetAllDBsInfo() const {
  std::lock_guard lock(lock_);
  return serviceDBs_;
}

std::expected<InfoDatabase, std::string> BaseDatabase::GetDBInfo(const std::string& name) const {
  std::lock_guard lock(lock_);
  auto it = serviceDBs_.find(name);
  if (it == serviceDBs_.end()) return std::unexpected("db not found");
  return it->second;
}

void BaseDatabase::RegisterDB(const std::string& name, InfoDatabase info) {
  std::lock_guard lock(lock_);
  // An entry already registered under this name is replaced.
  serviceDBs_[name] = std::move(info);
}

}  // namespace hub::database::manager
