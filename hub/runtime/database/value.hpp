#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace hub::database {

// A value bound to a statement: NULL, an integer, a real or a text. Booleans
// travel as 0 and 1, which both SQLite and PostgreSQL's boolean input accept.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

// A column as this layer reads it back: NULL, or the engine's text form of the
// value. Reading everything as text keeps SQLite (typeless) and PostgreSQL
// (typed) alike, and loses nothing: 64-bit integers, fractions of timestamps.
using SqlText = std::optional<std::string>;

// What the Scan of a custom column type receives: NULL or the stored text.
// The same alternatives as hub::utils::DBValue, hence the same type.
using DBValue = std::variant<std::monostate, std::string, std::vector<std::uint8_t>>;

using TimePoint = std::chrono::system_clock::time_point;

// Time points are stored as text, UTC, to the microsecond, in a fixed width so
// that comparing the texts compares the times: 2024-01-31T23:59:59.123456Z.
// Reading also takes the forms engines produce for their own timestamp
// columns ("2024-01-31 23:59:59.123+00", no zone meaning UTC, a date alone).
std::string FormatTime(TimePoint t);
std::expected<TimePoint, std::string> ParseTime(std::string_view text);
// RFC 3339 with the fraction only as long as it is not zero (JSON outputs).
std::string FormatRFC3339Nano(TimePoint t);

namespace detail {

std::expected<int64_t, std::string> ParseInt(std::string_view text);
std::expected<double, std::string> ParseReal(std::string_view text);
std::expected<bool, std::string> ParseBool(std::string_view text);
std::string FormatReal(double v);

// The text of an error value: a text itself or a record with `message`.
template <typename E>
std::string ErrorText(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else if constexpr (requires { e.message; }) {
    return std::string(e.message);
  } else {
    return "unknown error";
  }
}

template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename R>
concept ExpectedResult = IsExpected<std::remove_cvref_t<R>>::value;

inline constexpr std::string_view kNullInto = "NULL into a field that cannot hold it";

}  // namespace detail

// How a member type maps to a column: Encode gives the value to bind, Decode
// reads the column's text back, IsZero tells the zero value (which Updates
// leaves out and which marks an unset primary key).
template <typename T>
struct ColumnCodec;

template <typename T>
concept Encodable = requires(const T& v) {
  { ColumnCodec<T>::Encode(v) } -> std::same_as<std::expected<SqlValue, std::string>>;
};

template <typename T>
concept Decodable = requires(const SqlText& text, T& out) {
  { ColumnCodec<T>::Decode(text, out) } -> std::same_as<std::expected<void, std::string>>;
};

template <typename T>
concept ColumnType = Encodable<T> && Decodable<T> && requires(const T& v) {
  { ColumnCodec<T>::IsZero(v) } -> std::same_as<bool>;
};

template <>
struct ColumnCodec<bool> {
  static std::expected<SqlValue, std::string> Encode(bool v) { return SqlValue(int64_t{v ? 1 : 0}); }
  static std::expected<void, std::string> Decode(const SqlText& text, bool& out) {
    if (!text) return std::unexpected(std::string(detail::kNullInto));
    auto v = detail::ParseBool(*text);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static bool IsZero(bool v) { return !v; }
};

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct ColumnCodec<T> {
  static std::expected<SqlValue, std::string> Encode(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<int64_t>::max())) {
        return std::unexpected("value out of range for a 64-bit column");
      }
    }
    return SqlValue(static_cast<int64_t>(v));
  }
  static std::expected<void, std::string> Decode(const SqlText& text, T& out) {
    if (!text) return std::unexpected(std::string(detail::kNullInto));
    auto v = detail::ParseInt(*text);
    if (!v) return std::unexpected(v.error());
    if (!std::in_range<T>(*v)) return std::unexpected("value " + *text + " out of range");
    out = static_cast<T>(*v);
    return {};
  }
  static bool IsZero(T v) { return v == 0; }
};

