#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/auth/model/model.hpp"
#include "hub/runtime/auth/schedule/clock.hpp"
#include "hub/runtime/confmap/confmap.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::database {
class DBClient;
}

namespace hub::auth::account::db {

using Status = std::expected<void, std::string>;
using model::Permission;
using model::Role;
using model::User;

inline constexpr std::string_view kInvalidRole = "invalid role";
inline constexpr std::string_view kInvalidPermission = "invalid permission";
inline constexpr std::string_view kDeleteUserFailed = "delete user failed";
inline constexpr std::string_view kNotImplemented = "not implemented";
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr std::string_view kPasswordTooLong = "password longer than 72 bytes cannot be hashed";
// The bcrypt cost of new hashes; stored hashes of a lower cost are hashed
// again at the next login that proves the password.
inline constexpr int kHashCost = 10;
// The most accounts the store holds, and what an addition past them answers.
inline constexpr size_t kMaxUsers = 128;
inline constexpr std::string_view kUserLimitReached = "User creation failed: maximum user limit reached";
// What a write refused by AdminGuard::Keep answers.
inline constexpr std::string_view kLastAdmin = "last admin user";

// Whether a write must leave an active, unexpired administrator where there
// was one. With Keep the count before, the write and the count after are one
// transaction that other such writes wait for (on any connection), so two
// changes that race cannot each leave the other's administrator as the last
// and then both pass.
enum class AdminGuard { None, Keep };

// The store of users, roles and permissions. Errors are returned, never
// raised; the database layer's errors pass through unchanged.
class AccountDb {
 public:
  virtual ~AccountDb() = default;
  virtual Status AddPermission(Permission& permission) = 0;
  virtual Status AddRole(Role& role) = 0;
  // Fails with kUserLimitReached when the store holds kMaxUsers accounts;
  // the count and the insert are one transaction, so additions that race
  // cannot pass the limit together.
  virtual Status AddUser(User& user) = 0;
  virtual Status DeletePermissionByID(std::string_view id) = 0;
  // Deletes a role without users together with its permission links;
  // a role that has users is left alone (success).
  virtual Status DeleteRole(const Role& role) = 0;
  virtual Status DeleteUser(const User& user, AdminGuard guard = AdminGuard::None) = 0;
  virtual bool DoAuth(const User& user, std::string_view password) = 0;
  virtual std::vector<Permission> GetPermissions() = 0;
  // Reads the role with role.ID into the record.
  virtual Status GetRole(Role& role) = 0;
  virtual std::vector<Role> GetRoles() = 0;
  virtual std::expected<User, std::string> GetUserByID(int64_t id) = 0;
  virtual std::expected<User, std::string> GetUserByName(std::string_view name) = 0;
  virtual std::vector<User> GetUsers() = 0;
  // The number of accounts stored.
  virtual std::expected<int64_t, std::string> CountUsers() = 0;
  // The permissions the roles grant, judged by their ids as stored now: an
  // id that is not positive or names no role grants nothing.
  virtual std::vector<Permission> RolePermissions(const std::vector<Role>& roles) = 0;
  // Whether the account's roles let every request through (model::GrantsEverything).
  virtual bool IsAdmin(const User& user) = 0;
  virtual bool IsExist(std::string_view name) = 0;
  virtual bool IsExistRoleByName(const Role& role) = 0;
  // Whether the account is the one active, unexpired administrator; also
  // true when the accounts cannot be read, so that a guard on it holds.
  virtual bool IsLastActiveAdmin(const User& user) = 0;
  virtual std::expected<bool, std::string> IsPasswordExpired(const User& user) = 0;
  virtual bool IsUserExpired(const User& user) = 0;
  // Seeds an empty database (no role yet) from the settings.
  virtual Status ResetDefault() = 0;
  virtual Status UpdateRole(Role& role, AdminGuard guard = AdminGuard::None) = 0;
  // ownChange: the user changes its own record (a new password then counts
  // as changed by its owner).
  virtual Status UpdateUser(User& user, bool ownChange, AdminGuard guard = AdminGuard::None) = 0;
  // After `password` proved right for the stored account: replaces a hash of
  // a lower cost than the store's by a new one, unless the stored hash
  // changed meanwhile.
  virtual Status UpgradeHash(const User& user, std::string_view password) = 0;
  // Writes the account's flag and nothing else.
  virtual Status UpdateFlag(const User& user) = 0;
};

// The store over a service database of the "authManager" migrations. Role
// and permission lists are cached (one lock over both caches, never held
// across a statement); every write runs in one transaction.
class AccountSelfDb final : public AccountDb {
 public:
  // `section`: the access-control section, whose "acccontDb" object holds
  // the seeding defaults and remindPasswordChange.
  // `hashCost`: the bcrypt cost of new hashes (tests lower it for speed).
  AccountSelfDb(std::shared_ptr<database::DBClient> svcDb, confmap::ConfMap section,
                logging::LoggerPtr log = nullptr, schedule::ClockPtr clock = schedule::SystemClock(),
                int hashCost = kHashCost);

