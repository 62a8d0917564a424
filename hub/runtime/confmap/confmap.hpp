#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "hub/runtime/confmap/bind.hpp"

namespace hub::confmap {

// The hub's configuration: a JSON text read by dotted paths ("runtime.logging.rotate";
// a numeric part selects a list element). Look-ups never fail: each says
// whether the path exists (also when it holds null) and converts loosely.
// A map is written only before the boot begins and read afterwards, so it
// carries no lock; sub-maps are independent copies.
class ConfMap {
 public:
  ConfMap();
  explicit ConfMap(std::string text);

  // Fills keys that are missing; the map's own values win.
  ConfMap& Addon(std::string_view text);
  template <BindableRecord T>
  std::expected<void, std::string> BindJSON(T& target) const;
  template <BindableRecord T>
  std::expected<void, std::string> BindResourceJSON(std::string_view path, T& target) const;
  const std::string& Bytes() const { return data_; }
  std::pair<bool, bool> GetBool(std::string_view path) const;
  std::pair<ConfMap, bool> GetConfMap(std::string_view path) const;
  std::pair<double, bool> GetFloat(std::string_view path) const;
  std::pair<int64_t, bool> GetInt(std::string_view path) const;
  std::pair<std::string, bool> GetString(std::string_view path) const;
  // The given text's values win.
  ConfMap& Override(std::string_view text);
  std::string String() const { return data_; }

  // The value at a path, or nullptr.
  const nlohmann::json* Find(std::string_view path) const;

 private:
  ConfMap& Merge(std::string_view text, bool givenWins);
  void SetText(std::string text);

  std::string data_;
  nlohmann::json doc_;  // data_ parsed as written (a discarded value when it is not JSON)
};

// The configuration text with the value of every credential key (password,
// rootPw, authPassowrd, privatePassword, readComm, writeComm), at any depth,
// replaced by a mask, for logging.
std::string MaskCredentials(std::string_view text);

template <BindableRecord T>
std::expected<void, std::string> BindValue(const nlohmann::json& value, T& target) {
  if (value.is_discarded()) return std::unexpected("invalid character in JSON text");
  if (auto error = ::common::json::Bind(value, target, ::common::json::kLenient))
    return std::unexpected(*error);
  return {};
}

template <BindableRecord T>
std::expected<void, std::string> ConfMap::BindJSON(T& target) const {
  return BindValue(doc_, target);
}

template <BindableRecord T>
std::expected<void, std::string> ConfMap::BindResourceJSON(std::string_view path, T& target) const {
  const nlohmann::json* value = Find(path);
  if (value == nullptr) return std::unexpected("resource not found");
  return BindValue(*value, target);
}

}  // namespace hub::confmap
