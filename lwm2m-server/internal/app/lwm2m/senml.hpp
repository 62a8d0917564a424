#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lwm2m::app {

// One SenML JSON record as the server reads it.
struct SenMLRecord {
  std::string BaseName;  // "bn"
  std::string Name;      // "n"
  std::optional<std::string> StringValue;  // "vs"
  std::optional<double> Value;             // "v"
  std::optional<std::string> DataValue;    // "vd"
  std::optional<bool> BoolValue;           // "vb"
};

using JSONPayload = std::vector<SenMLRecord>;

// Decodes a pack: a JSON list of records (null is an empty pack); member
// names are matched exactly, else without regard to case; other members are
// ignored; a member of the wrong type fails.
std::expected<JSONPayload, std::string> DecodeSenML(std::string_view text);

// The pack as text for logs.
std::string PackText(const JSONPayload& pack);

}  // namespace lwm2m::app
