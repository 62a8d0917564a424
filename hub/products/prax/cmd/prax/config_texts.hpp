#pragma once

#include <string_view>

namespace hub::prax {

// The daemon's built-in configuration. The override text wins over every
// module default; each module's defaults only fill what is still missing.
// Credentials here are settings (masked in every log line), not constants.
extern const std::string_view kOverrideConfig;
extern const std::string_view kRuntimeDefaults;
extern const std::string_view kDevicemgrDefaults;
extern const std::string_view kRemoteDeviceHubDefaults;

}  // namespace hub::prax
