/*
 * Serves the HTTP API for accounts, roles and permissions. A changing handler decodes and
 * validates its input, finds the caller from the session, checks the caller's rights against what
 * is touched or granted, and then writes through db_. The HTTPError calls do not return: they
 * throw, and the code after them relies on that. Two rules run through the changes: callers are
 * held to the rights they have themselves, and an active administrator must remain. When a change
 * affects the rights or password of other accounts, their sessions are ended after the save.
 */
#include "hub/runtime/auth/account/account.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/json/encode.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/auth/middleware/middleware.hpp"
#include "hub/runtime/auth/model/rights.hpp"
#include "hub/runtime/database/database.hpp"

namespace hub::auth::account {

namespace {

using model::Role;
using model::User;

constexpr std::string_view kMe = "me";
constexpr std::string_view kNotAllowed = "operation not allowed";

void Answer(api::Context& c, int status, const nlohmann::ordered_json& value) {
  c.Raw().Data(status, "application/json; charset=utf-8", common::json::Encode(value));
}

// The user id of the path: "me" stands for the caller.
int64_t UserPathID(api::Context& c, session::SessionManager& sm) {
  std::string_view id = c.Param("id");
  if (id == kMe) return middleware::CurrentUserID(c, sm);
  auto parsed = model::ParseInt(id);
  if (!parsed) server::HTTPErrorBadRequest("invalid input, err: invalid user id");
  return *parsed;
}

int64_t RolePathID(api::Context& c) {
  auto parsed = model::ParseInt(c.Param("id"));
  if (!parsed) server::HTTPErrorBadRequest("invalid input, err: id must be integer");
  return *parsed;
}

// A cross-site form can post text/plain without asking first: only a body
// declared JSON is decoded.
std::string_view Body(const api::Context& c) {
  if (auto typed = common::http::RequireJSONContentType(c.Raw()); !typed)
    server::HTTPErrorBadRequest("invalid input, err: {}", typed.error().message);
  return c.Request().body();
}

// As sets, the lists compare without regard to order or repeats: roles 2, 3 equal 3, 2, 2. A
// missing list counts as empty.
std::set<int64_t> RoleIDs(const std::optional<std::vector<Role>>& roles) {
  std::set<int64_t> out;
  for (const auto& r : roles.value_or(std::vector<Role>{})) out.insert(r.ID);
  return out;
}

// The catalogue's entries of the ids; unknown ids name nothing (the store
// refuses them when it saves).
std::vector<model::Permission> Catalogue(const std::vector<model::Permission>& all,
                                         const std::optional<std::vector<std::string>>& ids) {
  // Keeps the order of the ids and repeats an entry whose id is repeated. Because unknown ids drop
  // out silently, the role handlers call RequireKnownPermissions first; otherwise the rights check
  // would judge a shorter list than the one sent to the store.
  std::vector<model::Permission> out;
  for (const auto& id : ids.value_or(std::vector<std::string>{})) {
    auto it = std::find_if(all.begin(), all.end(), [&](const model::Permission& p) { return p.ID == id; });
    if (it != all.end()) out.push_back(*it);
  }
  return out;
}

// Refuses a permission id list naming a permission that does not exist: the
// client's mistake, told before anything is stored.
void RequireKnownPermissions(const std::vector<model::Permission>& all,
                             const std::optional<std::vector<std::string>>& ids) {
  for (const auto& id : ids.value_or(std::vector<std::string>{})) {
    if (std::none_of(all.begin(), all.end(), [&](const model::Permission& p) { return p.ID == id; }))
      server::HTTPErrorBadRequest("invalid input, err: {}", db::kInvalidPermission);
  }
}

}  // namespace

AccountRbac::AccountRbac(std::shared_ptr<db::AccountDb> store, std::shared_ptr<policy::PasswordPolicy> policy,
                         session::SessionManager& sessions)
    : db_(std::move(store)), pwPolicyMgr_(std::move(policy)), sessions_(sessions) {}

std::shared_ptr<AccountRbac> New(std::shared_ptr<database::DBClient> svcDb) {
  return std::make_shared<AccountRbac>(db::NewAccountDb(std::move(svcDb)), policy::NewPwPolicySelf());
}

// Resolves the ids in the user's roles against the catalogue, so an id that is not in it grants
// nothing, and a permission held through two roles appears twice. While the flag for a forced
// password change is set the list is empty, which leaves such a caller without rights in the
// checks below.
std::vector<model::Permission> AccountRbac::UserPermissions(const User& user) {
  std::vector<model::Permission> out;
  if (user.Flag.find(model::kFlagPasswordMustChange) != std::string::npos) return out;
  const auto& roles = user.Roles.value_or(std::vector<Role>{});
  for (const auto& entry : db_->GetPermissions()) {
    for (const auto& role : roles) {
      for (const auto& id : role.PermissionsBody.value_or(std::vector<std::string>{})) {
        if (id == entry.ID) out.push_back(entry);
      }
    }
  }
  return out;
}

// Reads the account through the store on each call instead of taking the rights from the session,
// so a changed role counts without a new login. No caller, a missing or expired account, and an
// account whose IsActive is false or unset all give an empty list.
std::vector<model::Permission> AccountRbac::CallerPermissions(int64_t callerId) {
  if (callerId <= 0) return {};
  auto caller = db_->GetUserByID(callerId);
  if (!caller || !caller->IsActive.value_or(false) || db_->IsUserExpired(*caller)) return {};
  return UserPermissions(*caller);
}

// Managing users means holding the right to PUT on /users; creating and deleting accounts and
// linking users to a role are judged by the same test.
bool AccountRbac::MayManageUsers(int64_t callerId) {
  return middleware::urlPermissionCheck("PUT", "/users", CallerPermissions(callerId));
}

// Stops callers from reaching beyond their own rights: the handlers pass in the rights of the
// account or role being changed, and those about to be granted.
void AccountRbac::RequireHeld(const std::vector<model::Permission>& caller,
                              const std::vector<model::Permission>& wanted) {
  if (!model::Covers(caller, wanted)) server::HTTPErrorForbidden("{}", middleware::kForbidden);
}

// Plays the change through without storing it: each active, unexpired user gets the rights of
// their other roles plus, if they hold this role, the proposed permissions. The sum is judged,
// since several roles together may grant everything.
bool AccountRbac::AdminRemainsWith(int64_t roleId, const std::vector<model::Permission>& permissions) {
  bool before = false, after = false;
  for (const auto& u : db_->GetUsers()) {
    if (!u.IsActive.value_or(false) || db_->IsUserExpired(u)) continue;
    std::vector<Role> others;
    bool holds = false;
    for (const auto& r : u.Roles.value_or(std::vector<Role>{})) {
      if (r.ID == roleId) {
        holds = true;
      } else {
        others.push_back(r);
      }
    }
    before = before || db_->IsAdmin(u);
    auto next = db_->RolePermissions(others);
    if (holds) next.insert(next.end(), permissions.begin(), permissions.end());
    after = after || model::GrantsEverything(next);
  }
  // Suppose the one administrator has full rights through role 5 alone. Taking a permission from
  // role 5 gives before true and after false, so the change is refused; a second administrator
  // with another full role makes after true. With no administrator beforehand there is none to
  // lose, and the change passes.
  return after || !before;
}

// The lambdas hold a bare this, so the AccountRbac must outlive the route. The empty paths stand
// for the groups themselves, "/users" and "/roles".
std::expected<void, std::string> AccountRbac::InitApi(api::Route& route) {
  route.GET("/permissions", [this](api::Context& c) { GetPermissions(c); });
  auto users = route.Group("/users");
  users->GET("", [this](api::Context& c) { GetUsers(c); });
  users->POST("", [this](api::Context& c) { PostUser(c); });
  users->GET("/:id", [this](api::Context& c) { GetUserByID(c); });
  users->PUT("/:id", [this](api::Context& c) { PutUserByID(c); });
  users->PUT("/:id/password", [this](api::Context& c) { PutUserPassword(c); });
  users->DELETE("/:id", [this](api::Context& c) { DeleteUserByID(c); });
  auto roles = route.Group("/roles");
  roles->GET("", [this](api::Context& c) { GetRoles(c); });
  roles->POST("", [this](api::Context& c) { PostRole(c); });
  roles->GET("/:id", [this](api::Context& c) { GetRoleByID(c); });
  roles->PUT("/:id", [this](api::Context& c) { PutRoleByID(c); });
  roles->DELETE("/:id", [this](api::Context& c) { DeleteRoleByID(c); });
  pwPolicyMgr_->InitAPIs(route);
  return {};
}

void AccountRbac::GetPermissions(api::Context& c) {
  auto list = db_->GetPermissions();
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& p : list) data.push_back(p);
  Answer(c, 200, {{"count", list.size()}, {"data", std::move(data)}});
}

