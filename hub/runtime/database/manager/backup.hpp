#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "hub/runtime/database/database.hpp"
#include "hub/runtime/database/manager/backup_archive.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::database::manager {

// The work folders of backups and restores, under the runtime module's tmp
// directory: database/backup/postgres (dumps), database/backup/sqlite
// (consistent copies of the SQLite files), database/restore (an unpacked
// upload). Backups and restores that run at once must not share them.
struct BackupFolders {
  explicit BackupFolders(const std::filesystem::path& runtimeTmp);
  std::filesystem::path backup;
  std::filesystem::path postgres;
  std::filesystem::path sqlite;
  std::filesystem::path restore;
};

// Writes the archive of every registered database to the open file `out`:
// SQLite files (each a consistent copy), or PostgreSQL dumps, then info.json
// listing the databases the archive holds. A database whose dump failed is
// logged as a warning and left out of both.
std::expected<void, std::string> WriteBackup(DbManager& mgr, const BackupFolders& folders, int out,
                                             logging::Logger& logger);

// Unpacks an uploaded archive into the restore folder and restores the
// databases it describes. Nothing of a live database changes before every
// check (entries, info.json, driver, files, each database file or dump) passed.
std::expected<void, RestoreFailure> RestoreBackup(DbManager& mgr, std::string_view upload,
                                                  const BackupFolders& folders,
                                                  const ArchiveLimits& limits = {});

}  // namespace hub::database::manager
