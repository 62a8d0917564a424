#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "hub/runtime/database/value.hpp"

namespace hub::database {

// One value bound to a statement, converted from any column type (and from
// plain texts and nullptr, which stands for NULL). A value that cannot be
// converted keeps the error, which the statement then reports.
class SqlArg {
 public:
  SqlArg(std::nullptr_t) {}
  SqlArg(const char* text) : value_(std::string(text)) {}
  SqlArg(std::string_view text) : value_(std::string(text)) {}
  template <Encodable T>
  SqlArg(const T& v) {
    auto encoded = ColumnCodec<T>::Encode(v);
    if (encoded) {
      value_ = std::move(*encoded);
    } else {
      error_ = std::move(encoded.error());
    }
  }

  std::expected<SqlValue, std::string> Get() const {
    if (!error_.empty()) return std::unexpected(error_);
    return value_;
  }

 private:
  SqlValue value_;
  std::string error_;
};

struct OpenOptions {
  // Writes every statement (its text with placeholders, never the bound
  // values) to standard output as it runs.
  bool logStatements = false;
};

class Orm;
using OrmPtr = std::shared_ptr<Orm>;

// The open connection of one database: one session, and one mutex that
// serialises every statement on it. A transaction holds the mutex from its
// beginning to its commit or rollback, so statements of other tasks wait.
//
// Statements take `?` placeholders (outside quoted texts and comments) and
// one bound value per placeholder; values are never spliced into the text.
class Orm {
 public:
  // A connection held for a run of statements (a transaction, or several
  // statements that must not interleave with other tasks').
  class Conn {
   public:
    Conn(Conn&& other) noexcept;
    Conn& operator=(Conn&&) = delete;
    ~Conn();

    const std::string& Driver() const;

    // Runs one statement; `onRow` gets each result row (its first `columns`
    // columns as text). Gives the number of rows the statement changed.
    using RowFunc = std::function<std::expected<void, std::string>(std::span<const SqlText>)>;
    std::expected<int64_t, std::string> Run(std::string_view sql, std::span<const SqlValue> args,
                                            size_t columns = 0, const RowFunc& onRow = {});

    // As Run, for a statement run again and again (a bulk insert): the
    // statement is prepared once on this connection and kept, keyed by its
    // text and the kinds of its values (NULL, integer, real, text); a later
    // call binds its own values to the kept statement. A statement that fails
    // is dropped and prepared anew on its next call. At most
    // kPreparedStatements are kept per connection, the least recently used
    // one going first.
    std::expected<int64_t, std::string> RunPrepared(std::string_view sql, std::span<const SqlValue> args,
                                                    size_t columns = 0, const RowFunc& onRow = {});

    // Runs a text of several statements without bound values (migrations).
    std::expected<void, std::string> ExecScript(std::string_view script);

    template <typename... A>
    std::expected<int64_t, std::string> Exec(std::string_view sql, const A&... args);

    // Rows of the given column types; a column that may be NULL needs an
    // optional. One column type gives a list of values, several a list of tuples.
    template <typename... Ts, typename... A>
    auto Query(std::string_view sql, const A&... args);

    std::expected<void, std::string> Begin();
    std::expected<void, std::string> Commit();
    std::expected<void, std::string> Rollback();
    bool InTransaction() const { return inTransaction_; }

   private:
    friend class Orm;
    Conn(Orm& orm, std::unique_lock<std::mutex> lock);

    Orm* orm_;
    std::unique_lock<std::mutex> lock_;
    bool inTransaction_ = false;
  };

  static constexpr size_t kPreparedStatements = 32;

  // driver "sqlite" (target: the file, created when missing) or "postgres"
  // (target: a libpq connection string or URL).
  static std::expected<OrmPtr, std::string> Open(std::string_view driver, const std::string& target,
                                                 OpenOptions options = {});
  ~Orm();
  Orm(const Orm&) = delete;
  Orm& operator=(const Orm&) = delete;

  const std::string& Driver() const { return driver_; }

  // Waits for the connection. Fails instead of waiting forever when the
  // calling thread holds it already (a statement from inside a transaction).
  std::expected<Conn, std::string> Acquire();

  template <typename... A>
  std::expected<int64_t, std::string> Exec(std::string_view sql, const A&... args);
  template <typename... Ts, typename... A>
  auto Query(std::string_view sql, const A&... args);

