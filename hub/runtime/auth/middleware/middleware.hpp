#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/auth/model/model.hpp"
#include "hub/runtime/auth/schedule/clock.hpp"
#include "hub/runtime/auth/session/session.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::api {
class Context;
}

// The building blocks of request authentication: finding a request's bearer
// token, verifying it and testing the session's permissions against the
// request, and the one-shot tokens that authenticate a WebSocket upgrade.
namespace hub::auth::middleware {

inline constexpr std::string_view kUnknownToken = "unknown token";
inline constexpr std::string_view kInvalidToken = "invalid token";
inline constexpr std::string_view kForbidden = "forbidden";

// Identity keys a successful check stores in the request context.
inline constexpr std::string_view kUid = "uid";                       // account id, int64_t
inline constexpr std::string_view kUsername = "username";             // account name
inline constexpr std::string_view kAuthUid = "X-Auth-Uid";            // account id as decimal text
inline constexpr std::string_view kAuthUsername = "X-Auth-Username";  // account name
// The session number (int64_t) of a bearer check.
inline constexpr std::string_view kAuthSessionID = "X-Auth-Session";
// The session's permission list (std::vector<model::Permission>), which a
// one-shot WebSocket token issued in the same request carries on.
inline constexpr std::string_view kAuthPermissions = "X-Auth-Permissions";

// Which request a check tests.
enum class Subject {
  // The request the front server asks about (its GET /auth): the method and
  // target of "X-Real-Method" and "X-Original-URI" when set, else the
  // request's own. A one-shot WebSocket token is only validated: the upgrade
  // that the front server passes on afterwards spends it.
  Forwarded,
  // The request itself, whatever those headers say: what the API server
  // tests on every request it serves. A one-shot WebSocket token is spent.
  Itself,
};

// A request's bearer token and where it came from.
struct FoundToken {
  std::string token;
  bool fromCookie = false;
};

// The bearer token of the "Authorization" header, else of the login cookie
// ("authorization-https" when "X-Scheme" is "https", else
// "authorization-http"); fails with "unknown token".
std::expected<FoundToken, std::string> FindAuthToken(const api::Context& c);
std::expected<std::string, std::string> GetAuthToken(const api::Context& c);

// The hub's own origin as the request's client addressed it: "https" when
// "X-Scheme" is "https", else "http"; then the "Host" field (else
// "X-Host"), in lower case and without the scheme's default port:
// "https://hub.example", "http://127.0.0.1:59000".
std::string OwnOrigin(const api::Context& c);

// Whether a request that the login cookie authenticates must be refused as
// cross-site: its method changes state (anything but GET, HEAD and OPTIONS)
// and it carries an "Origin" that is not OwnOrigin. A browser sends the
// cookie along with a request that another site's page makes; a request
// without "Origin" does not come from a page of another site.
bool CrossSiteCookieRequest(const api::Context& c, std::string_view method);

// The session number of the request's token, 0 when it has no verifiable
// one. The verification counts as a use of the session.
int64_t GetCurrentSessionID(const api::Context& c, session::SessionManager& sm = session::GetDefSM());

// The path a permission is tested on: the path of a request target ("path
// and query"), its escapes decoded and its dot segments resolved, without
// query or fragment. nullopt when the target cannot be read as a path.
std::optional<std::string> NormalisedPath(std::string_view target);

// Whether the permissions allow the method on the normalised path: "*" with
// "rw" allows everything, "*" with "ro" GET; a pattern that matches the path
// (model::PatternMatches) allows GET, and with "rw" also PUT, POST and DELETE.
bool urlPermissionCheck(std::string_view method, std::string_view path,
                        const std::vector<model::Permission>& permissions);

// Verifies the token (401 "invalid token") and tests the session's
// permissions on the method and path of the subject (403 "forbidden"). A
// caller's own account routes (/users/me and /users/me/password) and its own
// session's refresh and logout (PUT /auth/refresh, PUT /auth/revoke) need no
// permission. On success stores the identity keys and answers true; every
// failure ends the request by raising its HTTP error.
bool authenticateBearer(api::Context& c, std::string_view token,
                        session::SessionManager& sm = session::GetDefSM(),
                        Subject subject = Subject::Forwarded);

// A one-shot token that opens one WebSocket upgrade within 30 s of its issue,
// for the account that asked for it and within that account's permissions.
struct WebSocketToken {
  int64_t UID = 0;
  std::string Username;
  model::TimePoint ExpiredAt{};
  std::string Token;  // 64 random bytes in lower-case hexadecimal
  std::vector<model::Permission> Permissions;
  int64_t SessionID = 0;  // the session of the request that asked for it; 0: none
};

// The process's one-shot tokens; one lock over the table and the time of its
// last sweep, so a token cannot pass twice.
class WebSocketTokens {
 public:
  // Whether a login session still lives.
  using SessionLive = std::function<bool(int64_t sessionId)>;