template <std::floating_point T>
struct ColumnCodec<T> {
  static std::expected<SqlValue, std::string> Encode(T v) { return SqlValue(static_cast<double>(v)); }
  static std::expected<void, std::string> Decode(const SqlText& text, T& out) {
    if (!text) return std::unexpected(std::string(detail::kNullInto));
    auto v = detail::ParseReal(*text);
    if (!v) return std::unexpected(v.error());
    out = static_cast<T>(*v);
    return {};
  }
  static bool IsZero(T v) { return v == 0; }
};

template <>
struct ColumnCodec<std::string> {
  static std::expected<SqlValue, std::string> Encode(const std::string& v) { return SqlValue(v); }
  static std::expected<void, std::string> Decode(const SqlText& text, std::string& out) {
    if (!text) return std::unexpected(std::string(detail::kNullInto));
    out = *text;
    return {};
  }
  static bool IsZero(const std::string& v) { return v.empty(); }
};

template <>
struct ColumnCodec<TimePoint> {
  static std::expected<SqlValue, std::string> Encode(TimePoint v) { return SqlValue(FormatTime(v)); }
  static std::expected<void, std::string> Decode(const SqlText& text, TimePoint& out) {
    if (!text) return std::unexpected(std::string(detail::kNullInto));
    auto v = ParseTime(*text);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static bool IsZero(TimePoint v) { return v == TimePoint{}; }
};

// NULL is the empty optional.
template <ColumnType T>
struct ColumnCodec<std::optional<T>> {
  static std::expected<SqlValue, std::string> Encode(const std::optional<T>& v) {
    if (!v) return SqlValue();
    return ColumnCodec<T>::Encode(*v);
  }
  static std::expected<void, std::string> Decode(const SqlText& text, std::optional<T>& out) {
    if (!text) {
      out.reset();
      return {};
    }
    T value{};
    if (auto done = ColumnCodec<T>::Decode(text, value); !done) return done;
    out = std::move(value);
    return {};
  }
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
};

// A JSON document kept as its text; the null document is NULL. The member
// functions are only instantiated where the full nlohmann header is included.
template <typename T>
requires std::same_as<T, nlohmann::json>
struct ColumnCodec<T> {
  static std::expected<SqlValue, std::string> Encode(const T& v) {
    if (v.is_null()) return SqlValue();
    return SqlValue(v.dump());
  }
  static std::expected<void, std::string> Decode(const SqlText& text, T& out) {
    if (!text) {
      out = nullptr;
      return {};
    }
    T parsed = T::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("invalid JSON text in column");
    out = std::move(parsed);
    return {};
  }
  static bool IsZero(const T& v) { return v.is_null(); }
};

// A column type of the record's own: `Value()` gives what is stored (a column
// type, or an expected of one) and `Scan(const DBValue&)` reads it back,
// reporting failure as an expected with a text (or a record with `message`).
template <typename T>
concept CustomColumn = requires(const T& c, T& m, const DBValue& v) {
  c.Value();
  { m.Scan(v) } -> detail::ExpectedResult;
};

template <CustomColumn T>
struct ColumnCodec<T> {
  static std::expected<SqlValue, std::string> Encode(const T& v) {
    using R = std::remove_cvref_t<decltype(v.Value())>;
    if constexpr (detail::IsExpected<R>::value) {
      auto stored = v.Value();
      if (!stored) return std::unexpected(detail::ErrorText(stored.error()));
      return EncodeStored(*stored);
    } else {
      return EncodeStored(v.Value());
    }
  }
  static std::expected<void, std::string> Decode(const SqlText& text, T& out) {
    auto scanned = out.Scan(text ? DBValue(*text) : DBValue());
    if (!scanned) return std::unexpected(detail::ErrorText(scanned.error()));
    return {};
  }
  static bool IsZero(const T& v) {
    if constexpr (requires { v.IsZero(); }) {
      return v.IsZero();
    } else if constexpr (std::equality_comparable<T> && std::default_initializable<T>) {
      return v == T{};
    } else {
      return false;
    }
  }

 private:
  template <typename S>
  static std::expected<SqlValue, std::string> EncodeStored(const S& stored) {
    if constexpr (std::is_convertible_v<const S&, std::string_view>) {
      return SqlValue(std::string(std::string_view(stored)));
    } else {
      return ColumnCodec<S>::Encode(stored);
    }
  }
};

}  // namespace hub::database
