// The /auth routes: login, forward authentication, refresh, one-shot
// WebSocket tokens and logout.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/http/url.hpp"
#include "common/json/encode.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/auth/service/service.hpp"

namespace hub::auth {

namespace {

using namespace std::chrono_literals;

constexpr int kCookieMaxAge = 86400;
constexpr auto kExpiryNotice = 300s;

void Answer(api::Context& c, const nlohmann::ordered_json& value) {
  c.Raw().Data(200, "application/json; charset=utf-8", common::json::Encode(value));
}

// The address that bans, lockouts and sessions are kept for: the one the
// front server vouched for, else the TCP peer, never a header anyone may send.
std::string getUserOrigin(const api::Context& c) { return c.ClientIP(); }

// The name of the login cookie: "authorization-" and the scheme as sent.
std::string CookieName(const api::Context& c) { return "authorization-" + std::string(c.GetHeader("X-Scheme")); }

// A cookie's Domain only when it is a plain host name or address; any other
// text would add attributes of its own, so the cookie then goes without one.
std::string CookieDomain(std::string_view host) {
  if (host.size() > 253) return {};
  bool plain = std::all_of(host.begin(), host.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '.';
  });
  return plain ? std::string(host) : std::string();
}

// A text fit for a header value: control characters dropped.
std::string HeaderText(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u != 0x7f) out.push_back(ch);
  }
  return out;
}

// The token characters a cookie name may hold (RFC 6265, 4.1.1).
bool IsCookieName(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u > 0x20 && u < 0x7f && kSeparators.find(ch) == std::string_view::npos;
  });
}

// The login cookie. SameSite=Strict keeps browsers from sending it with a
// request another site starts, so it cannot act for its holder from there.
void SetLoginCookie(api::Context& c, std::string_view value, int maxAge, bool secure, bool httpOnly) {
  std::string name = CookieName(c);
  if (!IsCookieName(name)) return;
  std::string line = name + "=" + common::http::QueryEscape(value) + "; Path=/";
  if (std::string domain = CookieDomain(c.GetHeader("X-Host")); !domain.empty()) line += "; Domain=" + domain;
  line += "; Max-Age=" + std::to_string(maxAge);
  if (httpOnly) line += "; HttpOnly";
  if (secure) line += "; Secure";
  line += "; SameSite=Strict";
  c.Header("Set-Cookie", line);
}

void RemoveAll(std::string& text, std::string_view marker) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) text.erase(at, marker.size());
}

}  // namespace

std::string Service::FailMessage() const { return parts_.section.GetString("failMessage").first; }

void Service::Authenticate(api::Context& c) { middleware::Authenticate(c, sessions_, wsTokens_); }

session::SessionProfile Service::Profile(const model::User& user) const {
  session::SessionProfile p;
  p.Email = user.Email.value_or("");
  for (const auto& r : user.Roles.value_or(std::vector<model::Role>{})) p.Groups.push_back(r.Name);
  return p;
}

void Service::addUserFlag(model::User& user, std::string_view marker) {
  if (user.Flag.find(marker) != std::string::npos) return;
  user.Flag += marker;
  // Only the flag: the rest of the record as read may be out of date.
  (void)parts_.accountRbac->Rbac().UpdateFlag(user);
}

void Service::removeUserFlag(model::User& user, std::string_view marker) {
  if (user.Flag.find(marker) == std::string::npos) return;
  RemoveAll(user.Flag, marker);
  (void)parts_.accountRbac->Rbac().UpdateFlag(user);
}