  // Runs `fn` inside a transaction: committed when it succeeds, rolled back
  // (also when it throws) otherwise; the callback's error is returned as is.
  std::expected<void, std::string> Transaction(
      const std::function<std::expected<void, std::string>(Conn&)>& fn);

  // Closes the connection; later statements fail with "sql: database is closed".
  std::expected<void, std::string> Close();

 private:
  struct Impl;
  Orm(std::string driver, std::unique_ptr<Impl> impl);

  const std::string driver_;
  std::unique_ptr<Impl> impl_;  // the session; used only while mutex_ is held
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the thread holding mutex_, if any
};

namespace detail {

// `?` placeholders (outside quoted texts, quoted names and comments) as SOCI's
// positional `:pN`; `count` gets their number.
std::string RewritePlaceholders(std::string_view sql, size_t& count);

template <typename... A>
std::expected<std::vector<SqlValue>, std::string> EncodeArgs(const A&... args) {
  std::vector<SqlValue> out;
  if constexpr (sizeof...(A) > 0) {
    out.reserve(sizeof...(A));
    std::string error;
    auto one = [&](const SqlArg& a) {
      if (!error.empty()) return;
      auto v = a.Get();
      if (v) {
        out.push_back(std::move(*v));
      } else {
        error = v.error();
      }
    };
    (one(SqlArg(args)), ...);
    if (!error.empty()) return std::unexpected(error);
  }
  return out;
}

template <typename... Ts>
using QueryResult =
    std::conditional_t<sizeof...(Ts) == 1, std::vector<std::tuple_element_t<0, std::tuple<Ts...>>>,
                       std::vector<std::tuple<Ts...>>>;

template <typename... Ts, size_t... I>
std::expected<void, std::string> DecodeRow(std::span<const SqlText> row, std::tuple<Ts...>& out,
                                           std::index_sequence<I...>) {
  std::expected<void, std::string> result;
  auto one = [&](const SqlText& text, auto& field, size_t index) {
    if (!result) return;
    using F = std::remove_cvref_t<decltype(field)>;
    if (auto done = ColumnCodec<F>::Decode(text, field); !done) {
      result = std::unexpected("column " + std::to_string(index + 1) + ": " + done.error());
    }
  };
  (one(row[I], std::get<I>(out), I), ...);
  return result;
}

}  // namespace detail

template <typename... A>
std::expected<int64_t, std::string> Orm::Conn::Exec(std::string_view sql, const A&... args) {
  auto values = detail::EncodeArgs(args...);
  if (!values) return std::unexpected(values.error());
  return Run(sql, *values);
}

template <typename... Ts, typename... A>
auto Orm::Conn::Query(std::string_view sql, const A&... args) {
  static_assert(sizeof...(Ts) > 0, "name the column types of the rows");
  static_assert((ColumnType<Ts> && ...), "every column type needs a ColumnCodec");
  using Result = detail::QueryResult<Ts...>;
  std::expected<Result, std::string> out{std::in_place};
  auto values = detail::EncodeArgs(args...);
  if (!values) return std::expected<Result, std::string>(std::unexpected(values.error()));
  auto ran =
      Run(sql, *values, sizeof...(Ts), [&](std::span<const SqlText> row) -> std::expected<void, std::string> {
        std::tuple<Ts...> decoded{};
        if (auto done = detail::DecodeRow(row, decoded, std::index_sequence_for<Ts...>{}); !done) return done;
        if constexpr (sizeof...(Ts) == 1) {
          out->push_back(std::move(std::get<0>(decoded)));
        } else {
          out->push_back(std::move(decoded));
        }
        return {};
      });
  if (!ran) return std::expected<Result, std::string>(std::unexpected(ran.error()));
  return out;
}

template <typename... A>
std::expected<int64_t, std::string> Orm::Exec(std::string_view sql, const A&... args) {
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  return conn->Exec(sql, args...);
}

template <typename... Ts, typename... A>
auto Orm::Query(std::string_view sql, const A&... args) {
  using Result = detail::QueryResult<Ts...>;
  auto conn = Acquire();
  if (!conn) return std::expected<Result, std::string>(std::unexpected(conn.error()));
  return conn->template Query<Ts...>(sql, args...);
}

}  // namespace hub::database
