#include "hub/zorv/device/sdk/schema/uuid.hpp"

#include <uuid/uuid.h>

#include <cctype>

namespace hub::device::schema {

namespace {

std::string Invalid(std::string_view text) { return "invalid UUID: " + std::string(text.substr(0, 64)); }

// 32 hexadecimal digits, optionally with hyphens at the canonical places.
std::expected<std::string, std::string> Canonical(std::string_view text, std::string_view original) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::unexpected(Invalid(original));
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::unexpected(Invalid(original));
  }
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(hex[i]);
    if (!std::isxdigit(ch)) return std::unexpected(Invalid(original));
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(ch)));
  }
  return out;
}

}  // namespace

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::expected<std::string, std::string> ParseUUID(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  return Canonical(body, text);
}

std::expected<std::string, std::string> ParseUUIDStrict(std::string_view text) {
  if (text.size() != 36) return std::unexpected(Invalid(text));
  return Canonical(text, text);
}

}  // namespace hub::device::schema
