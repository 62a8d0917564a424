/*
 * Brings a database up to the newest schema version found in a directory. ListMigrations turns
 * file names into an ordered list, RunMigrations compares it with the version table and runs what
 * is missing, and NewestVersion reads back the highest row. The listing is finished before the
 * database is touched, so a bad file name stops the run with nothing applied.
 */
#include "hub/runtime/database/manager/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace hub::database::manager {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".up.sql";

// The version of a migration file name, or none when the name is not one.
std::optional<std::expected<int64_t, std::string>> VersionOf(const std::string& name) {
  // Requires something before the suffix, so a file named just ".up.sql" is ignored.
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // "0002_b.up.sql" has 4 digits and then "_", so it goes on; "1.up.sql" has "." after its digit
  // and is ignored.
  if (digits == 0 || digits >= name.size() || name[digits] != '_') return std::nullopt;
  int64_t version = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + digits, version);
  // From here the name counts as a migration, so a bad number is an error and is not skipped: 0 is
  // below 1, and a number beyond int64_t makes from_chars report an error.
  if (ec != std::errc() || version < 1) {
    return std::expected<int64_t, std::string>(std::unexpected("invalid migration version in " + name));
  }
  return std::expected<int64_t, std::string>(version);
}

std::expected<std::string, std::string> ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.filename().string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + file.filename().string());
  return out.str();
}

}  // namespace

std::expected<std::vector<MigrationFile>, std::string> ListMigrations(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
  // Directory order is unspecified. Keying by number sorts 2 before 10 and exposes "1_a" and
  // "001_b" as the same version.
  std::map<int64_t, MigrationFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
    if (it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    auto version = VersionOf(name);
    if (!version) continue;
    if (!*version) return std::unexpected(version->error());
    // emplace keeps the entry already there, so on a clash `at` names the file met first.
    auto [at, added] = files.emplace(**version, MigrationFile{**version, it->path()});
    if (!added) {
      return std::unexpected(fmt::format("duplicate migration version {}: {} and {}", **version,
                                         at->second.path.filename().string(), name));
    }
  }
  // A failed increment turns `it` into the end iterator and so ends the loop; without this check a
  // partial listing would pass as complete.
  if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
  std::vector<MigrationFile> out;
  for (auto& [version, file] : files) out.push_back(std::move(file));
  return out;
}

std::expected<int, std::string> RunMigrations(Orm& orm, const fs::path& dir) {
  auto files = ListMigrations(dir);
  if (!files) return std::unexpected(files.error());
  // One connection serves the whole run, because Begin, the script, the version row and Commit
  // must share a session.
  auto conn = orm.Acquire();
  if (!conn) return std::unexpected(conn.error());
  auto made =
      conn->Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (version BIGINT NOT NULL PRIMARY KEY, "
                             "applied BOOLEAN NOT NULL, applied_at TEXT NOT NULL)",
                             kVersionTable));
  if (!made) return std::unexpected(made.error());
  // A row with applied false is left out, so its version runs again and the upsert below
  // overwrites that row.
  auto done = conn->Query<int64_t>(fmt::format("SELECT version FROM {} WHERE applied", kVersionTable));
  if (!done) return std::unexpected(done.error());
  std::set<int64_t> applied(done->begin(), done->end());

  int count = 0;
  for (const auto& file : *files) {
    if (applied.contains(file.version)) continue;
    auto fail = [&](const std::string& why) {
      return std::unexpected(file.path.filename().string() + ": " + why);
    };
    // Read before Begin, so an unreadable file needs no rollback. ReadAll's error already names
    // the file, hence no fail().
    auto script = ReadAll(file.path);
    if (!script) return std::unexpected(script.error());
    if (auto begun = conn->Begin(); !begun) return fail(begun.error());
    if (auto ran = conn->ExecScript(*script); !ran) {
      (void)conn->Rollback();
      return fail(ran.error());
    }
    // Written inside the script's transaction, so the schema change and its record are committed
    // or rolled back together.
    auto recorded = conn->Exec(fmt::format("INSERT INTO {} (version, applied, applied_at) VALUES (?, ?, ?) "
                                           "ON CONFLICT (version) DO UPDATE SET applied = excluded.applied, "
                                           "applied_at = excluded.applied_at",
                                           kVersionTable),
                               file.version, true, std::chrono::system_clock::now());
    if (!recorded) {
      (void)conn->Rollback();
      return fail(recorded.error());
    }
    if (auto committed = conn->Commit(); !committed) return fail(committed.error());
    ++count;
  }
  return count;
}

// Takes the highest version whether or not its applied flag is set, and passes the flag on to the
// caller.
std::expected<std::optional<VersionRow>, std::string> NewestVersion(Orm& orm) {
  auto rows = orm.Query<int64_t, bool, TimePoint>(fmt::format(
      "SELECT version, applied, applied_at FROM {} ORDER BY version DESC LIMIT 1", kVersionTable));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  auto& [version, applied, at] = rows->front();
  return VersionRow{version, applied, at};
}

}  // namespace hub::database::manager
