#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/database/orm.hpp"

namespace hub::database::manager {

// The migration runner. A database's migration directory holds one "up" file
// per schema version, named <version>_<title>.up.sql (0001_init.up.sql,
// 0002_add_jobs.up.sql): the version is the decimal number before the first
// "_" (1 or more; leading zeros do not count), the title is free. Other files
// (.down.sql, notes) are ignored. A file may hold several statements but no
// transaction control of its own: each pending file runs in one transaction
// together with its row in the version table, in ascending version order, so
// a failing file leaves nothing of itself and the versions before it applied.
//
// Version table schema_versions: one row per applied version,
//   version BIGINT PRIMARY KEY, applied BOOLEAN, applied_at TEXT
// (applied_at as FormatTime writes it, UTC). A version is pending while it
// has no row with applied true.
inline constexpr std::string_view kVersionTable = "schema_versions";

struct MigrationFile {
  int64_t version = 0;
  std::filesystem::path path;
};

// The migration files of a directory in ascending version order.
std::expected<std::vector<MigrationFile>, std::string> ListMigrations(const std::filesystem::path& dir);

// Applies every pending migration; gives how many it applied (0: no newer version).
std::expected<int, std::string> RunMigrations(Orm& orm, const std::filesystem::path& dir);

struct VersionRow {
  int64_t version = 0;
  bool applied = false;
  TimePoint appliedAt{};
};

// The row of the highest version, none when the table is empty; fails when
// there is no version table.
std::expected<std::optional<VersionRow>, std::string> NewestVersion(Orm& orm);

}  // namespace hub::database::manager
