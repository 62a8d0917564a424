#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/http/binding.hpp"
#include "hub/runtime/auth/model/model.hpp"

// The small JSON settings and state files of account lockout and address
// bans. A record type offers `static auto Binding()` (common/http binding)
// for reading and `ToJSON(const T&)` (found by argument-dependent lookup)
// for writing.
namespace hub::auth::authlock::config {

// Reads the file into `target`; keys absent from the file leave the
// target's values, and on any failure the target is left as it was.
template <typename T>
std::expected<void, std::string> LoadConfig(const std::filesystem::path& path, T* target) {
  if (target == nullptr) return std::unexpected("nil conf object");
  auto text = model::ReadFile(path);
  if (!text) return std::unexpected("ReadFile fail: " + text.error());
  T decoded = *target;
  if (auto bound = common::http::DecodeJSON(*text, decoded); !bound) {
    return std::unexpected("json.Unmarshal fail: " + bound.error().message);
  }
  *target = std::move(decoded);
  return {};
}

// Writes the record as JSON (directories 0755, file 0644), whole or not at all.
template <typename T>
std::expected<void, std::string> SaveConfig(const std::filesystem::path& path, const T* record) {
  if (record == nullptr) return std::unexpected("nil conf object");
  std::string text;
  try {
    text = ToJSON(*record).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("json.Marshal fail: ") + e.what());
  }
  if (auto written = model::WriteFileAtomic(path, text); !written) {
    return std::unexpected("WriteFile fail: " + written.error());
  }
  return {};
}

}  // namespace hub::auth::authlock::config
