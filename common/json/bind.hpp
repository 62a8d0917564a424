#pragma once

// Binding of JSON values into records whose fields are declared beside them:
//
//   struct CreateUser {
//     std::string name;
//     int age = 0;
//     std::optional<std::string> email;
//     std::vector<std::string> tags;
//
//     static auto Binding() {
//       using namespace common::json::binding;
//       return Record(Field("name", &CreateUser::name, Required, Length(1, 64)),
//                     Field("age", &CreateUser::age, Min(0), Max(150)),
//                     Field("email", &CreateUser::email),
//                     Field("tags", &CreateUser::tags, MaxLength(10)));
//     }
//   };
//
// Field types: bool, integers (range-checked), floating point, std::string,
// nlohmann::json (any value), std::optional, std::vector, std::map with text
// keys, and records that declare a binding (nested or in lists). Members
// match field names exactly, else without regard to ASCII case; unknown
// members are ignored; an absent member leaves the field as it was.
//
// Rules: Required (present, not null, and for texts, lists and objects not
// empty); Min/Max (numbers); Length/MinLength/MaxLength (characters of a
// text, items of a list or object); OneOf (texts or numbers); Check (any
// predicate, with its message). Every rule but Required checks a member only
// when it is present; rules on an optional check the value inside it. A rule
// that does not fit the field's type does not compile.
//
// For a record that cannot declare Binding() itself, specialize
// common::json::RecordBinding<T> with `static const auto& Get()`.
//
// This header stays light: the declarations become a table of plain data
// and function pointers, and the walk over the JSON value is compiled once in
// bind.cpp, so a translation unit that binds a record instantiates no JSON
// library code.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common::json {

// A text or a number, as OneOf lists them.
using Scalar = std::variant<std::string, std::int64_t, std::uint64_t, double>;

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
  std::vector<Scalar> allowed;
};

template <class V>
Scalar ToScalar(const V& value) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return Scalar(std::in_place_index<0>, std::string(std::string_view(value)));
  } else if constexpr (std::is_floating_point_v<V>) {
    return Scalar(std::in_place_index<3>, static_cast<double>(value));
  } else if constexpr (std::is_signed_v<V>) {
    return Scalar(std::in_place_index<1>, static_cast<std::int64_t>(value));
  } else {
    return Scalar(std::in_place_index<2>, static_cast<std::uint64_t>(value));
  }
}

template <class V>
concept TextValue = std::is_convertible_v<const V&, std::string_view>;
template <class V>
concept NumberValue =
    std::is_arithmetic_v<std::remove_cvref_t<V>> && !std::is_same_v<std::remove_cvref_t<V>, bool>;

// Texts only or numbers only.
template <class... Values>
requires(sizeof...(Values) > 0 && ((TextValue<Values> && ...) || (NumberValue<Values> && ...))) OneOfRule
    OneOf(Values&&... values) {
  return OneOfRule{{ToScalar(values)...}};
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
};

template <class T, class M, class... Rules>
FieldDecl<T, M, Rules...> Field(std::string_view name, M T::*member, Rules... rules);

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

// The two ways of binding. A request body is bound strictly: the first
// failure stops it and is reported in the API's words (`field "a.b[2]" must
// be a string`); whole numbers must be written as integers; a map is
// replaced; null empties an optional. A configuration is bound leniently:
// binding goes on after a failure so the fields that fit are filled, the
// first failure is reported in the configuration log's words (`json: cannot
// unmarshal string "x" into field a.b of type integer`); a whole number
// written with a fraction part fills an integer; a map's entries are merged
// into it; null leaves every field as it was.
struct BindOptions {
  enum class Texts : std::uint8_t { kRequestBody, kConfiguration };
  bool stopAtFirstError;
  bool wholeFloatsAsIntegers;
  bool mergeMaps;
  bool nullResetsOptional;
  Texts texts;
};
inline constexpr BindOptions kStrict{true, false, false, true, BindOptions::Texts::kRequestBody};
inline constexpr BindOptions kLenient{false, true, true, false, BindOptions::Texts::kConfiguration};

