#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "hub/pkg/quarn/logger/logger.hpp"

namespace hub::quarn::plugins {

// The logger the plug-ins share, made on first use with the production
// settings; each plug-in takes a named child of it.
logger::LoggerPtr SharedLogger();

// The member of a settings object that fills the field `key`: the member
// named exactly so, else one whose name differs only in letter case; null
// when there is none.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// The JSON value of a settings text; discarded (see nlohmann's
// is_discarded) when the text is not one whole JSON text. A NUL byte makes it
// malformed wherever it is: the parser would stop there and take the rest
// of the text unread.
nlohmann::json ParseJSON(std::string_view text);

// A plug-in's settings file, which must hold a JSON object. Errors: "Read
// config file error: " or "Unmarshal config file error: " followed by the
// cause.
std::expected<void, std::string> ReadSettings(const std::string& path, nlohmann::json& out);

// The text member `key` (see FindKey) into `out`, when present and not null.
// Error: "Unmarshal config file error: <key> is not a text".
std::expected<void, std::string> TakeText(const nlohmann::json& object, const char* key, std::string& out);

// Ends the program over a settings error of ReadSettings' form: its prefix
// as the message, the cause as the error field.
[[noreturn]] void FatalSettings(const logger::LoggerPtr& log, std::string_view error);

}  // namespace hub::quarn::plugins
