#include "hub/runtime/database/manager/sqlite_db.hpp"

#include <filesystem>

#include "hub/runtime/database/stdlog.hpp"

namespace hub::database::manager {

SQLiteDb::SQLiteDb(std::string dir, std::shared_ptr<scheduler::Scheduler> sr)
    : BaseDatabase(std::move(dir), std::move(sr)) {}

std::expected<void, std::string> SQLiteDb::BackupDB(const std::string&, const std::string&) { return {}; }

std::expected<void, std::string> SQLiteDb::Create(const std::string& path, const std::string& kind) {
  auto orm = Orm::Open("sqlite", path);
  if (!orm) return std::unexpected("open sqlite database failed, err: " + orm.error());
  if (auto fk = (*orm)->Exec("PRAGMA foreign_keys=ON"); !fk) {
    StdLog("sqlite enable FK constraint failed, err: " + fk.error());
  }
  if (auto wal = (*orm)->Exec("PRAGMA journal_mode=WAL"); !wal) {
    StdLog("sqlite use WAL for journal mode failed, err: " + wal.error());
  }
  std::string name = std::filesystem::path(path).filename().string();
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  RegisterDB(name, InfoDatabase{.Type = kind, .PathName = path, .Orm = std::move(*orm)});
  return {};
}

std::expected<void, std::string> SQLiteDb::RestoreDB(const std::string&,
                                                     const std::map<std::string, InfoDatabase>&) {
  return std::unexpected("database restore is not available");
}

std::expected<void, std::string> SQLiteDb::Setup() { return {}; }

std::expected<void, std::string> SQLiteDb::Teardown() { return sr_->Stop(); }

std::expected<std::string, std::string> SQLiteDb::ConnectionURL(const std::string&) const {
  return std::unexpected("sqlite databases have no connection URL");
}

}  // namespace hub::database::manager
