#include "hub/pkg/quarn/plugins/common/common.hpp"

#include <nlohmann/json.hpp>

namespace hub::quarn::plugins {

logger::LoggerPtr SharedLogger() {
  static const logger::LoggerPtr shared = [] {
    auto made = logger::NewProdLogger();
    // Standard error closed: the logger still takes lines, nobody reads them.
    return made ? *made : logger::NewLogger(logger::Options{.sink = [](std::string_view) {}});
  }();
  return shared;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace hub::quarn::plugins
