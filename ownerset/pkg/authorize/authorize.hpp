#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

// Values of the web service's authorisation package, fixed when the program
// starts (before .env is read).
namespace ownerset::authorize {

// Role name to role id of the built-in roles.
extern const std::map<std::string, std::int64_t> RolePermissionNameMap;
// The request paths open to the Provisioner role.
extern const std::set<std::string> provisionerAllowedPaths;
// The environment variable NODEWARD_URL at start; empty when unset.
extern const std::string NODEWARD_URL;

}  // namespace ownerset::authorize
