#pragma once

#include "hub/runtime/database/manager/base_database.hpp"

namespace hub::database::manager {

// The SQLite engine: one file per database under <dir>/<module name>.
class SQLiteDb final : public BaseDatabase {
 public:
  SQLiteDb(std::string dir, std::shared_ptr<scheduler::Scheduler> sr);

  // The archive route adds SQLite files itself; nothing to dump.
  std::expected<void, std::string> BackupDB(const std::string& name, const std::string& dir) override;
  // Opens (or creates) the file, enforces foreign keys, uses WAL, and
  // registers it under the file's base name without its extension.
  std::expected<void, std::string> Create(const std::string& path, const std::string& kind) override;
  std::string Driver() const override { return "sqlite"; }
  // Replaces each registered database named in `databases` by the file of
  // the same base name in `dir`, through SQLite itself: open connections
  // keep working and see the restored content. Every file is checked before
  // the first database changes.
  std::expected<void, std::string> RestoreDB(const std::string& dir,
                                             const std::map<std::string, InfoDatabase>& databases) override;
  std::expected<void, std::string> Setup() override;
  std::expected<void, std::string> Teardown() override;
  std::expected<std::string, std::string> ConnectionURL(const std::string& name) const override;
};

}  // namespace hub::database::manager
