#pragma once

#include <cmath>
#include <concepts>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace hub::confmap {

class Binder;

// A record binds from a JSON object when it offers
//   void BindFields(hub::confmap::Binder& b, Record& r) { b("key", r.Field); ... }
// found by argument-dependent lookup.
template <typename T>
concept BindableRecord = requires(Binder& b, T& t) {
  BindFields(b, t);
};

// Fills record fields from a JSON object with the usual loose rules of
// configuration: keys match exactly or else without regard to case, unknown
// keys are ignored, null leaves a field as it was, and a value of the wrong
// kind (or a fraction for an integer) is an error. Binding goes on after an
// error, so the fields that do fit are filled; the first error is kept.
class Binder {
 public:
  explicit Binder(const nlohmann::json& object, std::string context = {})
      : object_(object), context_(std::move(context)) {}

  template <typename T>
  Binder& operator()(std::string_view key, T& field) {
    if (!object_.is_object()) return *this;
    const nlohmann::json* value = Find(key);
    if (value != nullptr)
      Decode(*value, field, context_.empty() ? std::string(key) : context_ + "." + std::string(key));
    return *this;
  }

  const std::optional<std::string>& error() const { return error_; }

  template <typename T>
  void Decode(const nlohmann::json& v, T& out, const std::string& where) {
    if (v.is_null()) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return Fail(v, where, "bool");
      out = v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (!v.is_number()) return Fail(v, where, "integer");
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
            d > static_cast<double>(std::numeric_limits<T>::max())) {
          return Fail(v, where, "integer");
        }
        out = static_cast<T>(d);
      } else if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(v, where, "integer");
        out = static_cast<T>(u);
      } else {
        auto i = v.get<int64_t>();
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
          return Fail(v, where, "integer");
        }
        out = static_cast<T>(i);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return Fail(v, where, "number");
      out = v.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail(v, where, "string");
      out = v.get<std::string>();
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      out = v;
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type inner{};
      if (out) inner = *out;
      Decode(v, inner, where);
      out = std::move(inner);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return Fail(v, where, "list");
      T list;
      for (const auto& element : v) {
        typename T::value_type item{};
        Decode(element, item, where);
        list.push_back(std::move(item));
      }
      out = std::move(list);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return Fail(v, where, "object");
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename T::mapped_type item{};
        if (auto existing = out.find(it.key()); existing != out.end()) item = existing->second;
        Decode(it.value(), item, where + "." + it.key());
        out[it.key()] = std::move(item);
      }
    } else {
      static_assert(BindableRecord<T>, "field type cannot be bound from JSON");
      if (!v.is_object()) return Fail(v, where, "object");
      Binder inner(v, where);
      BindFields(inner, out);
      if (inner.error() && !error_) error_ = inner.error();
    }
  }

 private:
  template <typename T>
  struct IsOptional : std::false_type {};
  template <typename U>
  struct IsOptional<std::optional<U>> : std::true_type {};
  template <typename T>
  struct IsVector : std::false_type {};
  template <typename U, typename A>
  struct IsVector<std::vector<U, A>> : std::true_type {};
  template <typename T>
  struct IsStringMap : std::false_type {};
  template <typename U, typename C, typename A>
  struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};

  const nlohmann::json* Find(std::string_view key) const;
  void Fail(const nlohmann::json& v, const std::string& where, std::string_view want);

  const nlohmann::json& object_;
  std::string context_;
  std::optional<std::string> error_;
};

}  // namespace hub::confmap
