#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace hub::device::schema {

// A fresh random (version 4) UUID in canonical text.
std::string NewUUID();

// The canonical (lower-case, 36-character) text of a UUID written in one of
// the usual forms: canonical in any case, in braces, with the "urn:uuid:"
// prefix, or as 32 hexadecimal digits. Anything else: "invalid UUID: <text>"
// (the text cut to 64 bytes).
std::expected<std::string, std::string> ParseUUID(std::string_view text);

// Only the 36-character form with hyphens, in any case.
std::expected<std::string, std::string> ParseUUIDStrict(std::string_view text);

}  // namespace hub::device::schema
