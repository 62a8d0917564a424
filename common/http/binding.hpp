#pragma once

// Decoding of JSON request bodies into records, with validation rules
// declared beside the record's fields:
//
//   struct CreateUser {
//     std::string name;
//     int age = 0;
//     std::string role = "viewer";
//     std::optional<std::string> email;
//     std::vector<std::string> tags;
//
//     static auto Binding() {
//       using namespace common::http::binding;
//       return Record(Field("name", &CreateUser::name, Required, Length(1, 64)),
//                     Field("age", &CreateUser::age, Min(0), Max(150)),
//                     Field("role", &CreateUser::role, OneOf("admin", "viewer")),
//                     Field("email", &CreateUser::email),
//                     Field("tags", &CreateUser::tags, MaxLength(10)));
//     }
//   };
//
//   CreateUser in;
//   if (auto ok = ShouldBindJSON(c, in); !ok) { c.String(400, ok.error().message); return; }
//
// Decoding: members match field names exactly, else without regard to ASCII
// case; unknown members are ignored; an absent member, and null for a field
// that is not optional, leave the field as it was. Field types: bool,
// integers (range-checked, no fractions), floating point, std::string,
// nlohmann::json (any value), std::optional, std::vector, std::map with text
// keys, and records that declare a binding (nested or in lists).
//
// Rules: Required (present, not null, and for texts, lists and objects not
// empty); Min/Max (numbers); Length/MinLength/MaxLength (characters of a
// text, items of a list or object); OneOf (texts or numbers); Check (any
// predicate, with its message). Every rule but Required checks a member only
// when it is present. A rule that does not fit the field's type does not
// compile. The first failure is reported, e.g. `field "age" must be at least
// 0` or `field "items[2].name" is required`.
//
// For a record that cannot declare Binding() itself, specialize
// common::http::RecordBinding<T> with `static const auto& Get()`.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/http/error.hpp"

namespace common::http {

class Context;

namespace binding {

struct RequiredRule {};
inline constexpr RequiredRule Required{};

struct MinRule {
  double bound;
};
struct MaxRule {
  double bound;
};
inline MinRule Min(double bound) { return {bound}; }
inline MaxRule Max(double bound) { return {bound}; }

struct LengthRule {
  std::size_t min;
  std::size_t max;
};
inline LengthRule Length(std::size_t min, std::size_t max) { return {min, max}; }
inline LengthRule MinLength(std::size_t min) { return {min, std::numeric_limits<std::size_t>::max()}; }
inline LengthRule MaxLength(std::size_t max) { return {0, max}; }

struct OneOfRule {
  std::vector<nlohmann::json> allowed;
};
template <class... Values>
OneOfRule OneOf(Values&&... values) {
  return OneOfRule{{nlohmann::json(std::forward<Values>(values))...}};
}

// A predicate over the field's value; `message` follows the field's name
// when it fails: Check(IsMac, "is not a MAC address").
template <class Predicate>
struct CheckRule {
  Predicate predicate;
  std::string message;
};
template <class Predicate>
CheckRule<Predicate> Check(Predicate predicate, std::string message) {
  return {std::move(predicate), std::move(message)};
}

template <class T, class M, class... Rules>
struct FieldDecl {
  using Record = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  std::tuple<Rules...> rules;
  static constexpr bool kRequired = (std::is_same_v<Rules, RequiredRule> || ...);
};

template <class T, class M, class... Rules>
FieldDecl<T, M, Rules...> Field(std::string_view name, M T::*member, Rules... rules) {
  return {name, member, std::tuple<Rules...>(std::move(rules)...)};
}

template <class... Fields>
struct RecordDecl {
  std::tuple<Fields...> fields;
};
template <class... Fields>
RecordDecl<Fields...> Record(Fields... fields) {
  return {std::tuple<Fields...>(std::move(fields)...)};
}

}  // namespace binding

// How a record's fields are bound: by default its static Binding().
template <class T>
struct RecordBinding;
template <class T>
requires requires { T::Binding(); }
struct RecordBinding<T> {
  static const auto& Get() {
    static const auto decl = T::Binding();
    return decl;
  }
};

template <class T>
concept BindableRecord = requires {
  RecordBinding<T>::Get();
};

namespace binding_detail {

// The way to a value inside the document, kept on the stack and turned into
// text only for an error message.
struct PathLink {
  const PathLink* parent;
  std::string_view name;
  std::size_t index;
  bool isIndex;
};

// Input quoted in an error message is cut to this many bytes (on a UTF-8
// character boundary, "..." added), so that a message never echoes a body.
inline constexpr std::size_t kMaxExcerptBytes = 64;
inline constexpr std::size_t kMaxMessageBytes = 256;
std::string Excerpt(std::string_view text, std::size_t limit = kMaxExcerptBytes);
// A parser's message with the input it quotes cut to an excerpt.
std::string QuoteExcerpts(std::string_view message);

std::string Subject(const PathLink* path);  // `field "a.b[2]"`, or "request body"
Error Failure(const PathLink* path, std::string_view text);
std::string FormatNumber(double value);
std::size_t Utf8Length(std::string_view text);
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);
std::expected<nlohmann::json, Error> Parse(std::string_view text);

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class U, class C, class A>
struct IsTextMap<std::map<std::string, U, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class V>
std::optional<Error> Decode(const nlohmann::json& j, V& out, const PathLink* path);

template <class T, class Decl>
std::optional<Error> DecodeRecord(const nlohmann::json& j, T& out, const Decl& decl, const PathLink* path);

template <Integer V>
std::optional<Error> DecodeInteger(const nlohmann::json& j, V& out, const PathLink* path) {
  using Limits = std::numeric_limits<V>;
  auto range = [&] {
    return Failure(path, "must be an integer from " + std::to_string(Limits::min()) + " to " +
                             std::to_string(Limits::max()));
  };
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(Limits::max())) return range();
    out = static_cast<V>(v);
    return std::nullopt;
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<V>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max())) return range();
    } else {
      if (v < static_cast<std::int64_t>(Limits::min()) || v > static_cast<std::int64_t>(Limits::max())) {
        return range();
      }
    }
    out = static_cast<V>(v);
    return std::nullopt;
  }
  return Failure(path, "must be an integer");
}