void AccountRbac::GetUsers(api::Context& c) {
  auto list = db_->GetUsers();
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& u : list) data.push_back(u);
  Answer(c, 200, {{"count", list.size()}, {"data", std::move(data)}});
}

// Reads the user back instead of echoing the request, so the handlers that call this after saving
// answer with what the store holds.
void AccountRbac::AnswerUser(api::Context& c, int64_t id) {
  auto user = db_->GetUserByID(id);
  if (!user) server::HTTPErrorItemNotFound("user not found");
  Answer(c, 200, {{"data", *user}});
}

void AccountRbac::GetUserByID(api::Context& c) { AnswerUser(c, UserPathID(c, sessions_)); }

void AccountRbac::PostUser(api::Context& c) {
  int64_t caller = middleware::CurrentUserID(c, sessions_);
  if (caller <= 0) server::HTTPErrorUnauthorized("invalid user");
  if (!MayManageUsers(caller)) server::HTTPErrorForbidden("{}", kNotAllowed);
  // A first, cheap test; the store counts again as it adds.
  if (db_->CountUsers().value_or(0) >= static_cast<int64_t>(kMaxUsers))
    server::HTTPErrorForbidden("{}", db::kUserLimitReached);
  auto body = DecodeUser(Body(c));
  if (!body) server::HTTPErrorBadRequest("invalid input, err: {}", body.error());
  User& u = *body;
  // These fields are optional in the decoded body because updates may leave them out; creating an
  // account needs them, and the lines below dereference some of them unchecked.
  if (!u.Name || !u.UserPassword || !u.IsActive || !u.Roles || u.Roles->empty())
    server::HTTPErrorBadRequest("invalid input, err: missing required field(s)");
  if (db_->IsExist(*u.Name)) server::HTTPErrorBadRequest("invalid input, err: user exists");
  if (!pwPolicyMgr_->Check(*u.UserPassword)) server::HTTPErrorBadRequest("invalid input, err: invalid password");
  if (pwPolicyMgr_->InBlacklist(*u.UserPassword))
    server::HTTPErrorBadRequest("invalid input, err: password is in blacklist");
  if (auto invalid = ValidateUser(u)) server::HTTPErrorBadRequest("invalid input, err: {}", *invalid);
  RequireHeld(CallerPermissions(caller), db_->RolePermissions(*u.Roles));
  // The database numbers the account, and its flags are the hub's own.
  u.ID = 0;
  u.Flag.clear();
  u.ExpiredAfter.reset();
  u.Password = std::move(u.UserPassword);
  // A moved-from optional still holds a value, so the reset is needed to empty it. Of the password
  // fields, just Password goes on to the store.
  u.UserPassword.reset();
  u.OldPassword.reset();
  u.NewPassword.reset();
  if (auto added = db_->AddUser(u); !added) {
    // The store counts again as it adds: creations that raced past the test above stop here.
    if (added.error() == db::kUserLimitReached) server::HTTPErrorForbidden("{}", db::kUserLimitReached);
    server::HTTPErrorBadRequest("{}", added.error());
  }
  // AddUser is relied on to write the new number into u.ID, which was 0 until then.
  auto stored = db_->GetUserByID(u.ID);
  if (!stored) server::HTTPErrorInternal("{}", stored.error());
  Answer(c, 200, {{"data", *stored}});
}

