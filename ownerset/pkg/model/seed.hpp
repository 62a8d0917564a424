#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ownerset/pkg/model/records.hpp"

// The rows that the web service expects to find in a prepared database.
namespace ownerset::model {

// The administrator account's address until the operator sets the real one.
inline constexpr std::string_view kDefaultAdminEmail = "admin@example.com";

// The environment variable that holds the first administrator password, and
// the password used when it is unset. Only its bcrypt hash is ever stored.
inline constexpr std::string_view kInitialAdminPasswordEnv = "ADMIN_INITIAL_PASSWORD";
inline constexpr std::string_view kDefaultInitialAdminPassword = "Ch4ngeMe!";

// The four built-in roles, ids 1 to 4 in order.
std::vector<Role> BuiltInRoles();

// The administrator account of a first run, password in the clear (the
// BeforeSave hook hashes it). Fails when the configured password is not 1 to
// 72 printable ASCII characters; the message never holds the password.
std::expected<User, Error> InitialAdmin();

// JSON text of a permission list: [{"id":1,"value":2},...].
std::string PermissionListJson(const std::vector<RolePermission>& list);

inline constexpr std::string_view kRecorderSettingName = "recorder";
inline constexpr std::string_view kRecorderSetting = R"({"/4/":300,"/501/":300, "/35701/":300})";
inline constexpr std::string_view kSmtpSettingName = "smtp";
inline constexpr std::string_view kSmtpSetting =
    R"({"host": "", "port": 0, "username": "", "password": "", "sender": ""})";

}  // namespace ownerset::model
