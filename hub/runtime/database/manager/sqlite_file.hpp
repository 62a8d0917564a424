#pragma once

#include <expected>
#include <string>

namespace hub::database::manager {

// Whole-database copies through SQLite's online backup, which reads and
// writes pages through the engine: a live database is copied as of one
// moment (its -wal content included), and a live database is replaced in one
// write transaction that every open connection sees like any other commit,
// so no file is renamed or deleted under an open connection.

// Makes the database file `path` (created empty when missing) and its
// -wal, -shm and -journal files, where present, readable and writable by the
// owner only: they hold password hashes. SQLite creates the -wal, -shm and
// -journal files later with the database file's mode.
std::expected<void, std::string> ProtectSQLiteFiles(const std::string& path);

// Writes a consistent copy of the live database `live` to the new file `dest`.
std::expected<void, std::string> SnapshotSQLite(const std::string& live, const std::string& dest);

// Checks that `file` is a regular file holding an intact SQLite database;
// gives its page size.
std::expected<int, std::string> CheckSQLiteFile(const std::string& file);

// Checks `source` as CheckSQLiteFile does and that it can replace `live`.
std::expected<void, std::string> CheckSQLiteReplacement(const std::string& source, const std::string& live);

// Replaces the whole content of the existing database `live` by that of
// `source` in one transaction; waits for other connections' writes.
std::expected<void, std::string> CopySQLiteInto(const std::string& source, const std::string& live);

}  // namespace hub::database::manager
