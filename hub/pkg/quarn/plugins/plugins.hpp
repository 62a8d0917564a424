#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "hub/pkg/quarn/broker/config.hpp"

namespace hub::quarn::plugins {

// The `plugins` member of the broker configuration: an object naming the
// authentication plug-in under "Auth" and the bridge plug-in under "Bridge"
// (member names in any letter case; others ignored). Unknown or empty names
// give the allow-all and do-nothing plug-ins. A text that is not such an
// object is an error and sets nothing; so is an ACL file that cannot be
// loaded.
std::expected<void, std::string> UnmarshalJSON(std::string_view json, broker::Plugins& out);

}  // namespace hub::quarn::plugins
