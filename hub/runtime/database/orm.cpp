/*
 * Runs SQL on one SOCI session, to SQLite or PostgreSQL, with "?" placeholders rewritten to the
 * names SOCI binds by. A caller first acquires the connection, which locks the mutex and records
 * the owning thread, and gives it back when the held object is destroyed. Statements either live
 * for one call or come from a list of prepared ones kept in order of use; both kinds go through
 * the same row loop and turn SOCI's exceptions into error texts. Transactions are plain BEGIN,
 * COMMIT and ROLLBACK statements plus a flag, so an unfinished one can be rolled back on release.
 */
#include "hub/runtime/database/orm.hpp"

#include <fmt/format.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <list>

#include "hub/runtime/database/stdlog.hpp"

namespace hub::database {

namespace {

constexpr std::string_view kClosed = "sql: database is closed";
// SQLite retries for up to this long, 5 seconds, before a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;  // how long SQLite waits for another connection's lock

// Cuts line ends and blanks off the end only: "no such table\n" becomes "no such table". Text made
// up of nothing else becomes empty, which ExecScript checks for.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

// SOCI's what() adds the statement and its bound values; only the engine's
// own message is passed on, so no bound value ends up in an error or a log.
std::string SociError(const soci::soci_error& e) { return Trimmed(e.get_error_message()); }

}  // namespace

namespace detail {

// Walks the text once, copying quoted parts and comments whole, and numbers the remaining question
// marks from 1. For example "a = ? AND b = '?' AND c = ?" becomes "a = :p1 AND b = '?' AND c =
// :p2" with a count of 2.
std::string RewritePlaceholders(std::string_view sql, size_t& count) {
  std::string out;
  // A placeholder numbered below 10 grows by two characters, so the spare 16 cover eight of them
  // before the string has to grow again.
  out.reserve(sql.size() + 16);
  count = 0;
  size_t i = 0;
  // Copies up to and including the closing mark and moves i past it. Without a closing mark the
  // rest of the text counts as comment, so a question mark there is not numbered.
  auto copyUntil = [&](std::string_view close) {
    size_t end = sql.find(close, i);
    end = end == std::string_view::npos ? sql.size() : end + close.size();
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted text or identifier; a doubled quote inside it is part of it.
      size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          // Steps over both quotes of a pair. In 'it''s' the quotes at 3 and 4 are skipped
          // together and the one at 6 ends the text, so the copy takes all 7 characters.
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      // Takes in the closing quote; the limit matters when the quote is never closed and end
      // already equals the size.
      end = std::min(end + 1, sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      copyUntil("\n");
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      copyUntil("*/");
    } else if (c == '?') {
      out += ":p";
      out += std::to_string(++count);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace detail

namespace {

// The index of a value's kind in SqlValue: NULL, integer, real or text.
size_t KindOf(const SqlValue& v) { return v.index(); }

}  // namespace

struct Orm::Impl {
  // A statement kept for reuse with the buffers its values and result
  // columns are bound to; they never move while it lives.
  struct Prepared {
    // Sizes the buffers once and notes the kinds of the values, not the values themselves; Assign
    // fills those in before each run. The vectors must not be resized afterwards, because the
    // statement is bound to the addresses of their elements.
    Prepared(soci::session& session, std::string_view text, std::span<const SqlValue> args, size_t width)
        : sql(text),
          columns(width),
          ints(args.size()),
          reals(args.size()),
          texts(args.size()),
          indicators(args.size(), soci::i_ok),
          row(width),
          rowIndicators(width, soci::i_ok),
          st(session) {
      kinds.reserve(args.size());
      for (const SqlValue& v : args) kinds.push_back(KindOf(v));
    }

    // Tells whether this statement can serve a call. The kinds must match as well as the text,
    // since each slot is bound to the buffer of one kind: a call with (1, "a") and one with (1,
    // NULL) need two kept statements. The size check has to come before the loop, which indexes
    // kinds by the position in args.
    bool Fits(std::string_view text, std::span<const SqlValue> args, size_t width) const {
      if (width != columns || args.size() != kinds.size() || text != sql) return false;
      for (size_t i = 0; i < args.size(); ++i) {
        if (KindOf(args[i]) != kinds[i]) return false;
      }
      return true;
    }

    // Copies the call's values into the bound buffers; every one is written,
    // so nothing of an earlier call stays bound.
    void Assign(std::span<const SqlValue> args) {
      // Only the buffer of the value's own kind is written, which suffices because Fits guarantees
      // the same kind as when the slot was bound. For the same reason a text slot's indicator
      // keeps its initial i_ok and a NULL slot stays i_null.
      for (size_t i = 0; i < args.size(); ++i) {
        const SqlValue& v = args[i];
        if (const auto* n = std::get_if<int64_t>(&v)) {
          ints[i] = *n;
        } else if (const auto* d = std::get_if<double>(&v)) {
          reals[i] = *d;
        } else if (const auto* t = std::get_if<std::string>(&v)) {
          texts[i].assign(*t);
        } else {
          texts[i].clear();
          indicators[i] = soci::i_null;
        }
      }
    }

    // An own copy, since the entry outlives the caller's view. Lookups compare this form and not
    // the rewritten one, so a reused statement skips the rewriting.
    const std::string sql;  // as the caller wrote it, with "?"
    const size_t columns;
    // One entry per placeholder, as are the four vectors below; the kind says which of them the
    // slot is bound to.
    std::vector<size_t> kinds;
    std::vector<long long> ints;
    std::vector<double> reals;
    std::vector<std::string> texts;
    std::vector<soci::indicator> indicators;
    std::vector<std::string> row;
    std::vector<soci::indicator> rowIndicators;
    soci::statement st;  // last: goes before the buffers it refers to
  };

  soci::session session;
  OpenOptions options;
  // Set once by Close and never cleared; Run, RunPrepared and ExecScript check it before they
  // touch the session.
  bool closed = false;
  // Most recently used first; after the session, so they end before it.
  std::list<std::unique_ptr<Prepared>> prepared;
};

Orm::Orm(std::string driver, std::unique_ptr<Impl> impl)
    : driver_(std::move(driver)), impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Orm::~Orm() = default;

std::expected<OrmPtr, std::string> Orm::Open(std::string_view driver, const std::string& target,
                                             OpenOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  try {
    if (driver == "sqlite") {
      // SOCI reads a connection text without "=" as the file name itself,
      // which spares quoting; a name with "=" or a quote would be misread.
      if (target.empty() || target.find_first_of("=\"") != std::string::npos) {
        return std::unexpected("unsupported database file name: " + target);
      }
      impl->session.open(soci::sqlite3, target);
      // The driver was chosen just above, so the backend is known to be SQLite's; its raw handle
      // is needed to set the timeout.
      auto* backend = static_cast<soci::sqlite3_session_backend*>(impl->session.get_backend());
      sqlite_api::sqlite3_busy_timeout(backend->conn_, kBusyTimeoutMs);
    } else if (driver == "postgres") {
      impl->session.open(soci::postgresql, target);
    } else {
      return std::unexpected("sql: unknown driver \"" + std::string(driver) + "\"");
    }
  } catch (const soci::soci_error& e) {
    return std::unexpected(SociError(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The constructor is private, so make_shared could not call it.
  return OrmPtr(new Orm(std::string(driver), std::move(impl)));
}

std::expected<Orm::Conn, std::string> Orm::Acquire() {
  // Locking a std::mutex again from the thread that holds it is undefined and would typically
  // hang, so this is checked first. Only the calling thread could have stored its own id, so the
  // answer cannot change between the check and the lock.
  if (owner_.load() == std::this_thread::get_id()) {
    return std::unexpected(
        "database connection is already held by this task (a statement inside a transaction)");
  }
  std::unique_lock lock(mutex_);
  // Stored after the lock is taken, so the id always belongs to the thread that got the mutex.
  owner_.store(std::this_thread::get_id());
  return Conn(*this, std::move(lock));
}

// Holds the connection from BEGIN to the end, so the callback must run its statements on the Conn
// it is given; going through the Orm from the same thread is refused by Acquire. A failing
// rollback does not replace the callback's error.
std::expected<void, std::string> Orm::Transaction(
    const std::function<std::expected<void, std::string>(Conn&)>& fn) {
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  if (auto begun = conn->Begin(); !begun) return begun;
  auto result = fn(*conn);  // a throw leaves through ~Conn, which rolls back
  if (!result) {
    (void)conn->Rollback();
    return result;
  }
  return conn->Commit();
}

// Goes through Acquire, so it waits for other threads' statements and fails when the calling
// thread holds the connection. Closing again succeeds without doing anything.
std::expected<void, std::string> Orm::Close() {
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  if (impl_->closed) return {};
  impl_->prepared.clear();  // SQLite refuses to close with statements left
  try {
    impl_->session.close();
  } catch (const soci::soci_error& e) {
    // A failed close still marks the connection closed, so no later statement uses a session in an
    // unknown state.
    impl_->closed = true;
    return std::unexpected(SociError(e));
  }
  impl_->closed = true;
  return {};
}

Orm::Conn::Conn(Orm& orm, std::unique_lock<std::mutex> lock) : orm_(&orm), lock_(std::move(lock)) {}

Orm::Conn::Conn(Conn&& other) noexcept
    : orm_(other.orm_), lock_(std::move(other.lock_)), inTransaction_(other.inTransaction_) {
  // The moved-from object has lost its lock, and must not believe it still has a transaction to
  // end.
  other.inTransaction_ = false;
}

// The order matters: the rollback needs the connection, and the owner must be cleared while the
// mutex is still held. Cleared after the unlock, it could wipe out the id that the next holder has
// just stored. A moved-from Conn owns no lock and does nothing.
Orm::Conn::~Conn() {
  if (!lock_.owns_lock()) return;
  if (inTransaction_) (void)Rollback();
  orm_->owner_.store(std::thread::id{});
  lock_.unlock();
}

const std::string& Orm::Conn::Driver() const { return orm_->driver_; }

namespace {

// Runs a bound statement and hands each result row on; gives the number of
// rows it changed. SOCI's errors are thrown.
std::expected<int64_t, std::string> Step(soci::statement& st, const std::vector<std::string>& row,
                                         const std::vector<soci::indicator>& rowIndicators,
                                         const Orm::Conn::RowFunc& onRow) {
  const size_t columns = row.size();
  // With true, execute also fetches the first row into the bound buffers; it gives false when
  // there is none. Each fetch below overwrites the same buffers with the next row.
  bool got = st.execute(true);
  // Reused for each row, so the span given to onRow is good only during that call and a caller
  // must copy what it keeps.
  std::vector<SqlText> values(columns);
  while (got && columns > 0) {
    for (size_t i = 0; i < columns; ++i) {
      // NULL becomes an empty optional, which keeps it apart from an empty text.
      if (rowIndicators[i] == soci::i_null) {
        values[i].reset();
      } else {
        values[i] = row[i];
      }
    }
    if (onRow) {
      // Stops in the middle of the rows. Run then destroys its statement and RunPrepared drops the
      // kept one, so nothing goes on reading.
      if (auto done = onRow(values); !done) return std::unexpected(done.error());
    }
    got = st.fetch();
  }
  return st.get_affected_rows();
}

}  // namespace

std::expected<int64_t, std::string> Orm::Conn::RunPrepared(std::string_view sql,
                                                           std::span<const SqlValue> args, size_t columns,
                                                           const RowFunc& onRow) {
  Impl& impl = *orm_->impl_;
  if (impl.closed) return std::unexpected(std::string(kClosed));
  auto& kept = impl.prepared;
  // A linear search is enough for a list capped at kPreparedStatements entries.
  auto found =
      std::find_if(kept.begin(), kept.end(), [&](const auto& p) { return p->Fits(sql, args, columns); });
  auto started = std::chrono::steady_clock::now();
  std::expected<int64_t, std::string> result;
  try {
    if (found == kept.end()) {
      size_t placeholders = 0;
      std::string text = detail::RewritePlaceholders(sql, placeholders);
      // Counted only when a statement is first made: a kept one has passed this check, and Fits
      // demands the same number of values.
      if (placeholders != args.size()) {
        return std::unexpected(fmt::format("sql: expected {} arguments, got {}", placeholders, args.size()));
      }
      auto made = std::make_unique<Impl::Prepared>(impl.session, sql, args, columns);
      Impl::Prepared& p = *made;
      for (size_t i = 0; i < args.size(); ++i) {
        switch (p.kinds[i]) {
          // The cases are the indexes of SqlValue. NULL (0) and text (3) share the default: a NULL
          // is bound as a text whose indicator says null, as only those slots have an indicator.
          case 1:
            p.st.exchange(soci::use(p.ints[i]));
            break;
          case 2:
            p.st.exchange(soci::use(p.reals[i]));
            break;
          default:
            p.st.exchange(soci::use(p.texts[i], p.indicators[i]));
            break;
        }
      }
      // SOCI wants all values and result buffers exchanged before the statement is prepared and
      // bound.
      for (size_t i = 0; i < columns; ++i) p.st.exchange(soci::into(p.row[i], p.rowIndicators[i]));
      p.st.alloc();
      p.st.prepare(text);
      p.st.define_and_bind();
      // Reached only after preparing has succeeded, so a statement with a syntax error pushes no
      // good one out. With 32 kept, the last goes before the new one enters.
      if (kept.size() >= Orm::kPreparedStatements) kept.pop_back();
      kept.push_front(std::move(made));
    } else if (found != kept.begin()) {
      // Moves the list node itself to the front; the entry and its bound buffers stay where they
      // are.
      kept.splice(kept.begin(), kept, found);
    }
    Impl::Prepared& p = *kept.front();
    p.Assign(args);
    result = Step(p.st, p.row, p.rowIndicators, onRow);
  } catch (const soci::soci_error& e) {
    result = std::unexpected(SociError(e));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) {
    // Whatever state the failure left the statement in (a row not read to
    // its end, an aborted run), the next call starts from a fresh one.
    if (!kept.empty() && kept.front()->Fits(sql, args, columns)) kept.pop_front();
    return result;
  }
  if (impl.options.logStatements) {
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    StdOutStamped(fmt::format("[{:.3f}ms] [rows:{}] {}", took.count(), *result, sql));
  }
  return result;
}

std::expected<int64_t, std::string> Orm::Conn::Run(std::string_view sql, std::span<const SqlValue> args,
                                                   size_t columns, const RowFunc& onRow) {
  Impl& impl = *orm_->impl_;
  if (impl.closed) return std::unexpected(std::string(kClosed));
  size_t placeholders = 0;
  std::string text = detail::RewritePlaceholders(sql, placeholders);
  if (placeholders != args.size()) {
    return std::unexpected(fmt::format("sql: expected {} arguments, got {}", placeholders, args.size()));
  }
  auto started = std::chrono::steady_clock::now();
  int64_t affected = 0;
  try {
    // Bound values and result buffers must stay put while the statement lives.
    std::deque<long long> ints;
    std::deque<double> reals;
    std::deque<std::string> texts;
    std::deque<soci::indicator> indicators;
    soci::statement st(impl.session);
    for (const SqlValue& v : args) {
      if (const auto* i = std::get_if<int64_t>(&v)) {
        st.exchange(soci::use(ints.emplace_back(*i)));
      } else if (const auto* d = std::get_if<double>(&v)) {
        st.exchange(soci::use(reals.emplace_back(*d)));
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        st.exchange(soci::use(texts.emplace_back(*s)));
      } else {
        st.exchange(soci::use(texts.emplace_back(), indicators.emplace_back(soci::i_null)));
      }
    }
    std::vector<std::string> row(columns);
    std::vector<soci::indicator> rowIndicators(columns, soci::i_ok);
    for (size_t i = 0; i < columns; ++i) st.exchange(soci::into(row[i], rowIndicators[i]));
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    auto ran = Step(st, row, rowIndicators, onRow);
    if (!ran) return ran;
    affected = *ran;
  } catch (const soci::soci_error& e) {
    return std::unexpected(SociError(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (impl.options.logStatements) {
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    StdOutStamped(fmt::format("[{:.3f}ms] [rows:{}] {}", took.count(), affected, sql));
  }
  return affected;
}

std::expected<void, std::string> Orm::Conn::ExecScript(std::string_view script) {
  Impl& impl = *orm_->impl_;
  if (impl.closed) return std::unexpected(std::string(kClosed));
  // Both engines' calls want a terminated C string, which a string_view does not promise.
  std::string text(script);
  if (orm_->driver_ == "sqlite") {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(impl.session.get_backend());
    char* message = nullptr;
    // Runs the statements one after another and stops at the first that fails. Outside a
    // transaction, the earlier ones keep their effect.
    int rc = sqlite_api::sqlite3_exec(backend->conn_, text.c_str(), nullptr, nullptr, &message);
    if (rc != 0) {
      // The message may be missing, in which case the general text for the code is used. It is
      // copied before being freed, and freeing null does nothing.
      std::string error = message ? message : sqlite_api::sqlite3_errstr(rc);
      sqlite_api::sqlite3_free(message);
      return std::unexpected(error);
    }
    return {};
  }
  auto* backend = static_cast<soci::postgresql_session_backend*>(impl.session.get_backend());
  // PostgreSQL runs a text of several statements as one transaction unless the text has its own
  // BEGIN and COMMIT, so a failure undoes the earlier ones as well. The result is that of the last
  // statement run.
  PGresult* result = PQexec(backend->conn_, text.c_str());
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  std::string error;
  // A script may end in a query that returns rows, or hold nothing but blanks and comments;
  // neither is a failure.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    error = Trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(backend->conn_));
    // The text decides below whether the call failed, so a failure without a message needs one
    // here.
    if (error.empty()) error = "statement failed";
  }
  PQclear(result);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

std::expected<void, std::string> Orm::Conn::Begin() {
  if (auto done = Run("BEGIN", {}); !done) return std::unexpected(done.error());
  // Set only once BEGIN has succeeded, so the destructor does not roll back a transaction that
  // never began.
  inTransaction_ = true;
  return {};
}

std::expected<void, std::string> Orm::Conn::Commit() {
  if (!inTransaction_) return std::unexpected("sql: transaction has already been committed or rolled back");
  // Cleared before COMMIT runs: whatever its outcome, the transaction is over for this object and
  // the destructor must not end it a second time.
  inTransaction_ = false;
  if (auto done = Run("COMMIT", {}); !done) {
    // A failed COMMIT may leave SQLite's transaction open; end it here so the
    // connection is usable again.
    (void)Run("ROLLBACK", {});
    return std::unexpected(done.error());
  }
  return {};
}

std::expected<void, std::string> Orm::Conn::Rollback() {
  if (!inTransaction_) return std::unexpected("sql: transaction has already been committed or rolled back");
  // Cleared first, so a failed ROLLBACK is not tried again by the destructor.
  inTransaction_ = false;
  if (auto done = Run("ROLLBACK", {}); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace hub::database
