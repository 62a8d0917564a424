/*
 * Runs the built program for end-to-end tests and gives them direct access to its database file.
 * RunOwnerset controls the environment, captures the output and passes it through Normalise, which
 * removes times so that lines can be compared with fixed text. The SQLite helper works on a
 * connection of its own and reports errors as non-fatal failures, so a test continues after one.
 */
#include "ownerset/tests/e2e_support.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>

namespace ownerset::testing {

namespace {

// Returns the comparable lines in output order and appends statement entries to `statements` as
// well. Lines that match neither pattern pass through unchanged.
std::vector<std::string> Normalise(const std::string& raw, std::vector<std::string>& statements) {
  static const std::regex logTime(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  static const std::regex statement(R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\[\d+\.\d{3}ms\] (.*)$)re");
  std::vector<std::string> lines;
  std::istringstream in(raw);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, logTime)) {
      lines.push_back(m.suffix());
    } else if (std::regex_match(line, m, statement)) {
      std::string head = m[1].str();
      bool slow = head.starts_with("SLOW SQL >= ");
      // The marker takes up the head of the entry, so clearing it makes a slow statement read like
      // a fast one.
      if (slow) head.clear();
      statements.push_back("SQL: " + head + m[2].str());
      // Whether a statement counts as slow depends on the machine's load.
      if (!slow) lines.push_back(statements.back());
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace

Result RunOwnerset(const std::filesystem::path& workdir, std::vector<std::string> args,
                   std::map<std::string, std::string> env) {
  common::testing::ProcessOptions options;
  options.program = common::testing::BuildPath("ownerset/cmd/ownerset/ownerset");
  options.args = std::move(args);
  options.workdir = workdir;
  // Keeps settings of the calling shell from leaking into the run. This has to look at `env`
  // before it is moved from below.
  for (const char* name : {"DB_PATH", "DEBUG", "ADMIN_INITIAL_PASSWORD"}) {
    if (!env.contains(name)) options.unset.push_back(name);
  }
  options.env = std::move(env);
  auto run = common::testing::RunProgram(options);
  Result result{run.status, {}, {}, run.output};
  result.lines = Normalise(run.output, result.statements);
  return result;
}

Sqlite::Sqlite(const std::filesystem::path& file) {
  // sqlite3_open creates a missing file, so a mistyped path shows up as an empty database, not as
  // a failure here.
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
  }
}

Sqlite::~Sqlite() { sqlite3_close(db_); }

void Sqlite::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
  }
  // The message is allocated by SQLite and must go back through its own free function, which
  // accepts null.
  sqlite3_free(error);
}

std::vector<std::string> Sqlite::Rows(const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(st, i);
      // The text is fetched before its length, so that the byte count refers to the text form. A
      // null pointer marks SQL NULL.
      row += text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(st, i)) : "NULL";
    }
    rows.push_back(row);
  }
  // Any other final code means that reading stopped early; the rows collected so far are still
  // returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  return rows;
}

// Demands exactly one row; several columns would come back joined in one string.
std::string Sqlite::Value(const std::string& sql) {
  auto rows = Rows(sql);
  if (rows.size() != 1) {
    ADD_FAILURE() << sql << " gave " << rows.size() << " rows";
    return {};
  }
  return rows[0];
}

// The stored hash carries its method, cost and salt, so hashing the password with it as the
// setting must reproduce it exactly. The work area is large, hence the heap.
bool PasswordMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return out != nullptr && hash == out;
}

// Expected log order, with the time fields already removed.
std::vector<std::string> FreshRunLines(const std::string& email) {
  return {
      "level=info msg=\"Starting admin account initialization\" package=ownerset",
      "level=info msg=\"BatchJob table not found, migrating...\" package=main",
      "level=info msg=\"Migrating existing jobs to batch jobs...\" package=main",
      "level=info msg=\"Found 0 batch jobs to migrate\" package=main",
      "level=info msg=\"Migrated 0 batch jobs successfully\" package=main",
      "level=info msg=\"BatchJob table migrated successfully\" package=main",
      "level=info msg=\"Admin email updated successfully. Email changed to: " + email + "\" package=ownerset",
  };
}

}  // namespace ownerset::testing