template <class V>
std::optional<Error> Decode(const nlohmann::json& j, V& out, const PathLink* path) {
  if constexpr (IsOptional<V>::value) {
    if (j.is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!out) out.emplace();
    return Decode(j, *out, path);
  } else if constexpr (std::is_same_v<V, nlohmann::json>) {
    out = j;
    return std::nullopt;
  } else {
    if (j.is_null()) return std::nullopt;  // leaves the value as it was
    if constexpr (std::is_same_v<V, bool>) {
      if (!j.is_boolean()) return Failure(path, "must be a boolean");
      out = j.get<bool>();
    } else if constexpr (Integer<V>) {
      return DecodeInteger(j, out, path);
    } else if constexpr (std::is_floating_point_v<V>) {
      if (!j.is_number()) return Failure(path, "must be a number");
      out = j.get<V>();
    } else if constexpr (std::is_same_v<V, std::string>) {
      if (!j.is_string()) return Failure(path, "must be a string");
      out = j.get_ref<const std::string&>();
    } else if constexpr (IsVector<V>::value) {
      if (!j.is_array()) return Failure(path, "must be an array");
      out.clear();
      out.resize(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) {
        PathLink link{path, {}, i, true};
        if (auto error = Decode(j[i], out[i], &link)) return error;
      }
    } else if constexpr (IsTextMap<V>::value) {
      if (!j.is_object()) return Failure(path, "must be an object");
      out.clear();
      for (const auto& [key, value] : j.items()) {
        PathLink link{path, key, 0, false};
        if (auto error = Decode(value, out[key], &link)) return error;
      }
    } else if constexpr (BindableRecord<V>) {
      return DecodeRecord(j, out, RecordBinding<V>::Get(), path);
    } else {
      static_assert(sizeof(V) == 0, "this field type cannot be bound from JSON");
    }
    return std::nullopt;
  }
}

// ---- rules

template <class V>
requires(std::is_arithmetic_v<V> &&
         !std::is_same_v<V, bool>) std::optional<std::string> Apply(const binding::MinRule& rule,
                                                                    const V& value) {
  if (static_cast<double>(value) < rule.bound) return "must be at least " + FormatNumber(rule.bound);
  return std::nullopt;
}

template <class V>
requires(std::is_arithmetic_v<V> &&
         !std::is_same_v<V, bool>) std::optional<std::string> Apply(const binding::MaxRule& rule,
                                                                    const V& value) {
  if (static_cast<double>(value) > rule.bound) return "must be at most " + FormatNumber(rule.bound);
  return std::nullopt;
}

template <class V>
requires(std::is_same_v<V, std::string> || IsVector<V>::value ||
         IsTextMap<V>::value) std::optional<std::string> Apply(const binding::LengthRule& rule,
                                                               const V& value) {
  constexpr bool kText = std::is_same_v<V, std::string>;
  std::size_t length;
  if constexpr (kText) {
    length = Utf8Length(value);
  } else {
    length = value.size();
  }
  if (length < rule.min) {
    return kText ? "must be at least " + std::to_string(rule.min) + " characters long"
                 : "must have at least " + std::to_string(rule.min) + " items";
  }
  if (length > rule.max) {
    return kText ? "must be at most " + std::to_string(rule.max) + " characters long"
                 : "must have at most " + std::to_string(rule.max) + " items";
  }
  return std::nullopt;
}

std::optional<std::string> ApplyOneOf(const binding::OneOfRule& rule, const nlohmann::json& value);

