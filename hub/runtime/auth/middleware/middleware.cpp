/*
 * Establishes which account is behind a request and whether it may make it. A bearer token is
 * verified by the session manager, while a one-shot token from the query admits a WebSocket
 * upgrade. Both ways reduce the target to a normalised path, test it with urlPermissionCheck and
 * then store the identity in the request context. Issue reads that context to make a one-shot
 * token, so it belongs after a bearer check of the same request.
 */
#include "hub/runtime/auth/middleware/middleware.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "common/http/url.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/auth/model/rights.hpp"
#include "hub/runtime/auth/session/session.hpp"

namespace hub::auth::middleware {

namespace {

using namespace std::chrono_literals;

constexpr auto kWebSocketTokenLife = 30s;
// The sweep has no timer of its own: it runs inside Issue, so expired tokens can stay in the table
// until a later Issue.
constexpr auto kSweepEvery = 60s;
// In hexadecimal this makes a token of 128 characters.
constexpr size_t kWebSocketTokenBytes = 64;

std::mutex logMutex;  // guards logger
logging::LoggerPtr logger;

// Returns a view into the argument, whose text must outlive the result. Text of blanks alone gives
// an empty view.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads b for as long as a lasts. The casts
  // are needed because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The method and target under test: for the front server's question its
// headers when set, else the request's own.
std::string_view MethodUnderTest(const api::Context& c, Subject subject) {
  // For Itself the header is not even read, so a client cannot choose the method its permissions
  // are tested on.
  std::string_view m = subject == Subject::Forwarded ? c.GetHeader("X-Real-Method") : std::string_view();
  return m.empty() ? c.Request().methodName() : m;
}
std::string_view TargetUnderTest(const api::Context& c, Subject subject) {
  std::string_view t = subject == Subject::Forwarded ? c.GetHeader("X-Original-URI") : std::string_view();
  return t.empty() ? c.Request().target() : t;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// "host[:port]" in lower case without the scheme's default port.
std::string Authority(std::string_view scheme, std::string_view hostPort) {
  std::string out = Lower(Trim(hostPort));
  // Must return here, since front() below needs at least one character.
  if (out.empty()) return out;
  std::string_view defaultPort = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  // The port follows the host: after "]" of an IPv6 literal, else after its only colon.
  size_t colon = out.rfind(':');
  // In "[::1]:443" the last colon follows "]", so a port is present; in "[::1]" it does not. A
  // bare "::1" has several colons and is taken as a host without a port.
  bool hasPort = colon != std::string::npos &&
                 (out.front() == '[' ? colon > 0 && out[colon - 1] == ']' : out.find(':') == colon);
  // For https, "Hub.Example:443" becomes "hub.example", while ":8443" stays because the whole
  // ending is compared.
  if (hasPort && !defaultPort.empty() && std::string_view(out).substr(colon) == defaultPort)
    out.resize(colon);
  return out;
}

// The comparison is case-sensitive, so an unknown, empty or lower-case method counts as changing
// state, which is the stricter answer.
bool ChangesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The caller's own account routes, which every session may use; so may it
// refresh or end its own session, whatever its permissions.
bool IsOwnAccountRoute(std::string_view method, std::string_view path) {
  // Paths are compared exactly, so the caller must pass a normalised one. Another method, such as
  // POST, falls back to the permission test.
  if (path == "/users/me") return method == "GET" || method == "PUT" || method == "DELETE";
  if (path == "/users/me/password" || path == "/auth/refresh" || path == "/auth/revoke") return method == "PUT";
  return false;
}

// The query of a target (without '?'), before any fragment.
std::string_view QueryOf(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // Without a '#', find gives npos and substr keeps the whole rest: both "/events?token=ab" and
  // "/events?token=ab#x" give "token=ab".
  return query.substr(0, query.find('#'));
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first: the byte 0xAF becomes "af".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool ValidWebSocketKey(std::string_view key) {
  // 16 bytes in base64: 22 characters of the alphabet and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '+' || ch == '/';
  });
}

// Whether a "Connection" field lists the "upgrade" option.
bool ConnectionNamesUpgrade(std::string_view field) {
  while (!field.empty()) {
    size_t comma = field.find(',');
    // For "keep-alive, Upgrade" the first item fails and the second, trimmed, matches.
    if (EqualsNoCase(Trim(field.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

logging::LoggerPtr Logger() {
  std::lock_guard lock(logMutex);
  if (!logger) logger = logging::NewWithField("origin", "auth-middleware");
  return logger;
}

void SetLogger(logging::LoggerPtr log) {
  std::lock_guard lock(logMutex);
  // After a null logger is set, the next Logger() call builds the default again.
  logger = std::move(log);
}

std::expected<FoundToken, std::string> FindAuthToken(const api::Context& c) {
  std::string_view header = c.GetHeader("Authorization");
  if (header.size() > 5 && header.starts_with("Bearer")) {
    std::string_view trimmed = Trim(header);
    // "Bearer abc" gives "abc". A header that has no space left after trimming carries no token,
    // and the search goes on to the cookie.
    if (size_t space = trimmed.find(' '); space != std::string_view::npos) {
      return FoundToken{std::string(trimmed.substr(space + 1)), false};
    }
  }
  std::string name = c.GetHeader("X-Scheme") == "https" ? "authorization-https" : "authorization-http";
  // The cookie holds the same "Bearer <token>" form. The true passed with its token is what later
  // brings the cross-site rule into play.
  if (auto cookie = c.Cookie(name)) {
    std::string_view trimmed = Trim(*cookie);
    if (trimmed.size() > 6 && trimmed.starts_with("Bearer "))
      return FoundToken{std::string(trimmed.substr(trimmed.find(' ') + 1)), true};
  }
  return std::unexpected(std::string(kUnknownToken));
}

// Drops where the token came from, so a caller that must apply the cross-site rule needs
// FindAuthToken instead.
std::expected<std::string, std::string> GetAuthToken(const api::Context& c) {
  auto found = FindAuthToken(c);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->token);
}

std::string OwnOrigin(const api::Context& c) {
  std::string_view scheme = c.GetHeader("X-Scheme") == "https" ? "https" : "http";
  std::string_view host = c.GetHeader("Host");
  if (Trim(host).empty()) host = c.GetHeader("X-Host");
  return std::string(scheme) + "://" + Authority(scheme, host);
}

bool CrossSiteCookieRequest(const api::Context& c, std::string_view method) {
  // Presence counts, not content: an empty "Origin" goes on and is refused below for want of a
  // "://".
  if (!ChangesState(method) || !c.Request().headers().Has("Origin")) return false;
  std::string_view origin = Trim(c.GetHeader("Origin"));
  size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return true;  // "null" and anything else unreadable
  std::string scheme = Lower(origin.substr(0, separator));
  std::string_view hostPort = origin.substr(separator + 3);
  // An origin is just scheme, host and port, so one with a path, query, fragment or user part is
  // refused.
  if (hostPort.empty() || hostPort.find_first_of("/?#@") != std::string_view::npos) return true;
  return scheme + "://" + Authority(scheme, hostPort) != OwnOrigin(c);
}

int64_t GetCurrentSessionID(const api::Context& c, session::SessionManager& sm) {
  auto token = GetAuthToken(c);
  if (!token) return 0;
  auto claims = sm.Session2Claims(*token);
  return claims ? claims->SessionID : 0;
}

std::optional<std::string> NormalisedPath(std::string_view target) {
  // The cut comes before decoding, so an escaped "%3F" stays part of the path and does not start a
  // query.
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  // The absolute form names a host first.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (path.size() >= scheme.size() && EqualsNoCase(path.substr(0, scheme.size()), scheme)) {
      path.remove_prefix(scheme.size());
      size_t slash = path.find('/');
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      break;
    }
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Decoding must precede CleanPath, or escaped dot segments would stay hidden from it:
  // "/users/%2e%2e/databases" is tested as "/databases".
  auto decoded = common::http::PercentDecode(path, false);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return common::http::CleanPath(*decoded);
}

// Any single entry that grants access is enough and no entry can deny, so their order does not
// matter; an empty list allows nothing. With "*" and "ro", a GET of /databases/backup is refused
// because it is tested as a PUT.
bool urlPermissionCheck(std::string_view method, std::string_view path,
                        const std::vector<model::Permission>& permissions) {
  // The backup holds every password hash: reading it takes the right to write the databases.
  if (method == "GET" && path == "/databases/backup") method = "PUT";
  for (const auto& permission : permissions) {
    for (const auto& [pattern, access] : permission.URLsBody) {
      if (pattern == "*") {
        if (access == "rw") return true;
        if (access == "ro" && method == "GET") return true;
        continue;
      }
      if (!model::PatternMatches(pattern, path)) continue;
      if ((access == "ro" || access == "rw") && method == "GET") return true;
      // The methods are listed one by one, so PATCH or HEAD on a matching pattern is refused even
      // with "rw"; only "*" with "rw" lets them through.
      if (access == "rw" && (method == "PUT" || method == "POST" || method == "DELETE")) return true;
    }
  }
  return false;
}

bool authenticateBearer(api::Context& c, std::string_view token, session::SessionManager& sm,
                        Subject subject) {
  // The token is verified before the path is looked at, so a request refused below with 403 has
  // still used the session.
  auto claims = sm.Session2Claims(token);
  if (!claims) server::HTTPErrorUnauthorized("{}", kInvalidToken);
  std::string method(MethodUnderTest(c, subject));
  auto path = NormalisedPath(TargetUnderTest(c, subject));
  if (!path) server::HTTPErrorForbidden("{}", kForbidden);
  if (IsOwnAccountRoute(method, *path)) {
    Logger()->Debugf("middleware bypass user me, method: {}, url: {}", method, *path);
  } else if (!urlPermissionCheck(method, *path, claims->Permissions)) {
    server::HTTPErrorForbidden("{}", kForbidden);
  }
  // Stored only after all tests have passed, so a refused request leaves no identity in the
  // context.
  c.Set(std::string(kUid), claims->UserID);
  c.Set(std::string(kUsername), claims->Name);
  c.Set(std::string(kAuthUid), std::to_string(claims->UserID));
  c.Set(std::string(kAuthUsername), claims->Name);
  c.Set(std::string(kAuthSessionID), claims->SessionID);
  // The list is moved out, so claims->Permissions must not be read after this.
  c.Set(std::string(kAuthPermissions), std::move(claims->Permissions));
  return true;
}

std::expected<WebSocketToken, std::string> WebSocketTokens::Issue(const api::Context& c) {
  unsigned char bytes[kWebSocketTokenBytes];
  // RAND_bytes answers 1 only on success; otherwise the buffer must not become a token.
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return std::unexpected(std::string("secure random source failed"));
  WebSocketToken record;
  record.UID = c.GetInt(kUid);
  record.Username = c.GetString(kUsername);
  // Without a stored list the permissions stay empty, and the token is then refused by the
  // permission test of the upgrade.
  if (auto held = c.Raw().GetAs<std::vector<model::Permission>>(kAuthPermissions)) record.Permissions = *held;
  record.SessionID = c.GetInt(kAuthSessionID);
  model::TimePoint now = clock_->Now();
  record.ExpiredAt = now + kWebSocketTokenLife;
  record.Token = Hex(bytes, sizeof bytes);
  std::lock_guard lock(mutex_);
  tokens_[record.Token] = record;
  // The first Issue sweeps at once, as lastSweep_ is still empty; later ones do so only when more
  // than 60 seconds have passed.
  if (!lastSweep_ || now - *lastSweep_ > kSweepEvery) {
    // An entry that expires exactly now survives this sweep, but Take and Peek already refuse it.
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.ExpiredAt < now; });
    lastSweep_ = now;
  }
  return record;
}

// A record with session 0, or a table built without the callback, passes unasked.
std::optional<WebSocketToken> WebSocketTokens::IfSessionLives(std::optional<WebSocketToken> record) {
  // An account whose sessions were ended (deactivated, demoted, its password
  // changed) must not open a stream with a token asked for before.
  if (record && record->SessionID != 0 && sessionLive_ && !sessionLive_(record->SessionID))
    return std::nullopt;
  return record;
}

std::optional<WebSocketToken> WebSocketTokens::Take(std::string_view token) {
  std::optional<WebSocketToken> record;
  {
    // Finding and erasing share one lock, so of two requests with the same token only one gets the
    // record. The block ends before the session is asked, which keeps the callback out of the
    // lock; the token is spent even if that session has ended.
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    // The end is exclusive: a token issued at 12:00:00 passes at 12:00:29 but no longer at
    // 12:00:30.
    if (it == tokens_.end() || !(clock_->Now() < it->second.ExpiredAt)) return std::nullopt;
    record = std::move(it->second);
    tokens_.erase(it);
  }
  return IfSessionLives(std::move(record));
}

std::optional<WebSocketToken> WebSocketTokens::Peek(std::string_view token) {
  std::optional<WebSocketToken> record;
  {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || !(clock_->Now() < it->second.ExpiredAt)) return std::nullopt;
    // Copied, not moved, because the entry must stay intact for the Take that follows with the
    // upgrade.
    record = it->second;
  }
  return IfSessionLives(std::move(record));
}

size_t WebSocketTokens::Size() {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

WebSocketTokens& DefaultWebSocketTokens() {
  // Built once, on the first call, even when several threads arrive together. The callback asks
  // for the session manager at each check, not once at construction.
  static WebSocketTokens tokens(schedule::SystemClock(),
                                [](int64_t id) { return session::GetDefSM().GetSession(id).has_value(); });
  return tokens;
}

std::expected<WebSocketToken, std::string> GetWebSocketToken(const api::Context& c, WebSocketTokens& tokens) {
  return tokens.Issue(c);
}

bool IsWebSocketUpgrade(const api::Context& c, Subject subject) {
  if (MethodUnderTest(c, subject) != "GET") return false;
  if (Trim(c.GetHeader("Sec-WebSocket-Version")) != "13") return false;
  if (!ValidWebSocketKey(Trim(c.GetHeader("Sec-WebSocket-Key")))) return false;
  std::string_view upgrade = Trim(c.GetHeader("Upgrade"));
  // An "Upgrade" that names another protocol fails for both subjects; the allowance below covers
  // only a missing one.
  bool upgrading = EqualsNoCase(upgrade, "websocket") && ConnectionNamesUpgrade(c.GetHeader("Connection"));
  // The front server drops the hop-by-hop fields from its question; the
  // upgrade it then passes on carries them and is tested as Itself.
  if (subject == Subject::Forwarded) return upgrading || upgrade.empty();
  return upgrading;
}

bool ServesWebSocket(std::string_view path) { return path == "/events"; }

bool authenticateWebsocket(api::Context& c, WebSocketTokens& tokens, Subject subject) {
  std::string_view target = TargetUnderTest(c, subject);
  auto path = NormalisedPath(target);
  // Tested before the token is looked up, so a request that cannot become a WebSocket does not
  // spend one.
  if (!path || !ServesWebSocket(*path) || !IsWebSocketUpgrade(c, subject))
    server::HTTPErrorUnauthorized("{}", kUnknownToken);
  std::string token;
  for (const auto& [key, value] : common::http::ParseQuery(QueryOf(target))) {
    if (key == "token") {
      token = value;
      // The first "token" parameter counts, and later ones are ignored.
      break;
    }
  }
  std::optional<WebSocketToken> record;
  if (!token.empty()) record = subject == Subject::Itself ? tokens.Take(token) : tokens.Peek(token);
  if (!record) server::HTTPErrorUnauthorized("{}", kUnknownToken);
  // For the request itself the token is already out of the table here, so a 403 costs it too.
  if (!urlPermissionCheck("GET", *path, record->Permissions)) server::HTTPErrorForbidden("{}", kForbidden);
  // CurrentUserID finds the account under this key. The keys that Issue reads for account and
  // permissions are not set, so an upgrade does not pass them on to a further token.
  c.Set(std::string(kAuthUid), std::to_string(record->UID));
  c.Set(std::string(kAuthUsername), record->Username);
  c.Set(std::string(kAuthSessionID), record->SessionID);
  return true;
}

}  // namespace hub::auth::middleware
