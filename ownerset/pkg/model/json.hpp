#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ownerset/pkg/model/time.hpp"
#include "ownerset/pkg/model/uuid.hpp"

// JSON forms of the value types and the dotted-path reads of stored JSON.
namespace ownerset::model {

// Object keys keep the order in which the API forms list them.
using Json = nlohmann::ordered_json;

void to_json(Json& j, const Uuid& id);
void to_json(Json& j, const Time& t);  // RFC 3339 with nanoseconds

// Parses stored JSON text; nullopt when it is empty or not JSON.
std::optional<Json> ParseJson(std::string_view text);

// The value at a dotted path: keys separated by '.', every other character
// literal ("data./4/0/4/0" is the key "/4/0/4/0" inside "data"). nullptr when
// absent; a JSON null is present.
const Json* Lookup(const Json& root, std::string_view path);
// A JSON string's content, the JSON text of any other value, or the empty
// text for nullptr.
std::string AsText(const Json* value);
// A number cut toward zero, a text read as a number, true as 1, else 0.
std::int64_t AsInt(const Json* value);

}  // namespace ownerset::model