template <class V>
requires(std::is_same_v<V, std::string> || (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>))
    std::optional<std::string> Apply(const binding::OneOfRule& rule, const V& value) {
  return ApplyOneOf(rule, nlohmann::json(value));
}

template <class V, class Predicate>
requires(!IsOptional<V>::value && std::predicate<const Predicate&, const V&>)
    std::optional<std::string> Apply(const binding::CheckRule<Predicate>& rule, const V& value) {
  if (!rule.predicate(value)) return rule.message;
  return std::nullopt;
}

// Rules apply to the value inside an optional.
template <class Rule, class U>
std::optional<std::string> Apply(const Rule& rule, const std::optional<U>& value) {
  if (!value) return std::nullopt;
  return Apply(rule, *value);
}

template <class V>
bool IsEmptyValue(const V& value) {
  if constexpr (std::is_same_v<V, std::string> || IsVector<V>::value || IsTextMap<V>::value) {
    return value.empty();
  } else if constexpr (IsOptional<V>::value) {
    return !value.has_value() || IsEmptyValue(*value);
  } else if constexpr (std::is_same_v<V, nlohmann::json>) {
    return value.is_null() || ((value.is_string() || value.is_array() || value.is_object()) && value.empty());
  } else {
    return false;
  }
}

template <class T, class Decl>
std::optional<Error> DecodeRecord(const nlohmann::json& j, T& out, const Decl& decl, const PathLink* path) {
  if (!j.is_object()) return Failure(path, "must be an object");
  constexpr std::size_t kCount = std::tuple_size_v<decltype(decl.fields)>;
  std::array<bool, kCount> present{};
  std::optional<Error> error;
  auto decodeField = [&](std::size_t index, const auto& field) {
    if (error) return;
    const nlohmann::json* member = FindMember(j, field.name);
    if (member == nullptr) return;
    present[index] = !member->is_null();
    PathLink link{path, field.name, 0, false};
    error = Decode(*member, out.*(field.member), &link);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (decodeField(I, std::get<I>(decl.fields)), ...); }
  (std::make_index_sequence<kCount>());
  if (error) return error;

  auto checkField = [&](std::size_t index, const auto& field) {
    if (error) return;
    PathLink link{path, field.name, 0, false};
    const auto& value = out.*(field.member);
    if constexpr (std::remove_cvref_t<decltype(field)>::kRequired) {
      if (!present[index] || IsEmptyValue(value)) {
        error = Failure(&link, "is required");
        return;
      }
    }
    if (!present[index]) return;
    std::apply(
        [&](const auto&... rules) {
          [[maybe_unused]] auto one = [&](const auto& rule) {
            // Required was checked above, on presence.
            if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(rule)>, binding::RequiredRule>) {
              if (error) return;
              if (auto text = Apply(rule, value)) error = Failure(&link, *text);
            }
          };
          (one(rules), ...);
        },
        field.rules);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (checkField(I, std::get<I>(decl.fields)), ...); }
  (std::make_index_sequence<kCount>());
  return error;
}

}  // namespace binding_detail

// Decodes `json` into `out` and checks the declared rules. On failure `out`
// may be partly filled.
template <class T>
std::expected<void, Error> FromJSON(const nlohmann::json& json, T& out) {
  if (auto error = binding_detail::Decode(json, out, nullptr)) return std::unexpected(std::move(*error));
  return {};
}

// Parses `text` (at most 512 levels deep) and binds it as FromJSON does.
// Failures have status 400: "invalid JSON: ..." or a field's message; input
// they quote is cut to kMaxExcerptBytes.
template <class T>
std::expected<void, Error> DecodeJSON(std::string_view text, T& out) {
  auto json = binding_detail::Parse(text);
  if (!json) return std::unexpected(std::move(json.error()));
  return FromJSON(*json, out);
}

// The failure (status 400) of a body bound from a request whose Content-Type
// is not JSON.
inline constexpr std::string_view kNotJSONContentType = "request Content-Type isn't application/json";

std::string_view RequestBody(const Context& c);
void FailBinding(Context& c);
// "application/json" or "application/<name>+json", without regard to case.
bool IsJSONContentType(std::string_view type);
// Fails with kNotJSONContentType unless the request says its body is JSON
// (or has no body in memory).
std::expected<void, Error> RequireJSONContentType(const Context& c);

// Binds the request body, which must be declared JSON; writes nothing, the
// caller decides the answer.
template <class T>
std::expected<void, Error> ShouldBindJSON(const Context& c, T& out) {
  if (auto typed = RequireJSONContentType(c); !typed) return typed;
  return DecodeJSON(RequestBody(c), out);
}

// As ShouldBindJSON, and on failure fixes the status at 400 (a body written
// later goes out under it) and aborts the handler chain.
template <class T>
std::expected<void, Error> BindJSON(Context& c, T& out) {
  auto result = ShouldBindJSON(c, out);
  if (!result) FailBinding(c);
  return result;
}

}  // namespace common::http