// Under "me" only the email and description can change; roles and active state in the body are not
// applied. Under a number, even the caller's own, they count and need the right to manage users.
void AccountRbac::PutUserByID(api::Context& c) {
  auto body = DecodeUser(Body(c));
  if (!body) server::HTTPErrorBadRequest("invalid input, err: {}", body.error());
  if (auto invalid = ValidateUser(*body)) server::HTTPErrorBadRequest("invalid input, err: {}", *invalid);
  bool me = c.Param("id") == kMe;
  int64_t id = UserPathID(c, sessions_);
  auto target = db_->GetUserByID(id);
  if (!target) server::HTTPErrorItemNotFound("user not found");
  if (!me && body->Roles && body->Roles->empty()) server::HTTPErrorForbidden("{}", kNotAllowed);

  int64_t caller = middleware::CurrentUserID(c, sessions_);
  // Another user's account, and the roles or active state of any account
  // named by number, are changed only by those who manage users.
  bool privileged = !me && (body->Roles || body->IsActive);
  if ((target->ID != caller || privileged) && !MayManageUsers(caller)) {
    server::HTTPErrorForbidden("{}", kNotAllowed);
  }
  // Two separate limits: the caller must hold the rights another target has now, so a lesser
  // manager cannot edit an administrator, and also the rights the new roles bring, so a manager
  // cannot raise themselves or others above their own level.
  if (target->ID != caller || (!me && body->Roles)) {
    auto held = CallerPermissions(caller);
    if (target->ID != caller) RequireHeld(held, db_->RolePermissions(target->Roles.value_or(std::vector<Role>{})));
    if (!me && body->Roles) RequireHeld(held, db_->RolePermissions(*body->Roles));
  }

  // For the last active administrator the body has to name roles that still grant everything; a
  // body without roles is refused too. Deactivation is tested first because it has a message of
  // its own.
  if (target->IsActive.value_or(false) && db_->IsLastActiveAdmin(*target)) {
    if (body->IsActive && !*body->IsActive) server::HTTPErrorForbidden("last active admin user");
    if (!body->Roles || !model::GrantsEverything(db_->RolePermissions(*body->Roles)))
      server::HTTPErrorForbidden("last admin user");
  }

  // Worked out before target is moved from below, while its old roles are still readable. Sending
  // roles 3, 2 for an account with 2, 3 changes nothing and does not set this.
  bool endSessions = !me && body->Roles && RoleIDs(body->Roles) != RoleIDs(target->Roles);
  User next = std::move(*target);
  if (body->Email) next.Email = body->Email;
  if (body->Description) next.Description = body->Description;
  if (!me) {
    if (body->Roles) next.Roles = body->Roles;
    if (body->IsActive) {
      if (next.IsActive.value_or(false) && !*body->IsActive) {
        sessions_.RevokeSessionByUser(next.ID);
        endSessions = true;
      }
      next.IsActive = body->IsActive;
    }
  }
  next.ExpiredAfter.reset();
  next.Password.reset();  // the stored hash stays
  // The store judges the last administrator again, in the write's own
  // transaction: a change racing this one may have made this account the last.
  if (auto saved = db_->UpdateUser(next, caller == next.ID, db::AdminGuard::Keep); !saved) {
    // kLastAdmin is a refusal of the request and gets 403; other errors are the store's own and
    // become 500.
    if (saved.error() != db::kLastAdmin) server::HTTPErrorInternal("{}", saved.error());
    if (body->IsActive && !*body->IsActive) server::HTTPErrorForbidden("last active admin user");
    server::HTTPErrorForbidden("last admin user");
  }
  // Sessions carry the permissions of their login: other roles need a new
  // one. Ended (again) once saved, so that a login that read the account
  // before reads it anew (SessionManager::CreateSession).
  if (endSessions) sessions_.RevokeSessionByUser(next.ID);
  AnswerUser(c, next.ID);
}

