/*
 * Runs SQL on one soci session and hands failures back as values instead of exceptions. Both Exec
 * forms pass a lambda to Database::Run, which times it, catches what soci throws and gives the
 * outcome to StatementLog::Record, where the level decides whether a line is written. Params keeps
 * the values alive while a statement is bound to them. Transaction goes through the same Exec, so
 * BEGIN, COMMIT and ROLLBACK are logged too and cover whatever else runs on that session.
 */
#include "ownerset/pkg/db/database.hpp"

#include <fmt/format.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace ownerset::db {

namespace {

// write may accept only part of the line, so the loop sends the rest, and it retries when a signal
// interrupts. On another error the remainder is dropped, so a broken output does not fail the
// statement being logged.
void StdoutWriter(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string LocalClock() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace

// An empty writer selects standard output; calling an empty std::function would throw.
StatementLog::StatementLog(Level level, std::chrono::milliseconds slow, Writer writer)
    : level_(level), slow_(slow), writer_(writer ? std::move(writer) : Writer(StdoutWriter)) {}

// A null error means success, and a negative row count means unknown and is printed as a dash.
void StatementLog::Record(std::string_view sql, std::chrono::nanoseconds elapsed, long long rows,
                          const std::string* error) const {
  if (level_ == Level::Silent) return;
  // The comparison is strict: a statement that takes exactly the threshold is not slow.
  bool slow = elapsed > slow_;
  if (level_ == Level::Warn && error == nullptr && !slow) return;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string rowText = rows < 0 ? "-" : std::to_string(rows);
  std::string head = LocalClock();
  // The error text takes precedence, so a statement that is both slow and failed shows no slow
  // mark.
  if (error != nullptr) {
    head += " " + *error;
  } else if (slow) {
    head += fmt::format(" SLOW SQL >= {}ms", slow_.count());
  }
  // The error text comes from the database and may hold a newline.
  std::string line = fmt::format("{} [{:.3f}ms] [rows:{}] {}\n", head, ms, rowText, sql);
  // The statement may span lines as well. The loop stops before the last character, so the closing
  // newline stays and each entry is one line.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  writer_(line);
}

Database::Database(std::unique_ptr<soci::session> session, StatementLog log)
    : session_(std::move(session)), log_(std::move(log)) {}

Database::~Database() = default;

std::expected<std::unique_ptr<Database>, Error> Database::Open(const std::string& path, StatementLog log) {
  if (path.empty()) return std::unexpected(Error{"DB_PATH is not set"});
  if (path.size() > PATH_MAX)
    return std::unexpected(Error{"DB_PATH is longer than " + std::to_string(PATH_MAX) + " bytes"});
  // The driver reads its connection text as options; a double quote would end
  // the quoted file name early.
  if (path.find('"') != std::string::npos) {
    return std::unexpected(Error{"DB_PATH must not contain a double quote"});
  }
  // A relative name gets "./" so that SQLite's special names (":memory:",
  // "file:" URIs) and leading blanks stay plain file names.
  std::string file = path.front() == '/' ? path : "./" + path;
  // soci reports a failed open by throwing from the session constructor; the caller gets an Error
  // instead.
  try {
    auto session = std::make_unique<soci::session>(soci::sqlite3, "db=\"" + file + "\"");
    return std::unique_ptr<Database>(new Database(std::move(session), std::move(log)));
  } catch (const std::exception& e) {
    return std::unexpected(Error{model::SqlErrorText(e)});
  }
}

Params& Params::Text(std::string value) {
  values_.push_back(Value{false, std::move(value), 0, 0});
  return *this;
}

Params& Params::Int(std::int64_t value) {
  values_.push_back(Value{true, {}, value, 0});
  return *this;
}

// The indicator alone marks NULL, so an empty text and NULL stay different although both hold an
// empty string here.
Params& Params::Nullable(const std::optional<std::string>& value) {
  values_.push_back(Value{false, value.value_or(""), 0, value ? 0 : 1});
  return *this;
}

std::expected<long long, Error> Database::Exec(const std::string& sql, Params& params) {
  return Run(sql, [&](soci::session& s) {
    // soci keeps references to the indicators until execution. A deque does not move its elements
    // when it grows at the end; a vector could.
    std::deque<soci::indicator> indicators;
    // The number of values is known only at run time, so the statement is built step by step: the
    // values are exchanged first, then bound, then executed.
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    for (auto& value : params.values_) {
      auto& ind = indicators.emplace_back(value.indicator != 0 ? soci::i_null : soci::i_ok);
      if (value.isInt) {
        st.exchange(soci::use(value.integer, ind));
      } else {
        st.exchange(soci::use(value.text, ind));
      }
    }
    st.define_and_bind();
    st.execute(true);
    return st.get_affected_rows();
  });
}

std::expected<long long, Error> Database::Exec(const std::string& sql) {
  return Run(sql, [&](soci::session& s) {
    soci::statement st = (s.prepare << sql);
    st.execute(true);
    return st.get_affected_rows();
  });
}

bool Database::InTransaction() {
  auto* backend = static_cast<soci::sqlite3_session_backend*>(session_->get_backend());
  // SQLite turns autocommit off while a transaction is open, so this also notices one that SQLite
  // has ended by itself.
  return backend != nullptr && sqlite3_get_autocommit(backend->conn_) == 0;
}

std::expected<std::unique_ptr<Transaction>, Error> Transaction::Begin(Database& db) {
  // The object is created only after BEGIN succeeds, so a failed BEGIN, such as one inside an open
  // transaction, does not roll back the outer one. The object keeps a reference, so the database
  // must outlive it.
  if (auto r = db.Exec("BEGIN"); !r) return std::unexpected(r.error());
  return std::unique_ptr<Transaction>(new Transaction(db));
}

Transaction::~Transaction() { Rollback(); }

std::expected<void, Error> Transaction::Commit() {
  if (!open_) return std::unexpected(Error{"transaction already finished"});
  auto r = db_.Exec("COMMIT");
  if (!r) {
    // A failed COMMIT can leave the transaction open, for example on a deferred foreign key. It is
    // rolled back at once, and the caller still gets the commit's error.
    Rollback();
    return std::unexpected(r.error());
  }
  open_ = false;
  return {};
}

void Transaction::Rollback() {
  if (!open_) return;
  // Cleared first, so a second call or the destructor does nothing. A failing ROLLBACK is ignored,
  // since the destructor has no way to report it.
  open_ = false;
  // Some failures end the transaction inside SQLite already.
  if (db_.InTransaction()) (void)db_.Exec("ROLLBACK");
}

}  // namespace ownerset::db
