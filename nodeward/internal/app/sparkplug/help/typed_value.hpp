#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace org::eclipse::tahu::protobuf {
class Payload_Template;
}

// Values of Sparkplug B metrics as the host stores and reports them.
namespace nodeward::help {

namespace pb = org::eclipse::tahu::protobuf;

struct TypedValue;
using List = std::vector<TypedValue>;
// Members in ascending byte order of their keys, as JSON writes them.
using Object = std::map<std::string, TypedValue, std::less<>>;

// Bytes, or absent bytes (written as null).
struct Bytes {
  std::string data;
  bool present = false;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A Sparkplug B Template message held as such; null when absent.
using Template = std::shared_ptr<const pb::Payload_Template>;

// The seventeen kinds, in the order of TypedValue's alternatives.
enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat,
  kDouble,
  kText,
  kBytes,
  kList,
  kObject,
  kTemplate,
};

// How payload integers are kinded, chosen once per host instance: nodeward
// gives each integer type its own width and sign; the hub's host keeps the
// whole value field as an unsigned number (its callers read them so), so an
// Int8 whose field holds 4294967295 shows 4294967295, not -1.
enum class Typing : std::uint8_t { kNodeward, kHub };

struct TypedValue {
  using Variant = std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                               std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float, double,
                               std::string, Bytes, List, Object, Template>;
  Variant v;

  TypedValue() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, TypedValue>) &&
           (!std::is_same_v<std::remove_cvref_t<T>, const char*>)
  TypedValue(T&& value) : v(std::forward<T>(value)) {}
  TypedValue(const char* text) : v(std::string(text)) {}

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool IsNull() const { return v.index() == 0; }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* Get() {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const TypedValue& a, const TypedValue& b);
};

// Two values are of one kind only when their kinds are equal.
inline bool SameKind(const TypedValue& a, const TypedValue& b) { return a.kind() == b.kind(); }

// Compact JSON of a value: integers exact, floats in the shortest form of
// their own width, texts with <>& escaped, bytes as Base64, objects with
// their keys in ascending order, Templates in the payload form. A float that
// is not a number or infinite has no JSON form: the failure names it.
std::expected<std::string, std::string> ToJSON(const TypedValue& value);
std::expected<void, std::string> AppendJSON(std::string& out, const TypedValue& value);

}  // namespace nodeward::help