void AccountRbac::PutUserPassword(api::Context& c) {
  int64_t id = UserPathID(c, sessions_);
  auto body = DecodeUser(Body(c));
  if (!body) server::HTTPErrorBadRequest("invalid input, err: {}", body.error());
  int64_t caller = middleware::CurrentUserID(c, sessions_);
  if (caller <= 0 || !db_->GetUserByID(caller)) server::HTTPErrorUnauthorized("invalid user");
  // Compares ids, not the word "me", so callers who name their own number must give the old
  // password as well.
  bool own = id == caller;
  if (!own && !MayManageUsers(caller)) server::HTTPErrorForbidden("{}", kNotAllowed);
  auto target = db_->GetUserByID(id);
  if (!target) server::HTTPErrorItemNotFound("user not found");
  if (!own) RequireHeld(CallerPermissions(caller), db_->RolePermissions(target->Roles.value_or(std::vector<Role>{})));
  // Only a manager of users sets another account's password without the
  // old one; one's own always needs it.
  if (own) {
    if (!body->OldPassword) server::HTTPErrorBadRequest("invalid input, err: original password required");
    if (!db_->DoAuth(*target, *body->OldPassword)) server::HTTPErrorForbidden("incorrect password");
  }
  const auto& fresh = body->NewPassword;
  if (!fresh || !pwPolicyMgr_->Check(*fresh)) server::HTTPErrorBadRequest("invalid input, err: invalid new password");
  if (pwPolicyMgr_->InBlacklist(*fresh)) server::HTTPErrorBadRequest("invalid input, err: password is in blacklist");
  // DoAuth with the new password tells whether it is the current one: the store keeps a hash, so
  // the two cannot be compared directly.
  if (db_->DoAuth(*target, *fresh)) server::HTTPErrorBadRequest("invalid input, err: same password is not allowed");
  User next = std::move(*target);
  next.Password = *fresh;
  if (auto saved = db_->UpdateUser(next, own); !saved) server::HTTPErrorInternal("{}", saved.error());
  // Whoever knew the old password is out; the owner keeps the session it
  // changed its own password with.
  if (!own) sessions_.RevokeSessionByUser(next.ID);
  AnswerUser(c, next.ID);
}

