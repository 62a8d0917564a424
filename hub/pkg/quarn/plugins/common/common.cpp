/*
 * Finds JSON object members by name, reads settings files through that lookup and provides one
 * logger shared across callers. A file's text passes through ParseJSON, which reports malformed
 * input as a discarded value instead of throwing, and ReadSettings turns that into an error
 * string. TakeText then copies single members out, and FatalSettings splits such an error string
 * at its first colon and space for the log.
 */
#include "hub/pkg/quarn/plugins/common/common.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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

// Folds only A to Z, so bytes outside ASCII must match exactly and the locale plays no part.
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
  // The exact lookup must precede the scan: keys are kept sorted with capitals first, so for
  // "auth" the scan alone would stop at "AUTH" even when "auth" is present. The returned pointer
  // refers into the object and is good only while that member lives.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

nlohmann::json ParseJSON(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  // The false argument turns parse exceptions off, so a syntax error comes back as a discarded
  // value.
  return nlohmann::json::parse(text, nullptr, false);
}

std::expected<void, std::string> ReadSettings(const std::string& path, nlohmann::json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("Read config file error: open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file gives an empty text, which does not parse. The result is stored before the
  // checks, so a failed parse still replaces what the caller had in out.
  out = ParseJSON(text.str());
  if (out.is_discarded()) return std::unexpected("Unmarshal config file error: not a JSON text");
  if (!out.is_object()) return std::unexpected("Unmarshal config file error: not a JSON object");
  return {};
}

std::expected<void, std::string> TakeText(const nlohmann::json& object, const char* key, std::string& out) {
  const auto* v = FindKey(object, key);
  // Absent and null both count as success and leave out untouched, so a default set beforehand
  // survives.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string())
    return std::unexpected(fmt::format("Unmarshal config file error: {} is not a text", key));
  out = v->get<std::string>();
  return {};
}

void FatalSettings(const logger::LoggerPtr& log, std::string_view error) {
  // The first separator ends the prefix, and later ones stay in the cause: "Read config file
  // error: open a: denied" splits into "Read config file error: " and "open a: denied".
  std::size_t colon = error.find(": ");
  log->Fatal(error.substr(0, colon + 2), {logger::Error(error.substr(colon + 2))});
}

}  // namespace hub::quarn::plugins
