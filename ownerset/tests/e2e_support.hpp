#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/testing/daemon.hpp"
#include "common/testing/tempdir.hpp"

namespace ownerset::testing {

struct Result {
  int status = -1;
  // Output lines with times taken out: log entries without their time field,
  // statement-log entries as "SQL: <error> [rows:N] <statement>" (entries
  // for slow statements, which depend on the machine's load, left out).
  std::vector<std::string> lines;
  // Every statement-log entry as "SQL: <error> [rows:N] <statement>", slow
  // ones included (without their marker).
  std::vector<std::string> statements;
  std::string raw;
};

// Runs the built ownerset in `workdir` with `env` added to the environment
// (DB_PATH, DEBUG and ADMIN_INITIAL_PASSWORD are removed first unless given).
Result RunOwnerset(const std::filesystem::path& workdir, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {});

// Plain SQLite access to a database file, for fixtures and checks.
class Sqlite {
 public:
  explicit Sqlite(const std::filesystem::path& file);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Runs statements; fails the test on an error.
  void Exec(const std::string& sql);
  // Rows of a query, each column as text ("NULL" for NULL), joined by '|'.
  std::vector<std::string> Rows(const std::string& sql);
  // The only value of a query.
  std::string Value(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// True when `password` hashes to `hash` (bcrypt).
bool PasswordMatches(const std::string& password, const std::string& hash);

// The lines of the program's output for a run that created a fresh database.
std::vector<std::string> FreshRunLines(const std::string& email);

}  // namespace ownerset::testing