void AccountRbac::DeleteUserByID(api::Context& c) {
  int64_t id = UserPathID(c, sessions_);
  auto target = db_->GetUserByID(id);
  if (!target) server::HTTPErrorItemNotFound("user not found");
  // Accounts are deleted by number; callers may delete their own that way without managing users,
  // unless it is the last administrator.
  if (c.Param("id") == kMe) server::HTTPErrorItemNotFound("page not found");
  int64_t caller = middleware::CurrentUserID(c, sessions_);
  if (target->ID != caller && !MayManageUsers(caller)) server::HTTPErrorForbidden("{}", kNotAllowed);
  if (target->ID != caller)
    RequireHeld(CallerPermissions(caller), db_->RolePermissions(target->Roles.value_or(std::vector<Role>{})));
  if (db_->IsLastActiveAdmin(*target)) server::HTTPErrorForbidden("last admin user");
  // Judged again in the deletion's own transaction, against a change that raced this one.
  if (auto deleted = db_->DeleteUser(*target, db::AdminGuard::Keep);
      !deleted && deleted.error() == db::kLastAdmin)
    server::HTTPErrorForbidden("last admin user");
  // Once gone, so that a login that read it meanwhile reads it anew.
  sessions_.RevokeSessionByUser(target->ID);
  c.Status(204);
}