  Status AddPermission(Permission& permission) override;
  Status AddRole(Role& role) override;
  Status AddUser(User& user) override;
  Status DeletePermissionByID(std::string_view id) override;
  Status DeleteRole(const Role& role) override;
  Status DeleteUser(const User& user, AdminGuard guard = AdminGuard::None) override;
  bool DoAuth(const User& user, std::string_view password) override;
  std::vector<Permission> GetPermissions() override;
  Status GetRole(Role& role) override;
  std::vector<Role> GetRoles() override;
  std::expected<User, std::string> GetUserByID(int64_t id) override;
  std::expected<User, std::string> GetUserByName(std::string_view name) override;
  std::vector<User> GetUsers() override;
  std::expected<int64_t, std::string> CountUsers() override;
  std::vector<Permission> RolePermissions(const std::vector<Role>& roles) override;
  bool IsAdmin(const User& user) override;
  bool IsExist(std::string_view name) override;
  bool IsExistRoleByName(const Role& role) override;
  bool IsLastActiveAdmin(const User& user) override;
  std::expected<bool, std::string> IsPasswordExpired(const User& user) override;
  bool IsUserExpired(const User& user) override;
  Status ResetDefault() override;
  Status UpdateRole(Role& role, AdminGuard guard = AdminGuard::None) override;
  Status UpdateUser(User& user, bool ownChange, AdminGuard guard = AdminGuard::None) override;
  Status UpgradeHash(const User& user, std::string_view password) override;
  Status UpdateFlag(const User& user) override;

  // Prepares a user record for saving: the e-mail in lower case, a clear
  // password replaced by its bcrypt hash, or else the stored hash kept.
  Status BeforeSave(User& user);
  bool RemindPasswordEnable() const { return remindPasswordEnable_; }

 private:
  Status FillRolePermissions(Role& role);
  Status CheckRoles(const User& user);

  const std::shared_ptr<database::DBClient> svcDb_;
  const confmap::ConfMap section_;
  const logging::LoggerPtr log_;
  const schedule::ClockPtr clock_;
  const bool remindPasswordEnable_;
  const int hashCost_;

  std::mutex cacheMutex_;  // guards the two caches
  std::optional<std::vector<Role>> cacheRoles_;
  std::optional<std::vector<Permission>> cachePermissions_;
};

// The store over the service's database, seeded when empty; the seeding's
// error is logged by the seeding itself.
std::shared_ptr<AccountSelfDb> NewAccountDb(std::shared_ptr<database::DBClient> svcDb,
                                            confmap::ConfMap section = model::DefaultConf(),
                                            logging::LoggerPtr log = nullptr,
                                            schedule::ClockPtr clock = schedule::SystemClock(),
                                            int hashCost = kHashCost);

// bcrypt in its "$2b$" text form; `cost` is taken within 4 to 31.
std::expected<std::string, std::string> HashPassword(std::string_view password, int cost = kHashCost);
// The cost of a bcrypt hash text; nullopt when the text is not one.
std::optional<int> HashCost(std::string_view hash);
// Whether the password matches the bcrypt hash (compared in constant time).
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace hub::auth::account::db
