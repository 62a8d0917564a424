#pragma once

#include <nlohmann/json_fwd.hpp>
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

}  // namespace hub::quarn::plugins