  // With `sessionLive`, a token whose session has ended since its issue
  // opens nothing, as if it were unknown.
  explicit WebSocketTokens(schedule::ClockPtr clock = schedule::SystemClock(), SessionLive sessionLive = {})
      : clock_(std::move(clock)), sessionLive_(std::move(sessionLive)) {}

  // Issues a token for the identity the bearer check of this request stored.
  std::expected<WebSocketToken, std::string> Issue(const api::Context& c);
  // The record of a live token, taken out of the table.
  std::optional<WebSocketToken> Take(std::string_view token);
  // A copy of the record of a live token, which stays in the table.
  std::optional<WebSocketToken> Peek(std::string_view token);
  size_t Size();

 private:
  // The record when its session (if any) still lives; asked outside mutex_.
  std::optional<WebSocketToken> IfSessionLives(std::optional<WebSocketToken> record);

  const schedule::ClockPtr clock_;
  const SessionLive sessionLive_;
  std::mutex mutex_;  // guards tokens_ and lastSweep_
  std::map<std::string, WebSocketToken, std::less<>> tokens_;
  std::optional<model::TimePoint> lastSweep_;
};

// The process's tokens, checked against the sessions of GetDefSM.
WebSocketTokens& DefaultWebSocketTokens();

std::expected<WebSocketToken, std::string> GetWebSocketToken(
    const api::Context& c, WebSocketTokens& tokens = DefaultWebSocketTokens());

// Whether the subject is a WebSocket upgrade: method GET,
// "Sec-WebSocket-Version" 13, a "Sec-WebSocket-Key" of 16 bytes, "Upgrade"
// naming websocket and "Connection" listing upgrade. The front server's
// question (Forwarded) comes without its client's hop-by-hop fields, so there
// "Upgrade" and "Connection" may both be missing; the request itself, which
// its handler could otherwise answer as a plain GET, needs them.
bool IsWebSocketUpgrade(const api::Context& c, Subject subject = Subject::Forwarded);

// Whether a route at this normalised path can answer with a WebSocket: only
// there does a one-shot token count.
bool ServesWebSocket(std::string_view path);

// Lets a WebSocket upgrade pass with the one-shot token of its "token" query
// parameter: 401 "unknown token" unless the subject is an upgrade to a route
// that serves a WebSocket and the token is live; 403 "forbidden" when the token's account may not GET the
// path. The request itself spends the token, passing or not; the front
// server's question leaves it for the upgrade. Stores "X-Auth-Uid" and
// "X-Auth-Username" and answers true.
bool authenticateWebsocket(api::Context& c, WebSocketTokens& tokens = DefaultWebSocketTokens(),
                           Subject subject = Subject::Forwarded);

inline constexpr std::string_view kContentTooLarge = "content is too large";

// The check of the /auth routes, on the forwarded subject, in this order: an
// "X-Real-Method" of OPTIONS passes; a request with "Sec-WebSocket-Version"
// passes only with a one-shot token (validated, not spent); a
// "Content-Length" above "X-Auth-Content-Length" (both read when non-zero)
// ends with 413 "content is too large"; then the bearer token (401 "unknown
// token" without one), a cross-site request carrying the login cookie (403
// "forbidden") and authenticateBearer. Returns when the request may pass;
// otherwise raises its HTTP error.
void Authenticate(api::Context& c, session::SessionManager& sm = session::GetDefSM(),
                  WebSocketTokens& tokens = DefaultWebSocketTokens());

// The same check on the request itself, as the API server makes it on every
// request it serves: a preflight (method OPTIONS) passes, as the front
// server lets it through; an upgrade passes only with its one-shot token,
// which it spends; then the bearer token, the cross-site rule and
// authenticateBearer on the request's own method and target. The body
// length rule is left out: "X-Auth-Content-Length" is a proxy's word to
// the check, and the server has a limit of its own.
void AuthenticateRequest(api::Context& c, session::SessionManager& sm = session::GetDefSM(),
                         WebSocketTokens& tokens = DefaultWebSocketTokens());

// The caller's account id for routes that act on behalf of their caller:
// "X-Auth-Uid" when a check of this request stored it, else the account of
// the request's verifiable bearer token (its identity keys are then stored),
// else 0. Tests no permission: the API server's check did that before the
// route ran, and the routes decide by the account itself.
int64_t CurrentUserID(api::Context& c, session::SessionManager& sm = session::GetDefSM());

// The package's logger (origin "auth-middleware"); tests put another in place.
logging::LoggerPtr Logger();
void SetLogger(logging::LoggerPtr log);

}  // namespace hub::auth::middleware
