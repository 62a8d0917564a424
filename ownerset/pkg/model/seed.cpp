/*
 * Builds the starting roles and administrator as in-memory records and writes permission lists as
 * JSON. It stores nothing itself. The administrator points to role id 1, so the two must stay in
 * step.
 */
#include "ownerset/pkg/model/seed.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace ownerset::model {

namespace {
// Ids are positions counted from 1, so {1, 0, 2} becomes 1:1, 2:0, 3:2; reordering the values
// changes their ids.
std::vector<RolePermission> Permissions(std::initializer_list<std::int64_t> values) {
  std::vector<RolePermission> out;
  std::int64_t id = 1;
  for (auto value : values) out.push_back({id++, value});
  return out;
}
}  // namespace

std::vector<Role> BuiltInRoles() {
  auto role = [](std::int64_t id, std::string name, bool admin, std::initializer_list<std::int64_t> values) {
    Role r;
    r.id = id;
    // Must come before the move below, which leaves name unspecified.
    r.description = "Role of " + name;
    r.name = std::move(name);
    r.admin = admin;
    r.permissionList = Permissions(values);
    return r;
  };
  return {
      role(1, "Admin", true, {2, 2, 2, 2, 2, 2}),
      role(2, "Supervisor", false, {1, 0, 2, 1, 2, 0}),
      role(3, "User", false, {1, 0, 1, 1, 1, 0}),
      role(4, "Provisioner", false, {0, 0, 0, 0, 0, 0}),
  };
}

std::expected<User, Error> InitialAdmin() {
  const char* configured = std::getenv(std::string(kInitialAdminPasswordEnv).c_str());
  // Only an unset variable selects the default; one set to empty is rejected below.
  std::string password(configured != nullptr ? configured : kDefaultInitialAdminPassword);
  bool printable = !password.empty() && password.size() <= 72;
  // Bytes of 0x80 and above fail whether char is signed or not.
  for (char c : password) printable = printable && c >= 0x20 && c < 0x7F;
  if (!printable) {
    return std::unexpected(
        Error{std::string(kInitialAdminPasswordEnv) + " must be 1 to 72 printable ASCII characters"});
  }
  User admin;
  admin.username = "admin";
  admin.firstName = "Firstname";
  admin.lastName = "Lastname";
  admin.email = std::string(kDefaultAdminEmail);
  admin.password = std::move(password);
  admin.roleId = 1;
  admin.firstLogin = true;
  return admin;
}

std::string PermissionListJson(const std::vector<RolePermission>& list) {
  std::string out = "[";
  for (const auto& p : list) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"id":{},"value":{}}})", p.id, p.value);
  }
  return out + "]";
}

}  // namespace ownerset::model
