#include "plugins/platform/settings.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace plugins::platform {

struct Settings::Data {
  nlohmann::json object = nlohmann::json::object();
};

Settings::Settings() : data_(std::make_unique<Data>()) {}
Settings::~Settings() = default;
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;

namespace {
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::int64_t Settings::Int(std::string_view key, std::int64_t fallback) const {
  const auto* v = Member(data_->object, key);
  return v && v->is_number_integer() ? v->get<std::int64_t>() : fallback;
}

std::string Settings::Text(std::string_view key, std::string_view fallback) const {
  const auto* v = Member(data_->object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

bool Settings::Bool(std::string_view key, bool fallback) const {
  const auto* v = Member(data_->object, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::expected<Settings, std::string> Settings::Parse(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::unexpected(std::string("settings are not a JSON object"));
  }
  Settings s;
  s.data_->object = std::move(parsed);
  return s;
}

std::expected<Settings, std::string> LoadSettings(const char* environment_variable) {
  const char* path = std::getenv(environment_variable);
  if (!path || !*path) return Settings();
  std::string where = std::string(environment_variable) + " (" + path + "): ";
  constexpr long long kLimit = 1 << 20;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return std::unexpected(where + "cannot be opened");
  struct stat st {};
  std::string error;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    error = "writable by others than its owner";
  } else if (st.st_size > kLimit) {
    error = "larger than 1 MiB";
  }
  std::string text;
  if (error.empty()) {
    text.resize(static_cast<std::size_t>(st.st_size));
    if (std::fread(text.data(), 1, text.size(), f) != text.size()) error = "cannot be read";
  }
  std::fclose(f);
  if (!error.empty()) return std::unexpected(where + error);
  auto parsed = Settings::Parse(text);
  if (!parsed) return std::unexpected(where + parsed.error());
  return parsed;
}

}  // namespace plugins::platform
