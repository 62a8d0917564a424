// Request bodies of the account routes: decoding into the account records
// and the declared rules of those records.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/http/binding.hpp"
#include "hub/runtime/auth/account/account.hpp"

namespace hub::auth::account {

namespace {

// Binding ties each JSON key to the member that receives it, so a new member stays unread until it
// is listed there too.
struct RoleUserBody {
  int64_t id = 0;
  std::optional<std::string> name;

  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("id", &RoleUserBody::id), Field("name", &RoleUserBody::name));
  }
};

// The name is a plain string, so an absent name and an empty one look alike here, and ValidateRole
// turns both down with the "min" rule. The optional lists do keep "not sent" apart from "sent
// empty".
struct RoleBody {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> permissions;
  std::optional<std::vector<RoleUserBody>> users;

  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("id", &RoleBody::id), Field("name", &RoleBody::name),
                  Field("description", &RoleBody::description), Field("permissions", &RoleBody::permissions),
                  Field("users", &RoleBody::users));
  }
};

// Optional members record whether the caller sent the field at all. The id and the flag are plain
// values, so for them absence can't be told from the default.
struct UserBody {
  int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> description;
  std::optional<std::vector<RoleBody>> roles;
  std::optional<bool> isActive;
  std::optional<std::string> passwordChangedAt;
  std::optional<std::string> password;
  std::optional<std::string> oldPassword;
  std::optional<std::string> newPassword;
  std::string flag;

  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("id", &UserBody::id), Field("name", &UserBody::name), Field("email", &UserBody::email),
                  Field("description", &UserBody::description), Field("roles", &UserBody::roles),
                  Field("isActive", &UserBody::isActive),
                  Field("passwordChangedAt", &UserBody::passwordChangedAt),
                  Field("password", &UserBody::password), Field("oldPassword", &UserBody::oldPassword),
                  Field("newPassword", &UserBody::newPassword), Field("flag", &UserBody::flag));
  }
};

// Only the permission ids are carried over. The resolved Permissions stay unset until the store
// looks the ids up in FillRolePermissions.
model::Role ToRole(RoleBody&& b) {
  model::Role r;
  r.ID = b.id;
  r.Name = std::move(b.name);
  r.Description = std::move(b.description);
  r.PermissionsBody = std::move(b.permissions);
  // Users is set only when the body had the key, so an absent list does not turn into an empty
  // one.
  if (b.users) {
    r.Users.emplace();
    for (auto& u : *b.users) r.Users->push_back(model::RoleUser{u.id, std::move(u.name)});
  }
  return r;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. The two bytes
// C3 A9 of "é" count as one, so the limits apply to characters and not to bytes.
size_t Characters(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Compares plain ASCII ranges, so the locale has no say and bytes above 0x7F never pass.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string Failed(std::string_view record, std::string_view field, std::string_view rule) {
  return std::string(record) + "." + std::string(field) + " failed on the \"" + std::string(rule) + "\" rule";
}

// A text of min to max characters that passes the named check.
std::optional<std::string> CheckText(std::string_view record, std::string_view field, std::string_view text,
                                     size_t min, size_t max, std::string_view check,
                                     bool (*passes)(std::string_view)) {
  // Length is judged before the character check, so an empty name is reported as "min" and not as
  // "username".
  size_t n = Characters(text);
  if (n < min) return Failed(record, field, "min");
  if (n > max) return Failed(record, field, "max");
  if (passes != nullptr && !passes(text)) return Failed(record, field, check);
  return std::nullopt;
}

}  // namespace

bool IsName(std::string_view text) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (text.empty() || !IsAlnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return IsAlnum(c) || c == '+' || c == '=' || c == ',' || c == '.' || c == '@' || c == '_' || c == '-';
  });
}

bool IsPassword(std::string_view text) {
  static constexpr std::string_view kSpecial = "~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./";
  // This counts bytes, yet it agrees with the character limits in ValidateUser for any text that
  // passes, since the accepted characters are all one-byte ASCII.
  if (text.size() < 8 || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return IsAlnum(c) || kSpecial.find(c) != std::string_view::npos; });
}

