#pragma once

#include <string>
#include <string_view>

// Values of the web service's shared package, fixed when the program starts.
namespace ownerset::common {

// The environment variable RTM_URL as the process started with it (a .env
// file loaded later does not change it); empty when unset.
extern const std::string RTM_URL;

// Turns every CR LF and every two-character sequence backslash-n into one
// line feed, scanning left to right.
std::string ReplaceNewlines(std::string_view text);

// One or more ASCII letters, digits, '.', '_', '+', '-' or '~'.
inline constexpr std::string_view kSafeFilenamePattern = "^[a-zA-Z0-9._+\\-~]+$";
bool IsSafeFilename(std::string_view name);

}  // namespace ownerset::common
