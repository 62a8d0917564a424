/*
 * Stores users, roles and permissions in SQL tables on SQLite or PostgreSQL, and hashes and checks
 * passwords with bcrypt. Reads build full records on one held connection, from users to their
 * roles to the permissions of those. Writes of users and roles work on a copy inside a transaction
 * and hand it back to the caller after success. The permission and role lists are cached under one
 * mutex; permission writes drop the first and role writes the second. Guarded writes also count
 * the administrators before and after, and roll back if none would remain.
 */
#include "hub/runtime/auth/account/db/db.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "common/json/encode.hpp"
#include "hub/runtime/auth/model/rights.hpp"
#include "hub/runtime/database/database.hpp"

namespace hub::auth::account::db {

namespace {

using database::Orm;
using database::OrmPtr;
using Conn = Orm::Conn;
using model::TimePoint;

// The order here is the order of the template types and std::get indexes in ReadUsers, so a new
// column has to be added in all three. updated_at is not read, so UpdatedAt of a loaded user keeps
// its default.
constexpr std::string_view kUserColumns =
    "id, name, email, description, password, is_active, expired_after, changed_password_at, flag, "
    "created_at, "
    "remind_password_expired_after";

std::string Text(std::string_view s) { return std::string(s); }

// Text that is not a JSON object gives an empty map without throwing. One value that is not a
// string empties the whole result, not just its own entry.
std::map<std::string, std::string> DecodeURLs(const std::string& text) {
  std::map<std::string, std::string> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string EncodeURLs(const std::map<std::string, std::string>& urls) {
  // Starting from an object keeps an empty map from being written as null, which DecodeURLs would
  // not take as an object.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : urls) j[k] = v;
  return common::json::Encode(j);
}

// Only ASCII letters change. Bytes of multi-byte UTF-8 characters pass through untouched.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

bool ValidHashForm(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// After a row was inserted with an id of its own, PostgreSQL's sequence must
// move past it or the next generated id collides.
Status BumpSequence(Conn& c, std::string_view table) {
  // Other drivers need nothing here and succeed at once.
  if (c.Driver() != "postgres") return {};
  // With 7 as the highest id, setval makes the next generated id 8. GREATEST keeps the value at 1
  // or more, below which setval fails. The table name is pasted into the SQL, so it must stay a
  // literal from the code, as in both callers.
  auto ran = c.Exec("SELECT setval(pg_get_serial_sequence('" + Text(table) +
                    "', 'id'), GREATEST((SELECT MAX(id) FROM " + Text(table) + "), 1))");
  if (!ran) return std::unexpected(ran.error());
  return {};
}

Status Err(const std::string& e) { return std::unexpected(e); }

// ---- reads on a held connection

std::expected<std::vector<Permission>, std::string> ReadPermissions(Conn& c) {
  auto rows =
      c.Query<std::string, std::string, std::string>("SELECT id, name, urls FROM permissions ORDER BY id");
  if (!rows) return std::unexpected(rows.error());
  std::vector<Permission> out;
  for (auto& [id, name, urls] : *rows) {
    // The urls text is copied, not moved, because DecodeURLs reads it again right after; a move
    // would leave it nothing to decode.
    Permission p{std::move(id), std::move(name), urls, DecodeURLs(urls)};
    out.push_back(std::move(p));
  }
  return out;
}

// The caller sets role.ID to choose the row and the rest is filled in by three queries. On an
// error the record may be half filled, so it must not be used then.
Status ReadRole(Conn& c, Role& role) {
  auto rows = c.Query<int64_t, std::optional<TimePoint>, std::optional<TimePoint>, std::string,
                      std::optional<std::string>>(
      "SELECT id, created_at, updated_at, name, description FROM roles WHERE id = ? ORDER BY id LIMIT 1",
      role.ID);
  if (!rows) return Err(rows.error());
  if (rows->empty()) return Err(Text(database::kRecordNotFound));
  auto& [id, created, updated, name, description] = rows->front();
  role.ID = id;
  // A NULL time becomes TimePoint{}, the value that the insert functions take as "not set".
  role.CreatedAt = created.value_or(TimePoint{});
  role.UpdatedAt = updated.value_or(TimePoint{});
  role.Name = name;
  role.Description = description;

  auto perms = c.Query<std::string, std::string, std::string>(
      "SELECT p.id, p.name, p.urls FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
      "WHERE rp.role_id = ? ORDER BY p.id",
      role.ID);
  if (!perms) return Err(perms.error());
  // Both lists are created even when there are no links, so a loaded role has empty lists rather
  // than absent ones. They run in parallel, and the join leaves out links to permissions that no
  // longer exist.
  role.Permissions.emplace();
  role.PermissionsBody.emplace();
  for (auto& [pid, pname, urls] : *perms) {
    role.PermissionsBody->push_back(pid);
    role.Permissions->push_back(Permission{pid, pname, urls, DecodeURLs(urls)});
  }

  auto users = c.Query<int64_t, std::optional<std::string>>(
      "SELECT u.id, u.name FROM user_roles ur JOIN users u ON u.id = ur.user_id WHERE ur.role_id = ? ORDER "
      "BY u.id",
      role.ID);
  if (!users) return Err(users.error());
  role.Users.emplace();
  for (auto& [uid, uname] : *users) role.Users->push_back(model::RoleUser{uid, uname});
  return {};
}

using UserRow =
    std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
               std::string, std::optional<bool>, std::optional<TimePoint>, std::optional<TimePoint>,
               std::optional<std::string>, std::optional<TimePoint>, std::optional<TimePoint>>;

// The where text goes straight into the SQL and must start with a blank; values belong in args,
// one for each placeholder.
template <typename... A>
std::expected<std::vector<User>, std::string> ReadUsers(Conn& c, std::string_view where, const A&... args) {
  auto rows =
      c.Query<int64_t, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
              std::string, std::optional<bool>, std::optional<TimePoint>, std::optional<TimePoint>,
              std::optional<std::string>, std::optional<TimePoint>, std::optional<TimePoint>>(
          "SELECT " + Text(kUserColumns) + " FROM users" + Text(where), args...);
  if (!rows) return std::unexpected(rows.error());
  std::vector<User> out;
  for (auto& row : *rows) {
    User u;
    u.ID = std::get<0>(row);
    u.Name = std::move(std::get<1>(row));
    u.Email = std::move(std::get<2>(row));
    u.Description = std::move(std::get<3>(row));
    u.Password = std::move(std::get<4>(row));
    u.IsActive = std::get<5>(row);
    u.ExpiredAfter = std::get<6>(row);
    u.ChangedPasswordAt = std::get<7>(row);
    u.Flag = std::get<8>(row).value_or("");
    u.CreatedAt = std::get<9>(row).value_or(TimePoint{});
    u.RemindPasswordExpiredAfter = std::get<10>(row);

    // Runs once per user, and each role then costs the three queries of ReadRole. A user with two
    // roles takes 1 + 2 * 3 = 7 queries on top of the one for the users, which counts when the
    // whole table is read.
    auto roleIds =
        c.Query<int64_t>("SELECT role_id FROM user_roles WHERE user_id = ? ORDER BY role_id", u.ID);
    if (!roleIds) return std::unexpected(roleIds.error());
    u.Roles.emplace();
    for (int64_t rid : *roleIds) {
      Role r;
      r.ID = rid;
      auto read = ReadRole(c, r);
      if (!read) {
        if (read.error() == database::kRecordNotFound) continue;  // a link to a role that is gone
        return std::unexpected(read.error());
      }
      u.Roles->push_back(std::move(r));
    }
    out.push_back(std::move(u));
  }
  return out;
}

template <typename... A>
std::expected<User, std::string> ReadUser(Conn& c, std::string_view where, const A&... args) {
  // Adds the order and the limit itself, so callers pass just the condition. Should several rows
  // match, the lowest id wins.
  auto users = ReadUsers(c, Text(where) + " ORDER BY id LIMIT 1", args...);
  if (!users) return std::unexpected(users.error());
  if (users->empty()) return std::unexpected(Text(database::kRecordNotFound));
  return std::move(users->front());
}

// ---- writes on a held connection, inside a transaction

Status InsertRoleLinks(Conn& c, int64_t roleId, const Role& role) {
  // Links come from the resolved Permissions and not from PermissionsBody, so FillRolePermissions
  // must have run before. A link that is already there is skipped instead of failing the
  // transaction.
  for (const auto& p : role.Permissions.value_or(std::vector<Permission>{})) {
    auto ran =
        c.Exec("INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
               roleId, p.ID);
    if (!ran) return Err(ran.error());
  }
  return {};
}

Status InsertUserRoles(Conn& c, int64_t userId, const User& user) {
  for (const auto& r : user.Roles.value_or(std::vector<Role>{})) {
    auto ran = c.Exec("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                      userId, r.ID);
    if (!ran) return Err(ran.error());
  }
  return {};
}

// Inserts the user row; a zero id is generated and written back.
Status InsertUser(Conn& c, User& u, TimePoint now) {
  // TimePoint{} stands for "not set", so a creation time given by the caller survives and a
  // missing one becomes now.
  TimePoint created = u.CreatedAt == TimePoint{} ? now : u.CreatedAt;
  constexpr std::string_view columns =
      "created_at, updated_at, name, email, description, is_active, password, expired_after, "
      "changed_password_at, "
      "remind_password_expired_after, flag";
  if (u.ID == 0) {
    auto id = c.Query<int64_t>(
        "INSERT INTO users (" + Text(columns) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        created, now, u.Name, u.Email, u.Description, u.IsActive, u.Password, u.ExpiredAfter,
        u.ChangedPasswordAt, u.RemindPasswordExpiredAfter, u.Flag);
    if (!id) return Err(id.error());
    if (id->empty()) return Err("insert of user returned no id");
    u.ID = id->front();
  } else {
    // With a given id there are 12 values, the id ahead of the shared 11 columns. The order of the
    // arguments must follow the column list.
    auto ran =
        c.Exec("INSERT INTO users (id, " + Text(columns) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               u.ID, created, now, u.Name, u.Email, u.Description, u.IsActive, u.Password, u.ExpiredAfter,
               u.ChangedPasswordAt, u.RemindPasswordExpiredAfter, u.Flag);
    if (!ran) return Err(ran.error());
    if (auto bumped = BumpSequence(c, "users"); !bumped) return bumped;
  }
  u.CreatedAt = created;
  u.UpdatedAt = now;
  return {};
}

// Writes every stored column of the row with the user's id, or inserts it.
Status SaveUser(Conn& c, User& u, TimePoint now) {
  if (u.ID != 0) {
    auto changed = c.Exec(
        "UPDATE users SET updated_at = ?, name = ?, email = ?, description = ?, is_active = ?, password = ?, "
        "expired_after = ?, changed_password_at = ?, remind_password_expired_after = ?, flag = ? WHERE id = "
        "?",
        now, u.Name, u.Email, u.Description, u.IsActive, u.Password, u.ExpiredAfter, u.ChangedPasswordAt,
        u.RemindPasswordExpiredAfter, u.Flag, u.ID);
    if (!changed) return Err(changed.error());
    // No row changed means there is none with this id, so the code falls through and inserts the
    // user under it. The UPDATE leaves created_at alone.
    if (*changed > 0) {
      u.UpdatedAt = now;
      return {};
    }
  }
  return InsertUser(c, u, now);
}

Status SaveRole(Conn& c, Role& r, TimePoint now, bool insertOnly) {
  // With insertOnly the UPDATE is skipped even when an id is given, so AddRole can't overwrite a
  // role that exists.
  if (r.ID != 0 && !insertOnly) {
    auto changed = c.Exec("UPDATE roles SET updated_at = ?, name = ?, description = ? WHERE id = ?", now,
                          r.Name, r.Description, r.ID);
    if (!changed) return Err(changed.error());
    if (*changed > 0) {
      r.UpdatedAt = now;
      return {};
    }
  }
  TimePoint created = r.CreatedAt == TimePoint{} ? now : r.CreatedAt;
  if (r.ID == 0) {
    auto id = c.Query<int64_t>(
        "INSERT INTO roles (created_at, updated_at, name, description) VALUES (?, ?, ?, ?) RETURNING id",
        created, now, r.Name, r.Description);
    if (!id) return Err(id.error());
    if (id->empty()) return Err("insert of role returned no id");
    r.ID = id->front();
  } else {
    auto ran =
        c.Exec("INSERT INTO roles (id, created_at, updated_at, name, description) VALUES (?, ?, ?, ?, ?)",
               r.ID, created, now, r.Name, r.Description);
    if (!ran) return Err(ran.error());
    if (auto bumped = BumpSequence(c, "roles"); !bumped) return bumped;
  }
  r.CreatedAt = created;
  r.UpdatedAt = now;
  return {};
}

// Each search starts again from the front, so a marker formed by joining the text around an erased
// one goes too. The marker must not be empty, or the loop would never end.
void RemoveAll(std::string& text, std::string_view marker) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
    text.erase(at, marker.size());
}

}  // namespace

// ---- passwords

std::expected<std::string, std::string> HashPassword(std::string_view password, int cost) {
  // A password over the limit is refused rather than shortened, because bcrypt ignores what lies
  // past its 72nd byte and two long passwords could then share a hash.
  if (password.size() > kMaxPasswordBytes) return std::unexpected(Text(kPasswordTooLong));
  // crypt takes a C string and would stop at the NUL, so "ab", NUL, "cd" would be hashed as "ab".
  if (password.find('\0') != std::string_view::npos) return std::unexpected("password holds a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Passing no random bytes lets the library draw its own from the system. The cost is an
  // exponent: 10 means 1024 rounds, and each step up doubles the work.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(std::clamp(cost, 4, 31)), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return std::unexpected(std::string("bcrypt salt: ") + std::strerror(errno));
  }
  // crypt_data is tens of kilobytes, hence the heap, and make_unique also hands it over zeroed.
  auto data = std::make_unique<crypt_data>();
  std::string clear(password);
  const char* hash = crypt_rn(clear.c_str(), salt, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(clear.data(), clear.size());
  if (hash == nullptr || hash[0] == '*')
    return std::unexpected(std::string("bcrypt: ") + std::strerror(errno));
  // The hash points into the work area, so it has to be copied out before that is wiped.
  std::string out = hash;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return out;
}

std::optional<int> HashCost(std::string_view hash) {
  // "$2b$" and two digits of the cost, then "$".
  if (!ValidHashForm(hash) || hash.size() < 7 || hash[6] != '$') return std::nullopt;
  // In "$2b$12$" the characters at 4 and 5 are '1' and '2', which gives 12. The size check above
  // keeps index 6 within the text.
  char tens = hash[4], ones = hash[5];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return std::nullopt;
  return (tens - '0') * 10 + (ones - '0');
}

// The stored hash serves as the setting: crypt reads variant, cost and salt from its front and
// computes the same form again, so hashes of different costs can be checked side by side.
bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!ValidHashForm(hash) || password.size() > kMaxPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string clear(password);
  std::string setting(hash);
  const char* computed = crypt_rn(clear.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(clear.data(), clear.size());
  // The length is compared first so that the byte comparison stays within both texts.
  // CRYPTO_memcmp takes the same time wherever the first difference lies. The result must be
  // settled before the wipe below, as computed points into that memory.
  bool match = computed != nullptr && computed[0] != '*' && std::strlen(computed) == hash.size() &&
               CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

// ---- the store

AccountSelfDb::AccountSelfDb(std::shared_ptr<database::DBClient> svcDb, confmap::ConfMap section,
                             logging::LoggerPtr log, schedule::ClockPtr clock, int hashCost)
    : svcDb_(std::move(svcDb)),
      section_(std::move(section)),
      log_(log ? std::move(log) : logging::NewWithField("origin", "accountdb")),
      clock_(std::move(clock)),
      remindPasswordEnable_(section_.GetBool("acccontDb.remindPasswordChange").first),
      hashCost_(std::clamp(hashCost, 4, 31)) {}

std::shared_ptr<AccountSelfDb> NewAccountDb(std::shared_ptr<database::DBClient> svcDb,
                                            confmap::ConfMap section, logging::LoggerPtr log,
                                            schedule::ClockPtr clock, int hashCost) {
  // The result of ResetDefault is dropped, so the caller gets a store even when the defaults could
  // not be written.
  auto store = std::make_shared<AccountSelfDb>(std::move(svcDb), std::move(section), std::move(log),
                                               std::move(clock), hashCost);
  (void)store->ResetDefault();
  return store;
}

namespace {

namespace {

// Active, unexpired accounts whose roles let every request through, as the
// connection's transaction sees them.
std::expected<size_t, std::string> CountActiveAdmins(Conn& c, TimePoint now) {
  // Reads through the given connection and not through IsAdmin, whose role list is cached and
  // would not show the uncommitted change being judged.
  auto users = ReadUsers(c, " ORDER BY id");
  if (!users) return std::unexpected(users.error());
  size_t admins = 0;
  for (const auto& u : *users) {
    // A missing active flag counts as inactive, and an account is expired from the very moment
    // stored in ExpiredAfter.
    if (!u.IsActive.value_or(false) || (u.ExpiredAfter && !(now < *u.ExpiredAfter))) continue;
    std::vector<Permission> granted;
    for (const auto& r : u.Roles.value_or(std::vector<Role>{})) {
      if (r.ID <= 0 || !r.Permissions) continue;
      // The grants of all roles are pooled before they are judged, so the verdict is about what
      // the roles allow together.
      granted.insert(granted.end(), r.Permissions->begin(), r.Permissions->end());
    }
    if (model::GrantsEverything(granted)) ++admins;
  }
  return admins;
}

// Runs `write` in one transaction. With AdminGuard::Keep the transaction
// holds the write lock before it counts, so that guarded writes of other
// connections wait for it instead of counting the same administrators.
Status GuardedWrite(const OrmPtr& orm, AdminGuard guard, TimePoint now,
                    const std::function<Status(Conn&)>& write) {
  // Without a guard this is a plain transaction, with no counting and no table lock.
  if (guard == AdminGuard::None) return orm->Transaction(write);
  auto conn = orm->Acquire();
  if (!conn) return Err(conn.error());
  // Any driver other than "postgres" is handled as SQLite.
  const bool sqlite = conn->Driver() != "postgres";
  if (sqlite) {
    // Its own BEGIN: the deferred one would take the lock only at the first write.
    if (auto begun = conn->ExecScript("BEGIN IMMEDIATE"); !begun) return Err(begun.error());
  } else if (auto begun = conn->Begin(); !begun) {
    return begun;
  }
  // As a lambda, the steps can return early from anywhere and still reach the one place below that
  // commits or rolls back.
  auto body = [&]() -> Status {
    if (!sqlite) {
      // This mode conflicts with itself and with the lock that INSERT, UPDATE and DELETE take, so
      // other writers of users wait until the end of the transaction while plain reads go on.
      if (auto ran = conn->Exec("LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE"); !ran)
        return Err(ran.error());
    }
    auto before = CountActiveAdmins(*conn, now);
    if (!before) return Err(before.error());
    if (auto s = write(*conn); !s) return s;
    auto after = CountActiveAdmins(*conn, now);
    if (!after) return Err(after.error());
    // Only the step from some administrators to none is refused. Going from 2 to 1 passes, 1 to 0
    // fails, and 0 to 0 passes, so a store that has none can still be changed and given one.
    if (*before > 0 && *after == 0) return Err(Text(kLastAdmin));
    return {};
  };
  Status result;
  try {
    result = body();
  } catch (...) {
    // The transaction was opened with a script on this connection, so it is also closed with one;
    // otherwise the connection would go back with the transaction still open.
    if (sqlite) (void)conn->ExecScript("ROLLBACK");
    throw;  // on PostgreSQL the connection's end rolls back
  }
  if (sqlite) {
    if (!result) {
      (void)conn->ExecScript("ROLLBACK");
      return result;
    }
    // SQLite can refuse a COMMIT, for example when busy, and leave the transaction open, so it is
    // rolled back before the error is returned.
    if (auto done = conn->ExecScript("COMMIT"); !done) {
      (void)conn->ExecScript("ROLLBACK");
      return Err(done.error());
    }
    return {};
  }
  if (!result) {
    (void)conn->Rollback();
    return result;
  }
  return conn->Commit();
}

}  // namespace

// A null client and a client without an Orm give the same error, so callers have a single case to
// handle.
std::expected<OrmPtr, std::string> OrmOf(const std::shared_ptr<database::DBClient>& db) {
  OrmPtr orm = db ? db->DBOrm() : nullptr;
  if (!orm) return std::unexpected(Text(database::kClientNotInit));
  return orm;
}

}  // namespace

Status AccountSelfDb::AddPermission(Permission& permission) {
  auto orm = OrmOf(svcDb_);
  // Errors are gathered in one result so that a missing client and a failed insert are logged at
  // the same place.
  Status result = orm ? Status{} : Err(orm.error());
  if (result) {
    // Text given by the caller wins; the map is encoded only when there is none.
    if (permission.URLs.empty()) permission.URLs = EncodeURLs(permission.URLsBody);
    auto ran = (*orm)->Exec("INSERT INTO permissions (id, name, urls) VALUES (?, ?, ?)", permission.ID,
                            permission.Name, permission.URLs);
    if (!ran) result = Err(ran.error());
  }
  if (!result) {
    log_->Warnf("add permission failed, err: {}", result.error());
    return result;
  }
  std::lock_guard lock(cacheMutex_);
  cachePermissions_.reset();
  return {};
}

// A role may arrive with ids or with resolved permissions. When ids are present they win and are
// looked up again. One unknown id fails the call and leaves role.Permissions as it was. A failed
// read gives an empty list, so then each id counts as unknown.
Status AccountSelfDb::FillRolePermissions(Role& role) {
  if (role.Permissions && !role.PermissionsBody) return {};
  auto all = GetPermissions();
  std::vector<Permission> filled;
  for (const auto& id : role.PermissionsBody.value_or(std::vector<std::string>{})) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Permission& p) { return p.ID == id; });
    if (it == all.end()) return Err(Text(kInvalidPermission));
    filled.push_back(*it);
  }
  role.Permissions = std::move(filled);
  return {};
}

Status AccountSelfDb::AddRole(Role& role) {
  if (auto filled = FillRolePermissions(role); !filled) return filled;
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  TimePoint now = clock_->Now();
  // Work goes on in a copy, so a rollback leaves the caller without an id that was never
  // committed.
  Role saved = role;
  auto done = (*orm)->Transaction([&](Conn& c) -> Status {
    if (auto s = SaveRole(c, saved, now, true); !s) return s;
    if (auto s = InsertRoleLinks(c, saved.ID, saved); !s) return s;
    for (const auto& u : saved.Users.value_or(std::vector<model::RoleUser>{})) {
      auto ran = c.Exec("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                        u.ID, saved.ID);
      if (!ran) return Err(ran.error());
    }
    return {};
  });
  if (!done) return done;
  role = std::move(saved);
  // Dropped only after the commit: earlier, another thread could read the old list and cache it
  // again.
  std::lock_guard lock(cacheMutex_);
  cacheRoles_.reset();
  return {};
}

// A user without roles passes. If the roles can't be read, GetRoles is empty and a user with any
// role is turned down.
Status AccountSelfDb::CheckRoles(const User& user) {
  auto roles = GetRoles();
  for (const auto& r : user.Roles.value_or(std::vector<Role>{})) {
    if (r.ID <= 0 ||
        std::none_of(roles.begin(), roles.end(), [&](const Role& known) { return known.ID == r.ID; })) {
      return Err(Text(kInvalidRole));
    }
  }
  return {};
}

Status AccountSelfDb::AddUser(User& user) {
  if (auto checked = CheckRoles(user); !checked) return checked;
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  User saved = user;
  // Done ahead of the transaction because bcrypt is slow by design and BeforeSave may read the
  // stored user over a connection of its own.
  if (auto prepared = BeforeSave(saved); !prepared) return prepared;
  TimePoint now = clock_->Now();
  auto done = (*orm)->Transaction([&](Conn& c) -> Status {
    // The count and the insert hold the one connection together; on
    // PostgreSQL the table lock also orders additions of other connections.
    if (c.Driver() == "postgres") {
      if (auto ran = c.Exec("LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE"); !ran) return Err(ran.error());
    }
    auto count = c.Query<int64_t>("SELECT count(*) FROM users");
    if (!count) return Err(count.error());
    // With kMaxUsers rows present the next user is refused, so the limit is also the highest count
    // reachable this way.
    if (!count->empty() && count->front() >= static_cast<int64_t>(kMaxUsers)) return Err(Text(kUserLimitReached));
    if (auto s = InsertUser(c, saved, now); !s) return s;
    return InsertUserRoles(c, saved.ID, saved);
  });
  if (!done) return done;
  user = std::move(saved);
  return {};
}

Status AccountSelfDb::DeletePermissionByID(std::string_view id) {
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  auto ran = (*orm)->Exec("DELETE FROM permissions WHERE id = ?", id);
  if (!ran) return Err(ran.error());
  std::lock_guard lock(cacheMutex_);
  cachePermissions_.reset();
  return {};
}

Status AccountSelfDb::DeleteRole(const Role& role) {
  auto orm = OrmOf(svcDb_);
  Status result = orm ? Status{} : Err(orm.error());
  if (result) {
    result = (*orm)->Transaction([&](Conn& c) -> Status {
      // The links decide, not the record read earlier: a user linked since
      // must not be left pointing at a deleted role.
      auto users = c.Query<int64_t>("SELECT count(*) FROM user_roles WHERE role_id = ?", role.ID);
      if (!users) return Err(users.error());
      // A role that still has users stays, and the call reports success all the same. A caller
      // that needs to know must look the role up again.
      if (!users->empty() && users->front() > 0) return {};
      if (auto ran = c.Exec("DELETE FROM roles WHERE id = ?", role.ID); !ran) return Err(ran.error());
      if (auto ran = c.Exec("DELETE FROM role_permissions WHERE role_id = ?", role.ID); !ran)
        return Err(ran.error());
      return {};
    });
  }
  // The cache is dropped on failure as well, which costs no more than one extra read.
  std::lock_guard lock(cacheMutex_);
  cacheRoles_.reset();
  return result;
}

Status AccountSelfDb::DeleteUser(const User& user, AdminGuard guard) {
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  auto done = GuardedWrite(*orm, guard, clock_->Now(), [&](Conn& c) -> Status {
    if (auto ran = c.Exec("DELETE FROM users WHERE id = ?", user.ID); !ran) return Err(ran.error());
    if (auto ran = c.Exec("DELETE FROM user_roles WHERE user_id = ?", user.ID); !ran) return Err(ran.error());
    return {};
  });
  // Only the last-administrator refusal keeps its own text. Other database errors become
  // kDeleteUserFailed and their cause is not passed on.
  if (!done) return Err(done.error() == kLastAdmin ? Text(kLastAdmin) : Text(kDeleteUserFailed));
  return {};
}

// Looks at the password alone. Whether the account is active or expired has to be checked by the
// caller.
bool AccountSelfDb::DoAuth(const User& user, std::string_view password) {
  return user.Password && CheckPassword(*user.Password, password);
}

// An empty result can mean that there are no permissions or that the read failed; the error is not
// reported.
std::vector<Permission> AccountSelfDb::GetPermissions() {
  {
    // The lock covers only the look at the cache and is released before the database is read, so a
    // slow query does not hold up other threads. Two threads may then both read, which does no
    // harm.
    std::lock_guard lock(cacheMutex_);
    if (cachePermissions_) return *cachePermissions_;
  }
  auto orm = OrmOf(svcDb_);
  if (!orm) return {};
  auto conn = (*orm)->Acquire();
  if (!conn) return {};
  auto read = ReadPermissions(*conn);
  // A failed read is not kept: the next call reads again.
  if (!read) return {};
  std::lock_guard lock(cacheMutex_);
  cachePermissions_ = *read;
  return std::move(*read);
}

Status AccountSelfDb::GetRole(Role& role) {
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  auto conn = (*orm)->Acquire();
  if (!conn) return Err(conn.error());
  return ReadRole(*conn, role);
}

std::vector<Role> AccountSelfDb::GetRoles() {
  {
    std::lock_guard lock(cacheMutex_);
    if (cacheRoles_) return *cacheRoles_;
  }
  auto orm = OrmOf(svcDb_);
  if (!orm) return {};
  auto conn = (*orm)->Acquire();
  if (!conn) return {};
  auto ids = conn->Query<int64_t>("SELECT id FROM roles ORDER BY id");
  if (!ids) return {};
  std::vector<Role> roles;
  for (int64_t id : *ids) {
    Role r;
    r.ID = id;
    // One role that can't be read discards the whole list, and nothing is cached. A partial list
    // would make CheckRoles refuse valid roles for as long as it was kept.
    if (!ReadRole(*conn, r)) return {};
    roles.push_back(std::move(r));
  }
  std::lock_guard lock(cacheMutex_);
  cacheRoles_ = roles;
  return roles;
}

std::expected<User, std::string> AccountSelfDb::GetUserByID(int64_t id) {
  auto orm = OrmOf(svcDb_);
  if (!orm) return std::unexpected(orm.error());
  auto conn = (*orm)->Acquire();
  if (!conn) return std::unexpected(conn.error());
  return ReadUser(*conn, " WHERE id = ?", id);
}

std::expected<User, std::string> AccountSelfDb::GetUserByName(std::string_view name) {
  auto orm = OrmOf(svcDb_);
  if (!orm) return std::unexpected(orm.error());
  auto conn = (*orm)->Acquire();
  if (!conn) return std::unexpected(conn.error());
  return ReadUser(*conn, " WHERE name = ?", name);
}

// Failures come back as an empty list. CountUsers does report its error, so it can tell an empty
// table from a failed read.
std::vector<User> AccountSelfDb::GetUsers() {
  auto orm = OrmOf(svcDb_);
  if (!orm) return {};
  auto conn = (*orm)->Acquire();
  if (!conn) return {};
  return ReadUsers(*conn, " ORDER BY id").value_or(std::vector<User>{});
}

std::expected<int64_t, std::string> AccountSelfDb::CountUsers() {
  auto orm = OrmOf(svcDb_);
  if (!orm) return std::unexpected(orm.error());
  auto count = (*orm)->Query<int64_t>("SELECT count(*) FROM users");
  if (!count) return std::unexpected(count.error());
  return count->empty() ? 0 : count->front();
}

// Only the ids of the given roles are used; the permissions come from the stored roles, so
// whatever a caller put into the record grants nothing. Unknown roles are skipped, and a
// permission held through two roles appears twice.
std::vector<Permission> AccountSelfDb::RolePermissions(const std::vector<Role>& roles) {
  std::vector<Permission> out;
  auto known = GetRoles();
  for (const auto& r : roles) {
    if (r.ID <= 0) continue;
    auto it = std::find_if(known.begin(), known.end(), [&](const Role& k) { return k.ID == r.ID; });
    if (it == known.end() || !it->Permissions) continue;
    out.insert(out.end(), it->Permissions->begin(), it->Permissions->end());
  }
  return out;
}

bool AccountSelfDb::IsAdmin(const User& user) {
  return model::GrantsEverything(RolePermissions(user.Roles.value_or(std::vector<Role>{})));
}

bool AccountSelfDb::IsExist(std::string_view name) {
  auto orm = OrmOf(svcDb_);
  if (!orm) return false;
  auto count = (*orm)->Query<int64_t>("SELECT count(*) FROM users WHERE name = ?", name);
  return count && !count->empty() && count->front() > 0;
}

// A failed lookup answers true here, while IsExist answers false, so a caller that adds a role
// only when the name is free holds back when the database can't be asked.
bool AccountSelfDb::IsExistRoleByName(const Role& role) {
  auto orm = OrmOf(svcDb_);
  if (!orm) return true;
  auto ids = (*orm)->Query<int64_t>("SELECT id FROM roles WHERE name = ? ORDER BY id LIMIT 1", role.Name);
  if (!ids) return true;
  return !ids->empty();
}

// Failed reads answer true, the careful choice for a caller that wants to keep the last
// administrator. The answer is a snapshot without a lock; the binding check is the count inside
// GuardedWrite.
bool AccountSelfDb::IsLastActiveAdmin(const User& user) {
  if (!IsAdmin(user)) return false;
  auto orm = OrmOf(svcDb_);
  if (!orm) return true;
  std::expected<std::vector<User>, std::string> users;
  {
    auto conn = (*orm)->Acquire();
    if (!conn) return true;
    users = ReadUsers(*conn, " ORDER BY id");
  }  // the role reads below take the connection again
  if (!users) return true;
  // An administrator is judged by what its roles let through, not by a role
  // id: any role may grant everything, and a role's id says nothing.
  bool self = false;
  size_t admins = 0;
  // Say users 1 and 4 are administrators. With both active the count is 2 and neither is the last.
  // Once 4 has expired the count is 1, and the answer is true for 1 and false for 4.
  for (const auto& u : *users) {
    if (!u.IsActive.value_or(false) || IsUserExpired(u) || !IsAdmin(u)) continue;
    ++admins;
    if (u.ID == user.ID) self = true;
  }
  return self && admins == 1;
}

std::expected<bool, std::string> AccountSelfDb::IsPasswordExpired(const User&) {
  return std::unexpected(Text(kNotImplemented));
}

// No date means the account does not expire. The stored moment itself already counts as expired.
bool AccountSelfDb::IsUserExpired(const User& user) {
  return user.ExpiredAfter && !(clock_->Now() < *user.ExpiredAfter);
}

// Password is taken as clear text and hashed. A user loaded from the store carries a hash there,
// so callers must reset the field to keep the password; passing it back would hash the hash.
Status AccountSelfDb::BeforeSave(User& user) {
  if (user.Email) user.Email = Lower(*user.Email);
  if (user.Password && !user.Password->empty()) {
    auto hash = HashPassword(*user.Password, hashCost_);
    if (!hash) {
      log_->Errorf("hash password: {}", hash.error());
      return Err(hash.error());
    }
    user.Password = std::move(*hash);
    return {};
  }
  if (user.ID == 0) return {};
  // SaveUser writes every column, so an update without a new password needs the stored hash filled
  // in or it would lose it.
  if (auto stored = GetUserByID(user.ID)) user.Password = stored->Password;
  return {};
}

Status AccountSelfDb::ResetDefault() {
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  auto roles = (*orm)->Query<int64_t>("SELECT count(*) FROM roles");
  if (!roles) return Err(roles.error());
  // A single existing role marks the store as set up, so a restart does not touch accounts that
  // were changed since.
  if (!roles->empty() && roles->front() > 0) return {};

  // A missing path or a value that is not an array reads as an empty list, so that part of the
  // defaults is skipped.
  auto list = [&](std::string_view path) {
    const nlohmann::json* v = section_.Find(path);
    return v != nullptr && v->is_array() ? *v : nlohmann::json::array();
  };
  auto text = [](const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  // The order matters: AddRole accepts only permission ids that are stored, and AddUser only roles
  // that are stored, so permissions go first, then roles, then the administrator.
  for (const auto& entry : list("acccontDb.defaultPermissions")) {
    if (!entry.is_object()) continue;
    Permission p;
    p.ID = text(entry, "id");
    p.Name = text(entry, "name");
    if (auto urls = entry.find("urls"); urls != entry.end() && urls->is_object()) {
      for (const auto& [k, v] : urls->items()) {
        if (v.is_string()) p.URLsBody[k] = v.get<std::string>();
      }
    }
    p.URLs = EncodeURLs(p.URLsBody);
    (void)AddPermission(p);
  }

  for (const auto& entry : list("acccontDb.defaultRoles")) {
    if (!entry.is_object()) continue;
    Role r;
    if (auto id = entry.find("id"); id != entry.end() && id->is_number_integer()) r.ID = id->get<int64_t>();
    r.Name = text(entry, "name");
    if (auto d = entry.find("description"); d != entry.end() && d->is_string())
      r.Description = d->get<std::string>();
    // Created even without a "permissions" entry, so the role is resolved by its ids, here to an
    // empty list.
    r.PermissionsBody.emplace();
    if (auto perms = entry.find("permissions"); perms != entry.end() && perms->is_array()) {
      for (const auto& p : *perms) {
        if (p.is_string()) r.PermissionsBody->push_back(p.get<std::string>());
      }
    }
    // One permission id that is not stored costs the whole role. The failure is logged and the
    // loop goes on with the next entry.
    if (auto added = AddRole(r); !added) log_->Errorf("failed to add role: {}", added.error());
  }

  auto [roleId, hasRoleId] = section_.GetInt("acccontDb.defaultAdmin.roleId");
  Role role;
  role.ID = roleId;
  // A failed read can leave the record half filled, so it is reset to the bare id. AddUser then
  // decides whether that role exists.
  if (!GetRole(role)) {
    role = Role{};
    role.ID = roleId;
  }
  User admin;
  // The fixed id takes the path of InsertUser that also moves the PostgreSQL sequence, so the next
  // generated user id does not collide with 1.
  admin.ID = 1;
  admin.Name = section_.GetString("acccontDb.defaultAdmin.username").first;
  admin.Email = section_.GetString("acccontDb.defaultAdmin.email").first;
  admin.IsActive = section_.GetBool("acccontDb.defaultAdmin.active").first;
  admin.Password = section_.GetString("acccontDb.defaultAdmin.password").first;
  admin.Roles = std::vector<Role>{role};
  // When enabled, the first account starts with the must-change mark, which UpdateUser removes
  // once a new password is set.
  admin.Flag = remindPasswordEnable_ ? Text(model::kFlagPasswordMustChange) : std::string();
  if (auto added = AddUser(admin); !added) {
    log_->Errorf("failed to add default user: {}", added.error());
    return added;
  }
  return {};
}

Status AccountSelfDb::UpdateRole(Role& role, AdminGuard guard) {
  if (auto filled = FillRolePermissions(role); !filled) return filled;
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  TimePoint now = clock_->Now();
  Role saved = role;
  // Permissions are replaced as a whole: old links go, the row is saved, the new links are added,
  // all in one transaction. The links to users are left alone and role.Users is ignored. With the
  // guard on, the count after the write sees the new links, so stripping the role of the last
  // administrator is refused.
  auto done = GuardedWrite(*orm, guard, now, [&](Conn& c) -> Status {
    if (auto ran = c.Exec("DELETE FROM role_permissions WHERE role_id = ?", saved.ID); !ran)
      return Err(ran.error());
    if (auto s = SaveRole(c, saved, now, false); !s) return s;
    return InsertRoleLinks(c, saved.ID, saved);
  });
  if (!done) return done;
  role = std::move(saved);
  std::lock_guard lock(cacheMutex_);
  cacheRoles_.reset();
  return {};
}

// Must be called only after the password was proved against user.Password, since it is hashed here
// without another check.
Status AccountSelfDb::UpgradeHash(const User& user, std::string_view password) {
  if (!user.Password) return {};
  auto cost = HashCost(*user.Password);
  // The cost only goes up: with hashCost_ 12 a hash of cost 10 is renewed, while 12 or 13 stays. A
  // hash whose cost can't be read is left alone too.
  if (!cost || *cost >= hashCost_) return {};
  auto hash = HashPassword(password, hashCost_);
  if (!hash) return Err(hash.error());
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  // Only over the hash the password was proved against: a password changed
  // in the meantime stays.
  auto ran = (*orm)->Exec("UPDATE users SET password = ? WHERE id = ? AND password = ?", *hash, user.ID,
                          *user.Password);
  if (!ran) return Err(ran.error());
  return {};
}

// Touches two columns and skips BeforeSave, so the password in the record, hashed or not, has no
// effect.
Status AccountSelfDb::UpdateFlag(const User& user) {
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  auto ran = (*orm)->Exec("UPDATE users SET updated_at = ?, flag = ? WHERE id = ?", clock_->Now(), user.Flag, user.ID);
  if (!ran) return Err(ran.error());
  return {};
}

// Expects the complete record. Every column but created_at is overwritten, and absent Roles remove
// all role links.
Status AccountSelfDb::UpdateUser(User& user, bool ownChange, AdminGuard guard) {
  if (auto checked = CheckRoles(user); !checked) return checked;
  User saved = user;
  // This test has to come before BeforeSave, which fills in the stored hash when no password was
  // given; after it, each update would look like a password change.
  if (saved.Password && !saved.Password->empty()) {
    // A change by the owner is stamped with the time. One made by somebody else clears the stamp.
    if (ownChange) {
      saved.ChangedPasswordAt = clock_->Now();
    } else {
      saved.ChangedPasswordAt.reset();
    }
    if (remindPasswordEnable_) {
      RemoveAll(saved.Flag, model::kFlagPasswordMustChange);
      RemoveAll(saved.Flag, model::kFlagPasswordChangeRemind);
    }
  }
  if (auto prepared = BeforeSave(saved); !prepared) return prepared;
  auto orm = OrmOf(svcDb_);
  if (!orm) return Err(orm.error());
  TimePoint now = clock_->Now();
  // Links are removed and added again around the save, so the roles end up exactly as given. If
  // the guard refuses, the old links come back with the rollback and the caller's record stays
  // unchanged.
  auto done = GuardedWrite(*orm, guard, now, [&](Conn& c) -> Status {
    if (auto ran = c.Exec("DELETE FROM user_roles WHERE user_id = ?", saved.ID); !ran)
      return Err(ran.error());
    if (auto s = SaveUser(c, saved, now); !s) return s;
    return InsertUserRoles(c, saved.ID, saved);
  });
  if (!done) return done;
  user = std::move(saved);
  return {};
}

}  // namespace hub::auth::account::db
