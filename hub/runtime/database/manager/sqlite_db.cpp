/*
 * Opens SQLite databases for the manager, enters them in the registry of the base class and
 * restores them from a folder of files. Create registers each database with its path, and
 * RestoreDB later looks that path up by name, so only databases created in this process can be
 * restored. The page-level work is left to the functions of sqlite_file.
 */
#include "hub/runtime/database/manager/sqlite_db.hpp"

#include <filesystem>
#include <vector>

#include "hub/runtime/database/manager/sqlite_file.hpp"
#include "hub/runtime/database/stdlog.hpp"

namespace hub::database::manager {

SQLiteDb::SQLiteDb(std::string dir, std::shared_ptr<scheduler::Scheduler> sr)
    : BaseDatabase(std::move(dir), std::move(sr)) {}

std::expected<void, std::string> SQLiteDb::BackupDB(const std::string&, const std::string&) { return {}; }

std::expected<void, std::string> SQLiteDb::Create(const std::string& path, const std::string& kind) {
  // Must come before the open: SQLite would create a missing file with wider permissions and give
  // them to its journals too.
  if (auto kept = ProtectSQLiteFiles(path); !kept) {
    return std::unexpected("open sqlite database failed, err: " + kept.error());
  }
  auto orm = Orm::Open("sqlite", path);
  if (!orm) return std::unexpected("open sqlite database failed, err: " + orm.error());
  if (auto fk = (*orm)->Exec("PRAGMA foreign_keys=ON"); !fk) {
    StdLog("sqlite enable FK constraint failed, err: " + fk.error());
  }
  if (auto wal = (*orm)->Exec("PRAGMA journal_mode=WAL"); !wal) {
    StdLog("sqlite use WAL for journal mode failed, err: " + wal.error());
  }
  std::string name = std::filesystem::path(path).filename().string();
  // Only the last extension goes: "notes.db" registers as "notes", "a.b.db" as "a.b".
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  RegisterDB(name, InfoDatabase{.Type = kind, .PathName = path, .Orm = std::move(*orm)});
  return {};
}

std::expected<void, std::string> SQLiteDb::RestoreDB(const std::string& dir,
                                                     const std::map<std::string, InfoDatabase>& databases) {
  struct Target {
    std::string live;
    std::string source;
  };
  std::vector<Target> targets;
  for (const auto& [name, info] : databases) {
    if (info.PathName.empty()) continue;
    auto registered = GetDBInfo(name);
    // A name that is not registered is skipped without an error, as is an entry without a path.
    if (!registered) continue;
    // The file comes from the registry; the descriptor's path is not used.
    const std::string& live = registered->PathName;
    // With `dir` /tmp/r, a live file .../runtime/notes.db is restored from /tmp/r/notes.db.
    targets.push_back({live, (std::filesystem::path(dir) / std::filesystem::path(live).filename()).string()});
  }
  auto failed = [](const std::string& live, const std::string& why) {
    return std::unexpected("failed to restore sqlite database " + live + ": " + why);
  };
  // Every file must be an intact database before the first one is replaced.
  for (const auto& t : targets) {
    if (auto ok = CheckSQLiteReplacement(t.source, t.live); !ok) return failed(t.live, ok.error());
  }
  for (const auto& t : targets) {
    // Each copy is a transaction of its own. A failure stops the loop, and the databases copied
    // before it keep their restored content.
    if (auto copied = CopySQLiteInto(t.source, t.live); !copied) return failed(t.live, copied.error());
  }
  return {};
}

std::expected<void, std::string> SQLiteDb::Setup() { return {}; }

// Stops the scheduler only; Service::Stop has the databases closed before it calls this.
std::expected<void, std::string> SQLiteDb::Teardown() { return sr_->Stop(); }

std::expected<std::string, std::string> SQLiteDb::ConnectionURL(const std::string&) const {
  return std::unexpected("sqlite databases have no connection URL");
}

}  // namespace hub::database::manager
