/*
 * Builds two constant lookup tables and one copied environment value during static initialisation.
 */
#include "ownerset/pkg/authorize/authorize.hpp"

#include <cstdlib>

namespace ownerset::authorize {

const std::map<std::string, std::int64_t> RolePermissionNameMap = {
    {"Admin", 1}, {"Supervisor", 2}, {"User", 3}, {"Provisioner", 4}};

const std::set<std::string> provisionerAllowedPaths = {"/enrollments", "/login"};

const std::string NODEWARD_URL = [] {
  // getenv gives null for an unset name, which std::string cannot be built from.
  const char* value = std::getenv("NODEWARD_URL");
  return std::string(value != nullptr ? value : "");
}();

}  // namespace ownerset::authorize