void AccountRbac::GetRoles(api::Context& c) {
  auto list = db_->GetRoles();
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& r : list) data.push_back(r);
  Answer(c, 200, {{"count", list.size()}, {"data", std::move(data)}});
}

// The status argument picks the error for a role that cannot be read, not the status of success,
// which is 200 for new roles too. PostRole passes 500, because a role it has just stored ought to
// be there; for the other handlers a missing role is 404.
void AccountRbac::AnswerRole(api::Context& c, int64_t id, int status) {
  Role role;
  role.ID = id;
  if (auto read = db_->GetRole(role); !read) {
    if (status == 500) server::HTTPErrorInternal("{}", read.error());
    server::HTTPErrorItemNotFound("role not found");
  }
  Answer(c, 200, {{"data", role}});
}

void AccountRbac::GetRoleByID(api::Context& c) { AnswerRole(c, RolePathID(c), 404); }

void AccountRbac::PostRole(api::Context& c) {
  if (db_->GetRoles().size() >= kMaxRoles)
    server::HTTPErrorForbidden("role creation failed: maximum role limit reached");
  auto role = DecodeRole(Body(c));
  if (!role) server::HTTPErrorBadRequest("invalid input, err: {}", role.error());
  if (auto invalid = ValidateRole(*role)) server::HTTPErrorBadRequest("invalid input, err: {}", *invalid);
  if (role->ID < 0) server::HTTPErrorBadRequest(R"(invalid input, err: Role.ID failed on the "min" rule)");
  // Only a positive ID can clash with a stored role; 0 names none. The test is a lambda because it
  // runs again after a failed AddRole, to tell a clash that arose meanwhile from a failure of the
  // store.
  auto idTaken = [&] {
    if (role->ID <= 0) return false;
    Role existing;
    existing.ID = role->ID;
    return db_->GetRole(existing).has_value();
  };
  if (db_->IsExistRoleByName(*role) || idTaken())
    server::HTTPErrorBadRequest("invalid input, err: role exists");
  if (!role->PermissionsBody || role->PermissionsBody->empty())
    server::HTTPErrorBadRequest("invalid input, err: no valid permission");
  const auto all = db_->GetPermissions();
  RequireKnownPermissions(all, role->PermissionsBody);
  int64_t caller = middleware::CurrentUserID(c, sessions_);
  // Linking users to the new role changes their roles.
  const auto linked = role->Users.value_or(std::vector<model::RoleUser>{});
  if (!linked.empty() && !MayManageUsers(caller)) server::HTTPErrorForbidden("{}", kNotAllowed);
  auto held = CallerPermissions(caller);
  RequireHeld(held, Catalogue(all, role->PermissionsBody));
  // Linking changes the user's roles, so the caller must hold that user's present rights, except
  // for their own account. All links are checked before AddRole, so a bad one leaves nothing
  // stored.
  for (const auto& u : linked) {
    if (u.ID <= 0) server::HTTPErrorBadRequest("invalid input, err: invalid user id");
    auto user = db_->GetUserByID(u.ID);
    if (!user) server::HTTPErrorBadRequest("invalid input, err: invalid user id");
    if (user->ID != caller) RequireHeld(held, db_->RolePermissions(user->Roles.value_or(std::vector<Role>{})));
  }
  if (auto added = db_->AddRole(*role); !added) {
    // A role of the same name or id stored since the checks above.
    if (db_->IsExistRoleByName(*role) || idTaken())
      server::HTTPErrorBadRequest("invalid input, err: role exists");
    server::HTTPErrorInternal("{}", added.error());
  }
  // The linked users must log in anew to carry the new role.
  for (const auto& u : linked) sessions_.RevokeSessionByUser(u.ID);
  AnswerRole(c, role->ID, 500);
}