void Service::PostAuth(api::Context& c) {
  std::string addr = getUserOrigin(c);
  Auth body;
  if (auto bound = c.Bind(body); !bound) server::HTTPErrorBadRequest("invalid input, err: {}", bound.error());
  const std::string failMessage = FailMessage();
  auto refuse = [&] { server::HTTPErrorUnauthorized("{}", failMessage); };
  auto& store = parts_.accountRbac->Rbac();
  auto& lock = *parts_.authLock;
  // Taken before the account is read: a change of its rights after this
  // point voids what is read below.
  uint64_t readSince = sessions_.RevocationMark();

  if (lock.IsLocked(addr, nullptr)) {
    parts_.log->Info("lock login authorized");
    refuse();
  }
  if (!store.IsExist(body.Name)) {
    if (!lock.AddFailureRecord(addr, nullptr)) parts_.log->Info("incorrent login information");
    refuse();
  }
  auto user = store.GetUserByName(body.Name);
  if (!user) {
    parts_.log->Info("incorrent login information");
    refuse();
  }
  if (lock.IsLocked(std::nullopt, &*user) || !user->IsActive.value_or(false) || store.IsUserExpired(*user)) refuse();
  if (!store.DoAuth(*user, body.Password)) {
    if (!lock.AddFailureRecord(addr, &*user)) parts_.log->Info("incorrent login information");
    parts_.log->Info("incorrent login information");
    refuse();
  }
  // The password is at hand only now: a hash of an older, lower cost is replaced.
  if (auto upgraded = store.UpgradeHash(*user, body.Password); !upgraded)
    parts_.log->Warnf("rehash password failed, err: {}", upgraded.error());

  if (enablePasswordRemind_ && user->ChangedPasswordAt) {
    if (parts_.accountRbac->PwPolicyMgr().Remind(*user->ChangedPasswordAt)) {
      addUserFlag(*user, model::kFlagPasswordChangeRemind);
    } else {
      removeUserFlag(*user, model::kFlagPasswordChangeRemind);
    }
  }
  if (user->ExpiredAfter && *user->ExpiredAfter - parts_.clock->Now() <= kExpiryNotice)
    addUserFlag(*user, model::kFlagExpireNotification);

  auto token = sessions_.CreateSession(user->ID, user->Name.value_or(""), parts_.accountRbac->UserPermissions(*user),
                                       addr, user->ExpiredAfter, Profile(*user), readSince);
  // The account's rights changed while it was read: read it again, as it is
  // now, so that the session does not carry the rights it had.
  for (int tries = 0; !token && token.error() == session::kAccountChanged && tries < 3; ++tries) {
    readSince = sessions_.RevocationMark();
    user = store.GetUserByID(user->ID);
    if (!user || lock.IsLocked(std::nullopt, &*user) || !user->IsActive.value_or(false) || store.IsUserExpired(*user) ||
        !store.DoAuth(*user, body.Password)) {
      refuse();
    }
    token = sessions_.CreateSession(user->ID, user->Name.value_or(""), parts_.accountRbac->UserPermissions(*user),
                                    addr, user->ExpiredAfter, Profile(*user), readSince);
  }
  if (!token) {
    if (token.error() == session::kAccountChanged) refuse();
    server::HTTPErrorForbidden("{}", kSessionLimit);
  }
  lock.AddSuccessRecord(addr, &*user);

  if (!c.GetHeader("X-Host").empty())
    SetLoginCookie(c, "Bearer " + *token, kCookieMaxAge, c.GetHeader("X-Scheme") == "https", true);
  user->Password.reset();
  nlohmann::ordered_json data{{"token", *token}, {"user", *user}};
  Answer(c, {{"data", std::move(data)}});
}

void Service::GetAuth(api::Context& c) {
  if (!disableAuth_) {
    Authenticate(c);
    if (std::string name = HeaderText(c.GetString(middleware::kAuthUsername)); !name.empty()) {
      c.Header(kRemoteUser, name);
      c.Header(kRemoteName, name);
    }
    if (auto session = sessions_.GetSession(c.GetInt(middleware::kAuthSessionID))) {
      std::string groups;
      for (const auto& g : session->Profile.Groups) groups += (groups.empty() ? "" : ",") + g;
      c.Header(kRemoteGroups, HeaderText(groups));
      c.Header(kRemoteEmail, HeaderText(session->Profile.Email));
    }
  }
  Answer(c, {{"data", "ok"}});
}

void Service::GetAuthRefreshToken(api::Context& c) {
  Authenticate(c);
  std::string addr = getUserOrigin(c);
  auto token = middleware::GetAuthToken(c);
  if (!token) server::HTTPErrorUnauthorized("{}", token.error());
  auto claims = sessions_.Session2Claims(*token);
  if (!claims) {
    if (claims.error() == session::kTokenExpired) server::HTTPErrorUnauthorized("expired");
    server::HTTPErrorUnauthorized("{}", claims.error());
  }
  auto& store = parts_.accountRbac->Rbac();
  auto user = store.GetUserByID(claims->UserID);
  if (!user) server::HTTPErrorInternal("incorrect user");
  // The account must still be allowed in, as at login.
  if (parts_.authLock->IsLocked(std::nullopt, &*user) || !user->IsActive.value_or(false) ||
      store.IsUserExpired(*user)) {
    server::HTTPErrorUnauthorized("{}", FailMessage());
  }
  // The old session ends only once the new one exists.
  auto fresh = sessions_.ReplaceSession(*token, user->ID, user->Name.value_or(""),
                                        parts_.accountRbac->UserPermissions(*user), addr, user->ExpiredAfter,
                                        Profile(*user));
  if (!fresh) {
    if (fresh.error() == session::kCannotHandle) server::HTTPErrorUnauthorized("{}", middleware::kInvalidToken);
    server::HTTPErrorForbidden("{}", kSessionLimit);
  }
  Answer(c, {{"data", {{"token", *fresh}}}});
}

void Service::GetWebSocketToken(api::Context& c) {
  Authenticate(c);
  auto token = middleware::GetWebSocketToken(c, wsTokens_);
  if (!token) server::HTTPErrorUnauthorized("unknown");
  Answer(c, {{"data", {{"token", token->Token}}}});
}

void Service::RevokeAuthToken(api::Context& c) {
  Authenticate(c);
  if (auto token = middleware::GetAuthToken(c); token && !token->empty()) sessions_.RevokeToken(*token);
  if (!c.GetHeader("X-Host").empty()) SetLoginCookie(c, "", 1, false, false);
  Answer(c, {{"data", "ok"}});
}

}  // namespace hub::auth
