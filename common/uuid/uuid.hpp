#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The one reader of UUID texts for every program: devices, enrolment ids and
// REST paths name the same ids in several written forms.
namespace common::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// The 16 bytes of a UUID written in one of the usual text forms: canonical
// 8-4-4-4-12, 32 hex digits, in braces ({8-4-4-4-12}), or with the
// "urn:uuid:" prefix; hex digits in either case. Anything else: nullopt.
std::optional<Bytes> Parse(std::string_view text);

// The canonical text: 36 characters, lower-case, hyphens after the 8th,
// 12th, 16th and 20th digit.
std::string Format(const Bytes& bytes);

// Parse followed by Format.
std::optional<std::string> Canonical(std::string_view text);

// A fresh random (version 4) UUID in canonical text.
std::string NewRandom();

}  // namespace common::uuid
