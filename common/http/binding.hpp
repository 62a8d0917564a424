#pragma once

// Decoding of JSON request bodies into records, with validation rules
// declared beside the record's fields (the strict binding of
// common/json/bind.hpp):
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
// common::json::RecordBinding<T> with `static const auto& Get()`.

#include <expected>
// Callers hand in and declare nlohmann::json values; the binding itself
// needs only the forward declarations of common/json/bind.hpp.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/http/error.hpp"
#include "common/json/bind.hpp"

namespace common::http {

class Context;

// The declarations (Record, Field and the rules) are the shared ones of
// common/json/bind.hpp; so is RecordBinding, specialized there.
namespace binding = ::common::json::binding;
using ::common::json::BindableRecord;
using ::common::json::RecordBinding;

namespace binding_detail {
using ::common::json::bind_detail::Excerpt;
using ::common::json::bind_detail::FindMember;
using ::common::json::bind_detail::kMaxExcerptBytes;
using ::common::json::bind_detail::QuoteExcerpts;
}  // namespace binding_detail

// Decodes `json` into `out` and checks the declared rules. On failure `out`
// may be partly filled.
template <class T>
std::expected<void, Error> FromJSON(const nlohmann::json& json, T& out) {
  if (auto error = ::common::json::Bind(json, out, ::common::json::kStrict)) {
    return std::unexpected(Error{400, std::move(*error)});
  }
  return {};
}

// Parses `text` (at most 512 levels deep) and binds it as FromJSON does.
// Failures have status 400: "invalid JSON: ..." or a field's message; input
// they quote is cut to kMaxExcerptBytes.
template <class T>
std::expected<void, Error> DecodeJSON(std::string_view text, T& out) {
  if (auto error = ::common::json::ParseAndBind(text, &out, ::common::json::bind_detail::CodecOf<T>())) {
    return std::unexpected(Error{400, std::move(*error)});
  }
  return {};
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
