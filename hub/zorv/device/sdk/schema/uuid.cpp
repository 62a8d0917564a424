/*
 * Wraps the common UUID functions and turns a refused text into an error message of bounded
 * length.
 */
#include "hub/zorv/device/sdk/schema/uuid.hpp"

#include "common/uuid/uuid.hpp"

namespace hub::device::schema {

namespace {

std::string Invalid(std::string_view text) { return "invalid UUID: " + std::string(text.substr(0, 64)); }

}  // namespace

std::string NewUUID() { return common::uuid::NewRandom(); }

std::expected<std::string, std::string> ParseUUID(std::string_view text) {
  auto canonical = common::uuid::Canonical(text);
  if (!canonical) return std::unexpected(Invalid(text));
  return *canonical;
}

std::expected<std::string, std::string> ParseUUIDStrict(std::string_view text) {
  // Of the accepted forms only the hyphenated one has 36 characters: braces make 38, the prefix
  // 45, bare digits 32.
  if (text.size() != 36) return std::unexpected(Invalid(text));
  return ParseUUID(text);
}

}  // namespace hub::device::schema
