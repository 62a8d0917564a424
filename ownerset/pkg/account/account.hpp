#pragma once

#include <cstdint>
#include <map>
#include <string>

// Values of the web service's account package, fixed when the program starts.
namespace ownerset::account {

// Role name to role id of the built-in roles.
extern const std::map<std::string, std::int64_t> RolePermissionNameMap;

}  // namespace ownerset::account
