#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ownerset/pkg/model/sql_error.hpp"

namespace soci {
class session;
}

namespace ownerset::db {

struct Error {
  std::string message;
};

// The statement log of the database layer, on standard output: every
// statement at Info, slow (over the threshold) and failed ones at Warn. An
// entry shows the statement with its placeholders, never the bound values.
class StatementLog {
 public:
  enum class Level { Silent, Warn, Info };
  using Writer = std::function<void(std::string_view line)>;

  explicit StatementLog(Level level, std::chrono::milliseconds slow = std::chrono::milliseconds{200},
                        Writer writer = {});

  Level GetLevel() const { return level_; }
  void Record(std::string_view sql, std::chrono::nanoseconds elapsed, long long rows,
              const std::string* error) const;

 private:
  Level level_;
  std::chrono::milliseconds slow_;
  Writer writer_;
};

// Values bound to the positional placeholders of one statement, in order.
class Params {
 public:
  Params& Text(std::string value);
  Params& Int(std::int64_t value);
  Params& Bool(bool value) { return Int(value ? 1 : 0); }
  // A text or NULL.
  Params& Nullable(const std::optional<std::string>& value);
  size_t Size() const { return values_.size(); }

 private:
  friend class Database;
  struct Value {
    bool isInt = false;
    std::string text;
    long long integer = 0;
    int indicator = 0;  // 0: a value, 1: NULL
  };
  std::deque<Value> values_;  // stable addresses while bound
};

// One SQLite connection for the whole run, so that the connection's pragmas
// hold for every statement.
class Database {
 public:
  // Opens (creating when missing) the database file at `path`, taken as a
  // file name only: never as an in-memory database, a URI or driver options.
  static std::expected<std::unique_ptr<Database>, Error> Open(const std::string& path, StatementLog log);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  soci::session& Session() { return *session_; }
  const StatementLog& Log() const { return log_; }

  // Runs `fn` (which executes `sql` on the session and returns the number of
  // rows it touched) with timing, the statement log and error capture.
  template <typename Fn>
  std::expected<long long, Error> Run(std::string_view sql, Fn&& fn) {
    auto start = std::chrono::steady_clock::now();
    try {
      long long rows = fn(*session_);
      log_.Record(sql, std::chrono::steady_clock::now() - start, rows, nullptr);
      return rows;
    } catch (const std::exception& e) {
      std::string text = model::SqlErrorText(e);
      log_.Record(sql, std::chrono::steady_clock::now() - start, -1, &text);
      return std::unexpected(Error{std::move(text)});
    }
  }

  // True while a transaction is open on the connection.
  bool InTransaction();

  // A statement without result rows; returns the rows it changed.
  std::expected<long long, Error> Exec(const std::string& sql);
  std::expected<long long, Error> Exec(const std::string& sql, Params& params);

 private:
  Database(std::unique_ptr<soci::session> session, StatementLog log);

  std::unique_ptr<soci::session> session_;
  StatementLog log_;
};

// BEGIN on construction; ROLLBACK on destruction unless committed, so a
// failure that unwinds (a panic) never leaves half a change behind.
class Transaction {
 public:
  static std::expected<std::unique_ptr<Transaction>, Error> Begin(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  std::expected<void, Error> Commit();
  void Rollback();

 private:
  explicit Transaction(Database& db) : db_(db) {}
  Database& db_;
  bool open_ = true;
};

}  // namespace ownerset::db
