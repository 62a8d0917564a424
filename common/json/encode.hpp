#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace common::json {

// Compact JSON text as the system's peers expect it: "<", ">" and "&" inside
// texts written as \u003c, \u003e and \u0026 (so the text is safe inside HTML),
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and floating
// numbers in their shortest form without a trailing ".0" (1.0 is written 1,
// very large or small magnitudes with an exponent).
std::string Encode(const nlohmann::json& value);
void EncodeTo(std::string& out, const nlohmann::json& value);
// The same for objects that keep their members in insertion order, for records
// whose keys go out in their declared order.
std::string Encode(const nlohmann::ordered_json& value);
void EncodeTo(std::string& out, const nlohmann::ordered_json& value);
// A single text as Encode writes it, without first copying it into a value.
void EncodeTextTo(std::string& out, std::string_view text);

// Shortest decimal text of a double as Encode writes it.
std::string FormatNumber(double value);
// The same for a 32-bit float: the shortest decimal that reads back as that
// float (0.1f is written 0.1, not as its double widening).
std::string FormatNumber(float value);

// Parses a JSON text into a generic value in which every number is a double,
// as a loosely typed decoder holds it (whole numbers beyond 2^53 round).
// Returns a discarded value when the text is not JSON.
nlohmann::json DecodeGeneric(std::string_view text);

// Whether the arrays and objects of a JSON text nest no deeper than `limit`,
// counted outside strings before any value is built, so that a hostile text
// cannot make the recursive parts of decoding, copying or printing run out of
// stack. Says nothing of whether the text is valid JSON.
bool DepthWithin(std::string_view text, std::size_t limit);

}  // namespace common::json