void AccountRbac::PutRoleByID(api::Context& c) {
  int64_t id = RolePathID(c);
  if (id == 1) server::HTTPErrorBadRequest("invalid input, err: role admin can not be updated");
  auto body = DecodeRole(Body(c));
  if (!body) server::HTTPErrorBadRequest("invalid input, err: {}", body.error());
  if (auto invalid = ValidateRole(*body)) server::HTTPErrorBadRequest("invalid input, err: {}", *invalid);
  if (!body->PermissionsBody || body->PermissionsBody->empty())
    server::HTTPErrorBadRequest("invalid input, err: no valid permission");
  Role stored;
  stored.ID = id;
  if (!db_->GetRole(stored)) server::HTTPErrorItemNotFound("role not found");
  // An unchanged name skips the test, since the role would otherwise clash with itself.
  if (body->Name != stored.Name && db_->IsExistRoleByName(*body))
    server::HTTPErrorBadRequest("invalid input, err: role exists");
  // The role as it is and as it would be both stay within the caller's rights.
  const auto all = db_->GetPermissions();
  RequireKnownPermissions(all, body->PermissionsBody);
  auto held = CallerPermissions(middleware::CurrentUserID(c, sessions_));
  RequireHeld(held, stored.Permissions.value_or(std::vector<model::Permission>{}));
  auto granted = Catalogue(all, body->PermissionsBody);
  RequireHeld(held, granted);
  // A first answer before anything is written; UpdateRole judges again with AdminGuard::Keep, and
  // its kLastAdmin gives the same message.
  if (!AdminRemainsWith(id, granted)) server::HTTPErrorForbidden("last admin user");
  auto idSet = [](const std::optional<std::vector<std::string>>& ids) {
    const auto list = ids.value_or(std::vector<std::string>{});
    return std::set<std::string>(list.begin(), list.end());
  };
  // Both this and users must be taken before stored is overwritten and saved below. A new name or
  // description alone leaves the sets equal, and the users keep their sessions.
  bool changed = idSet(stored.PermissionsBody) != idSet(body->PermissionsBody);
  const auto users = stored.Users.value_or(std::vector<model::RoleUser>{});
  stored.Name = body->Name;
  stored.Description = body->Description;
  stored.PermissionsBody = body->PermissionsBody;
  // These entries belong to the old id list; PermissionsBody now carries the change.
  stored.Permissions.reset();
  if (auto saved = db_->UpdateRole(stored, db::AdminGuard::Keep); !saved) {
    if (saved.error() == db::kLastAdmin) server::HTTPErrorForbidden("last admin user");
    server::HTTPErrorInternal("{}", saved.error());
  }
  if (changed) {
    for (const auto& u : users) sessions_.RevokeSessionByUser(u.ID);
  }
  AnswerRole(c, id, 404);
}

void AccountRbac::DeleteRoleByID(api::Context& c) {
  int64_t id = RolePathID(c);
  // Role 1 is the admin role; the test also covers 0 and negative numbers.
  if (id < 2) server::HTTPErrorBadRequest("invalid input, err: role admin can not be deleted");
  Role role;
  role.ID = id;
  if (!db_->GetRole(role)) server::HTTPErrorItemNotFound("role not found");
  // Only who holds every right of a role may delete it, as only they may create or change it.
  RequireHeld(CallerPermissions(middleware::CurrentUserID(c, sessions_)),
              role.Permissions.value_or(std::vector<model::Permission>{}));
  // A role in use is refused, so the deletion is not meant to take rights from a user, and no
  // sessions are ended here.
  if (role.Users && !role.Users->empty()) server::HTTPErrorBadRequest("invalid input, err: users exist");
  (void)db_->DeleteRole(role);
  c.Status(204);
}

}  // namespace hub::auth::account