bool IsEmail(std::string_view text) {
  if (text.size() > 254) return false;
  // Splitting at the last '@' puts an earlier one into the local part, where it is not an accepted
  // character: "a@b@c" fails. The position also equals the length of the local part, hence the
  // comparison with 64.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  static constexpr std::string_view kLocalSpecial = "!#$%&'*+/=?^_`{|}~-.";
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  if (!std::all_of(local.begin(), local.end(),
                   [](char c) { return IsAlnum(c) || kLocalSpecial.find(c) != std::string_view::npos; })) {
    return false;
  }
  if (domain.empty() || domain.size() > 253) return false;
  size_t start = 0;
  // Walks the domain label by label. For "b..c" the second label is empty and fails. A trailing
  // dot fails too, because the view left after it is empty.
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Reports the first broken rule and skips fields that are absent, so a partial update is checked
// only on what it sends.
std::optional<std::string> ValidateUser(const model::User& u) {
  if (u.Name) {
    if (auto e = CheckText("User", "Name", *u.Name, 1, 64, "username", IsName)) return e;
  }
  // An empty address is let through, so a caller can send one to clear the email.
  if (u.Email && !u.Email->empty() && !IsEmail(*u.Email)) return Failed("User", "Email", "email");
  if (u.Description) {
    if (auto e = CheckText("User", "Description", *u.Description, 0, 512, "", nullptr)) return e;
  }
  // The names are those of the record, not of the JSON body: a short "password" in a request is
  // reported as User.UserPassword.
  const std::pair<std::string_view, const std::optional<std::string>*> passwords[] = {
      {"Password", &u.Password},
      {"UserPassword", &u.UserPassword},
      {"OldPassword", &u.OldPassword},
      {"NewPassword", &u.NewPassword},
  };
  for (const auto& [field, value] : passwords) {
    if (!*value) continue;
    if (auto e = CheckText("User", field, **value, 8, 256, "password", IsPassword)) return e;
  }
  return std::nullopt;
}

std::optional<std::string> ValidateRole(const model::Role& r) {
  if (auto e = CheckText("Role", "Name", r.Name, 1, 64, "rolename", IsName)) return e;
  if (r.Description) {
    if (auto e = CheckText("Role", "Description", *r.Description, 0, 512, "", nullptr)) return e;
  }
  return std::nullopt;
}

// Only decodes. The rules of ValidateUser are a separate step, so a one-letter password comes
// through here without an error.
std::expected<model::User, std::string> DecodeUser(std::string_view body) {
  UserBody b;
  if (auto decoded = common::http::DecodeJSON(body, b); !decoded) return std::unexpected(decoded.error().message);
  model::User u;
  if (b.passwordChangedAt) {
    auto at = model::ParseTime(*b.passwordChangedAt);
    if (!at) return std::unexpected("field \"passwordChangedAt\" " + at.error());
    u.ChangedPasswordAt = *at;
  }
  u.ID = b.id;
  u.Name = std::move(b.name);
  u.Email = std::move(b.email);
  u.Description = std::move(b.description);
  if (b.roles) {
    u.Roles.emplace();
    for (auto& r : *b.roles) u.Roles->push_back(ToRole(std::move(r)));
  }
  u.IsActive = b.isActive;
  // The body's password goes to UserPassword and Password is left unset, so a request can't fill
  // the field that holds the stored hash.
  u.UserPassword = std::move(b.password);
  u.OldPassword = std::move(b.oldPassword);
  u.NewPassword = std::move(b.newPassword);
  u.Flag = std::move(b.flag);
  return u;
}

std::expected<model::Role, std::string> DecodeRole(std::string_view body) {
  RoleBody b;
  if (auto decoded = common::http::DecodeJSON(body, b); !decoded) return std::unexpected(decoded.error().message);
  return ToRole(std::move(b));
}

}  // namespace hub::auth::account
