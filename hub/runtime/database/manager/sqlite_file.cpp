/*
 * Copies and checks whole SQLite databases through the engine, and keeps their files private to
 * the owner. Snapshots and restores share one path: Open gives two connections, and Copy moves the
 * pages between them with the online backup. A restore is meant to run in two passes,
 * CheckSQLiteReplacement for every file and then CopySQLiteInto, so that a bad file is found
 * before a live database changes.
 */
#include "hub/runtime/database/manager/sqlite_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace hub::database::manager {

namespace {

using namespace std::chrono_literals;

// How long SQLite itself waits for a lock within one call before it reports SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// How long a copy keeps trying while other connections hold the database.
constexpr auto kCopyDeadline = 60s;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// Opens `file` for reading and writing with the busy timeout set. Without `create` a missing file
// is an error, not a new empty database.
std::expected<Db, std::string> Open(const std::string& file, bool create) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Owned before `rc` is checked, because SQLite usually hands out a handle even when the open
  // fails, and it must be closed. The handle is null only when SQLite had no memory for it; the
  // message then comes from the code alone.
  Db db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected("open " + file + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

// The first column of the first row of a statement, as text.
std::expected<std::string, std::string> QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::unexpected(sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  int rc = sqlite3_step(raw);
  // No row and a NULL value both give an empty string, not an error.
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return std::unexpected(sqlite3_errmsg(db));
  const unsigned char* text = sqlite3_column_text(raw, 0);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::expected<int, std::string> PageSize(sqlite3* db) {
  auto size = QueryText(db, "PRAGMA page_size");
  if (!size) return std::unexpected(size.error());
  try {
    // Empty or non-numeric text makes stoi throw, which becomes an ordinary error here.
    return std::stoi(*size);
  } catch (const std::exception&) {
    return std::unexpected("unreadable page size");
  }
}

// Replaces the content of `to` by that of `from`, trying again while either database is locked.
std::expected<void, std::string> Copy(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  // The backup API keeps its errors in the destination connection, so the message is read from
  // `to`.
  if (backup == nullptr) return std::unexpected(sqlite3_errmsg(to));
  const auto deadline = std::chrono::steady_clock::now() + kCopyDeadline;
  int rc = SQLITE_OK;
  while (true) {
    // -1 copies all remaining pages in one step, so no other write can fall between two parts of
    // the copy.
    rc = sqlite3_backup_step(backup, -1);
    // Only these two codes are worth another try. The deadline is checked after a step, and a step
    // may itself wait for the busy timeout, so the total can run somewhat past 60 seconds.
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    break;
  }
  // Called on every outcome: it frees the backup and rolls back an unfinished copy. The step's
  // code is looked at first, since it names the original cause.
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite3_errstr(rc));
  if (finished != SQLITE_OK) return std::unexpected(sqlite3_errmsg(to));
  return {};
}

}  // namespace

std::expected<void, std::string> ProtectSQLiteFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    const bool main = *suffix == '\0';
    // O_NOFOLLOW keeps the chmod from reaching the target of a symbolic link. Only the main file
    // is created; a journal must not appear before SQLite makes it.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (main ? O_CREAT : 0);
    int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0) {
      // A database file that cannot be opened fails SQLite's own open with
      // SQLite's message; a journal that is not there is made by SQLite later.
      if (main) return {};
      if (errno == ENOENT) continue;
      return std::unexpected("open " + file + ": " + std::strerror(errno));
    }
    // The mode given to open counts only for a new file, so an existing one is changed here,
    // through the descriptor and not by its name.
    int changed = ::fchmod(fd, 0600);
    // Saved at once, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    if (changed != 0) return std::unexpected("chmod " + file + ": " + std::strerror(error));
  }
  return {};
}

std::expected<void, std::string> SnapshotSQLite(const std::string& live, const std::string& dest) {
  auto from = Open(live, false);
  if (!from) return std::unexpected(from.error());
  // An old file at `dest` is removed so that the copy starts from an empty one; a missing file is
  // fine.
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("remove " + dest + ": " + std::strerror(errno));
  }
  // The copy holds what the live database holds: the owner's alone from the start.
  if (auto kept = ProtectSQLiteFiles(dest); !kept) return kept;
  // The file already exists with zero bytes, which SQLite takes as an empty database.
  auto to = Open(dest, true);
  if (!to) return std::unexpected(to.error());
  if (auto copied = Copy(from->get(), to->get()); !copied) {
    return std::unexpected("copy " + live + ": " + copied.error());
  }
  return {};
}

std::expected<int, std::string> CheckSQLiteFile(const std::string& file) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused as not regular, even when it points
  // to a good database.
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected("stat " + file + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file + " is not a regular file");
  auto db = Open(file, false);
  if (!db) return std::unexpected(db.error());
  // The file comes from outside: nothing in it may run or write past what
  // the engine checks.
  sqlite3_db_config(db->get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db->get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // quick_check gives a single row "ok" for an intact file and otherwise describes problems, of
  // which the first is reported, cut to 200 bytes. It skips the comparison of indexes with their
  // tables, which makes it faster than integrity_check.
  auto check = QueryText(db->get(), "PRAGMA quick_check");
  if (!check) return std::unexpected(file + ": " + check.error());
  if (*check != "ok") return std::unexpected(file + ": damaged database: " + check->substr(0, 200));
  auto size = PageSize(db->get());
  if (!size) return std::unexpected(file + ": " + size.error());
  return *size;
}

namespace {

// A database in WAL mode cannot change its page size by a copy.
std::expected<void, std::string> SamePageSize(sqlite3* from, sqlite3* to) {
  auto mode = QueryText(to, "PRAGMA journal_mode");
  if (!mode) return std::unexpected(mode.error());
  auto fromSize = PageSize(from);
  if (!fromSize) return std::unexpected(fromSize.error());
  auto toSize = PageSize(to);
  if (!toSize) return std::unexpected(toSize.error());
  // With a WAL database of 4096-byte pages, a backup of 1024-byte pages is refused here; in
  // another journal mode the copy may change the page size.
  if (*mode == "wal" && *fromSize != *toSize) {
    return std::unexpected("page size " + std::to_string(*fromSize) + " of the backup differs from " +
                           std::to_string(*toSize) + " of the database");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> CheckSQLiteReplacement(const std::string& source, const std::string& live) {
  // This check closes its own connection, so the source is opened again below for the page size.
  if (auto checked = CheckSQLiteFile(source); !checked) return std::unexpected(checked.error());
  auto from = Open(source, false);
  if (!from) return std::unexpected(from.error());
  auto to = Open(live, false);
  if (!to) return std::unexpected(to.error());
  return SamePageSize(from->get(), to->get());
}

// Does not check the source for damage: callers run CheckSQLiteReplacement first, as
// SQLiteDb::RestoreDB does. The page sizes are compared again, because the live database may have
// changed since.
std::expected<void, std::string> CopySQLiteInto(const std::string& source, const std::string& live) {
  auto from = Open(source, false);
  if (!from) return std::unexpected(from.error());
  auto to = Open(live, false);
  if (!to) return std::unexpected(to.error());
  if (auto same = SamePageSize(from->get(), to->get()); !same) return same;
  return Copy(from->get(), to->get());
}

}  // namespace hub::database::manager
