/*
 * Holds one parsed JSON object and answers typed lookups in it, giving the caller's fallback when
 * a key is missing or its value has another type. Parse is the way text gets in; a default-made
 * Settings holds an empty object, so every lookup falls back.
 */
#include "plugins/platform/settings.hpp"

#include <nlohmann/json.hpp>

namespace plugins::platform {

struct Settings::Data {
  nlohmann::json object = nlohmann::json::object();
};

Settings::Settings() : data_(std::make_unique<Data>()) {}
// Defaulted here, where Data is complete, because unique_ptr needs that to delete it.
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
  // Nothing is converted: 250.0 or "250" gives the fallback.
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
  // The false turns exceptions off, so bad text comes back as a discarded value.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::unexpected(std::string("settings are not a JSON object"));
  }
  Settings s;
  s.data_->object = std::move(parsed);
  return s;
}

}  // namespace plugins::platform
