/*
 * Holds a fixed role table; being const, it is read with find or at.
 */
#include "ownerset/pkg/account/account.hpp"

namespace ownerset::account {

const std::map<std::string, std::int64_t> RolePermissionNameMap = {
    {"Admin", 1}, {"Supervisor", 2}, {"User", 3}, {"Provisioner", 4}};

}  // namespace ownerset::account
