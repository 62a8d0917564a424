#pragma once

// The account routes: users, roles, passwords and the permission catalogue
// over the account store, with the password policy's routes beside them.
//
// Acting on another user's account (creating one, changing its roles,
// active state or password, deleting it, linking it to a new role) takes
// write access to /users,
// judged from the caller's roles as they are now; only such a caller may
// set a password without the old one, and only another user's. A client
// never chooses the id or the flags of an account.
//
// No one hands out rights they do not hold (model::Covers): a role created
// or changed, the roles an account is given, and every other account that is
// changed, linked to a role, given a password or deleted must hold nothing
// beyond the caller's own permissions; otherwise 403 "forbidden". Who counts
// as an administrator for the last-administrator guards is judged by what
// the roles let through, not by role ids. An account whose rights change
// (its roles, its role's permissions, its active state) or whose password
// someone else sets loses its sessions at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/auth/account/db/db.hpp"
#include "hub/runtime/auth/account/policy/policy.hpp"
#include "hub/runtime/auth/model/model.hpp"
#include "hub/runtime/auth/session/session.hpp"

namespace hub::database {
class DBClient;
}

namespace hub::api {
class Context;
class Route;
class RouterGroup;
}  // namespace hub::api

namespace hub::auth::account {

inline constexpr size_t kMaxUsers = db::kMaxUsers;
inline constexpr size_t kMaxRoles = 64;

// The first declared rule a user or role body breaks, naming the record,
// the field and the rule (`User.Name failed on the "username" rule`).
std::optional<std::string> ValidateUser(const model::User& user);
std::optional<std::string> ValidateRole(const model::Role& role);
// The named checks.
bool IsName(std::string_view text);      // "username" and "rolename"
bool IsPassword(std::string_view text);  // "password"
bool IsEmail(std::string_view text);

// A request body in the form of a user or a role; the decoder's text on failure.
std::expected<model::User, std::string> DecodeUser(std::string_view body);
std::expected<model::Role, std::string> DecodeRole(std::string_view body);

class AccountRbac {
 public:
  AccountRbac(std::shared_ptr<db::AccountDb> store, std::shared_ptr<policy::PasswordPolicy> policy,
              session::SessionManager& sessions = session::GetDefSM());

  db::AccountDb& Rbac() { return *db_; }
  policy::PasswordPolicy& PwPolicyMgr() { return *pwPolicyMgr_; }

  // The permissions an account's roles grant, in catalogue order (an entry
  // granted by two roles is listed twice); none while it must change its
  // password.
  std::vector<model::Permission> UserPermissions(const model::User& user);

  // The routes of users, roles and permissions, then the policy's.
  std::expected<void, std::string> InitApi(api::Route& route);

  // Route handlers.
  void GetPermissions(api::Context& c);
  void GetUsers(api::Context& c);
  void PostUser(api::Context& c);
  void GetUserByID(api::Context& c);
  void PutUserByID(api::Context& c);
  void PutUserPassword(api::Context& c);
  void DeleteUserByID(api::Context& c);
  void GetRoles(api::Context& c);
  void PostRole(api::Context& c);
  void GetRoleByID(api::Context& c);
  void PutRoleByID(api::Context& c);
  void DeleteRoleByID(api::Context& c);

 private:
  // Whether the account may act on other users' accounts.
  bool MayManageUsers(int64_t callerId);
  // The permissions of an active, unexpired caller as its sessions get them
  // (none for any other).
  std::vector<model::Permission> CallerPermissions(int64_t callerId);
  // Ends the request with 403 "forbidden" unless the caller's permissions
  // cover `wanted`.
  void RequireHeld(const std::vector<model::Permission>& caller, const std::vector<model::Permission>& wanted);
  // Whether some active, unexpired account would still be an administrator
  // with the role `roleId` granting `permissions`.
  bool AdminRemainsWith(int64_t roleId, const std::vector<model::Permission>& permissions);
  void AnswerUser(api::Context& c, int64_t id);
  void AnswerRole(api::Context& c, int64_t id, int status);

  const std::shared_ptr<db::AccountDb> db_;
  const std::shared_ptr<policy::PasswordPolicy> pwPolicyMgr_;
  session::SessionManager& sessions_;
};

// The account facade of the service's database handle: the store (seeded
// when empty) and the policy of the access-control section.
std::shared_ptr<AccountRbac> New(std::shared_ptr<database::DBClient> svcDb);

}  // namespace hub::auth::account