namespace bind_detail {

struct RecordDesc;

// How values of one C++ type are held, as far as the walk needs to know.
struct Codec {
  enum class Kind : std::uint8_t {
    kBool,
    kSigned,
    kUnsigned,
    kFloat,
    kString,
    kAny,
    kOptional,
    kList,
    kMap,
    kRecord
  };
  Kind kind;
  std::uint8_t size = 0;  // bytes of an integer or floating-point value
  std::int64_t min = 0;   // range of an integer
  std::uint64_t max = 0;
  const Codec& (*element)() = nullptr;  // optional, list, map
  bool (*has)(const void*) = nullptr;   // optional
  void (*reset)(void*) = nullptr;
  void* (*emplace)(void*) = nullptr;            // the optional's value, made if it is empty
  void* (*value)(void*) = nullptr;              // the optional's value
  std::size_t (*count)(const void*) = nullptr;  // list, map
  void (*clear)(void*) = nullptr;
  void (*resize)(void*, std::size_t) = nullptr;        // list
  void* (*at)(void*, std::size_t) = nullptr;           // list
  void* (*slot)(void*, const std::string&) = nullptr;  // map: the entry, made if absent
  const RecordDesc& (*record)() = nullptr;
};

struct RuleDesc {
  enum class Kind : std::uint8_t { kMin, kMax, kLength, kOneOf, kCheck };
  Kind kind;
  double bound = 0;
  std::size_t min = 0, max = 0;
  std::vector<Scalar> allowed;
  std::string message;
  std::shared_ptr<const void> predicate;
  bool (*test)(const void* predicate, const void* value) = nullptr;
};

using MemberBytes = std::array<unsigned char, sizeof(int RuleDesc::*)>;

struct FieldDesc {
  std::string_view name;
  const Codec& (*codec)();
  void* (*access)(const MemberBytes&, void* record);
  MemberBytes member;
  bool required = false;
  std::vector<RuleDesc> rules;
};

struct RecordDesc {
  std::vector<FieldDesc> fields;
};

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

// The type a rule looks at: the value inside optionals.
template <class V>
struct Unwrapped {
  using type = V;
};
template <class U>
struct Unwrapped<std::optional<U>> : Unwrapped<U> {};
template <class V>
using UnwrappedT = typename Unwrapped<V>::type;

template <class V>
concept Number = std::is_arithmetic_v<V> && !std::is_same_v<V, bool>;

template <class V>
const Codec& CodecOf();

template <class T>
const RecordDesc& DescOf();

template <class V>
constexpr Codec MakeCodec() {
  using K = Codec::Kind;
  if constexpr (std::is_same_v<V, bool>) {
    return Codec{.kind = K::kBool};
  } else if constexpr (std::is_integral_v<V>) {
    using L = std::numeric_limits<V>;
    return Codec{.kind = std::is_signed_v<V> ? K::kSigned : K::kUnsigned,
                 .size = sizeof(V),
                 .min = static_cast<std::int64_t>(L::min()),
                 .max = static_cast<std::uint64_t>(L::max())};
  } else if constexpr (std::is_floating_point_v<V>) {
    static_assert(sizeof(V) == sizeof(float) || sizeof(V) == sizeof(double), "unsupported floating type");
    return Codec{.kind = K::kFloat, .size = sizeof(V)};
  } else if constexpr (std::is_same_v<V, std::string>) {
    return Codec{.kind = K::kString};
  } else if constexpr (std::is_same_v<V, nlohmann::json>) {
    return Codec{.kind = K::kAny};
  } else if constexpr (IsOptional<V>::value) {
    using U = typename V::value_type;
    return Codec{.kind = K::kOptional,
                 .element = &CodecOf<U>,
                 .has = [](const void* p) { return static_cast<const V*>(p)->has_value(); },
                 .reset = [](void* p) { static_cast<V*>(p)->reset(); },
                 .emplace = [](void* p) -> void* {
                   auto& o = *static_cast<V*>(p);
                   if (!o) o.emplace();
                   return &*o;
                 },
                 .value = [](void* p) -> void* { return &**static_cast<V*>(p); }};
  } else if constexpr (IsVector<V>::value) {
    using U = typename V::value_type;
    return Codec{.kind = K::kList,
                 .element = &CodecOf<U>,
                 .count = [](const void* p) { return static_cast<const V*>(p)->size(); },
                 .clear = [](void* p) { static_cast<V*>(p)->clear(); },
                 .resize = [](void* p, std::size_t n) { static_cast<V*>(p)->resize(n); },
                 .at = [](void* p, std::size_t i) -> void* { return &(*static_cast<V*>(p))[i]; }};
  } else if constexpr (IsTextMap<V>::value) {
    using U = typename V::mapped_type;
    return Codec{
        .kind = K::kMap,
        .element = &CodecOf<U>,
        .count = [](const void* p) { return static_cast<const V*>(p)->size(); },
        .clear = [](void* p) { static_cast<V*>(p)->clear(); },
        .slot = [](void* p, const std::string& key) -> void* { return &(*static_cast<V*>(p))[key]; }};
  } else if constexpr (BindableRecord<V>) {
    return Codec{.kind = K::kRecord, .record = &DescOf<V>};
  } else {
    static_assert(sizeof(V) == 0, "this field type cannot be bound from JSON");
  }
}

template <class V>
inline constexpr Codec kCodec = MakeCodec<V>();

template <class V>
const Codec& CodecOf() {
  return kCodec<V>;
}

// Whether a rule fits a field of type V (the value inside optionals).
template <class Rule, class V>
struct RuleFits : std::false_type {};
template <class V>
struct RuleFits<binding::RequiredRule, V> : std::true_type {};
template <class V>
struct RuleFits<binding::MinRule, V> : std::bool_constant<Number<UnwrappedT<V>>> {};
template <class V>
struct RuleFits<binding::MaxRule, V> : std::bool_constant<Number<UnwrappedT<V>>> {};
template <class V>
struct RuleFits<binding::LengthRule, V>
    : std::bool_constant<std::is_same_v<UnwrappedT<V>, std::string> || IsVector<UnwrappedT<V>>::value ||
                         IsTextMap<UnwrappedT<V>>::value> {};
template <class V>
struct RuleFits<binding::OneOfRule, V>
    : std::bool_constant<std::is_same_v<UnwrappedT<V>, std::string> || Number<UnwrappedT<V>>> {};
template <class P, class V>
struct RuleFits<binding::CheckRule<P>, V>
    : std::bool_constant<std::predicate<const P&, const UnwrappedT<V>&>> {};

template <class V, class P>
bool TestPredicate(const void* predicate, const void* value) {
  return (*static_cast<const P*>(predicate))(*static_cast<const V*>(value));
}

template <class V, class Rule>
void AddRule(FieldDesc& field, const Rule& rule) {
  using K = RuleDesc::Kind;
  if constexpr (std::is_same_v<Rule, binding::RequiredRule>) {
    field.required = true;
  } else if constexpr (std::is_same_v<Rule, binding::MinRule>) {
    field.rules.push_back(RuleDesc{.kind = K::kMin, .bound = rule.bound});
  } else if constexpr (std::is_same_v<Rule, binding::MaxRule>) {
    field.rules.push_back(RuleDesc{.kind = K::kMax, .bound = rule.bound});
  } else if constexpr (std::is_same_v<Rule, binding::LengthRule>) {
    field.rules.push_back(RuleDesc{.kind = K::kLength, .min = rule.min, .max = rule.max});
  } else if constexpr (std::is_same_v<Rule, binding::OneOfRule>) {
    field.rules.push_back(RuleDesc{.kind = K::kOneOf, .allowed = rule.allowed});
  } else {
    using P = decltype(rule.predicate);
    field.rules.push_back(RuleDesc{.kind = K::kCheck,
                                   .message = rule.message,
                                   .predicate = std::make_shared<const P>(rule.predicate),
                                   .test = &TestPredicate<UnwrappedT<V>, P>});
  }
}

template <class T, class D, class M>
void* Access(const MemberBytes& bytes, void* record) {
  M D::*member;
  std::memcpy(&member, bytes.data(), sizeof member);
  return &(static_cast<T*>(record)->*member);
}

template <class T, class D, class M, class... Rules>
FieldDesc MakeField(const binding::FieldDecl<D, M, Rules...>& decl) {
  static_assert(sizeof(M D::*) == sizeof(MemberBytes), "member pointers of an unexpected size");
  FieldDesc field{.name = decl.name, .codec = &CodecOf<M>, .access = &Access<T, D, M>, .member = {}};
  M D::*member = decl.member;
  std::memcpy(field.member.data(), &member, sizeof member);
  std::apply([&](const auto&... rules) { (AddRule<M>(field, rules), ...); }, decl.rules);
  return field;
}

template <class T>
const RecordDesc& DescOf() {
  static const RecordDesc desc = [] {
    RecordDesc d;
    const auto& decl = RecordBinding<T>::Get();
    std::apply([&](const auto&... fields) { (d.fields.push_back(MakeField<T>(fields)), ...); }, decl.fields);
    return d;
  }();
  return desc;
}

// Input quoted in an error message is cut to this many bytes (on a UTF-8
// character boundary, "..." added), so that a message never echoes a body.
inline constexpr std::size_t kMaxExcerptBytes = 64;
inline constexpr std::size_t kMaxMessageBytes = 256;
std::string Excerpt(std::string_view text, std::size_t limit = kMaxExcerptBytes);
// A parser's message with the input it quotes cut to an excerpt.
std::string QuoteExcerpts(std::string_view message);

// The member called `name`, else the first whose name equals it without
// regard to ASCII case; nullptr when there is none or `object` is no object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

// Binds `value` into the object at `out`, whose type `codec` describes; the
// first failure's text, if any.
std::optional<std::string> Bind(const nlohmann::json& value, void* out, const Codec& codec,
                                const BindOptions& options);

}  // namespace bind_detail

namespace binding {

template <class T, class M, class... Rules>
FieldDecl<T, M, Rules...> Field(std::string_view name, M T::*member, Rules... rules) {
  static_assert((bind_detail::RuleFits<Rules, M>::value && ...), "a rule does not fit the field's type");
  return {name, member, std::tuple<Rules...>(std::move(rules)...)};
}

}  // namespace binding

// Binds `value` into `out` and checks the declared rules; the first
// failure's text. On failure `out` may be partly filled.
template <class T>
std::optional<std::string> Bind(const nlohmann::json& value, T& out, const BindOptions& options) {
  return bind_detail::Bind(value, &out, bind_detail::CodecOf<T>(), options);
}

// Parses `text` (at most 512 levels deep) and binds it strictly. Failures:
// "invalid JSON: ..." or a field's message; input they quote is cut to an
// excerpt.
std::optional<std::string> ParseAndBind(std::string_view text, void* out, const bind_detail::Codec& codec);

}  // namespace common::json
