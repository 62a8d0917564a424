/*
 * Decides whether a request may pass, once for the front server's question and once for the
 * request itself. Both checks let OPTIONS through first, send anything with a WebSocket version to
 * the one-shot token check, and give the rest to Bearer. A refusal leaves as a raised HTTP error,
 * so the code after each test relies on those calls not returning.
 */
#include <charconv>
#include <cstdint>

#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/auth/middleware/middleware.hpp"

namespace hub::auth::middleware {

namespace {

// A decimal length; absent or unreadable counts as 0.
uint64_t Length(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12abc" gives 0, and so does a value beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool HasHeader(const api::Context& c, std::string_view name) {
  return c.Request().headers().Has(name);
}

// The bearer part of both checks. A cross-site request is refused before
// its cookie is verified, so that it does not even count as a use of the
// session.
void Bearer(api::Context& c, session::SessionManager& sm, std::string_view method, Subject subject) {
  auto found = FindAuthToken(c);
  if (!found) server::HTTPErrorUnauthorized("{}", found.error());
  if (found->fromCookie && CrossSiteCookieRequest(c, method)) server::HTTPErrorForbidden("{}", kForbidden);
  authenticateBearer(c, found->token, sm, subject);
}

}  // namespace

void Authenticate(api::Context& c, session::SessionManager& sm, WebSocketTokens& tokens) {
  std::string_view method = c.GetHeader("X-Real-Method");
  if (method == "OPTIONS") return;
  if (!c.GetHeader("Sec-WebSocket-Version").empty()) {
    authenticateWebsocket(c, tokens, Subject::Forwarded);
    return;
  }
  if (HasHeader(c, "X-Auth-Content-Length")) {
    uint64_t length = Length(c.GetHeader("Content-Length"));
    uint64_t allowed = Length(c.GetHeader("X-Auth-Content-Length"));
    // A 0 on either side switches the rule off. With 1024 allowed, 1024 passes and 1025 is
    // refused.
    if (length != 0 && allowed != 0 && length > allowed) server::HTTPErrorRequestEntityTooLarge("{}", kContentTooLarge);
  }
  // Needed for the cross-site rule, which would take an empty method for one that changes state.
  if (method.empty()) method = c.Request().methodName();
  Bearer(c, sm, method, Subject::Forwarded);
}

void AuthenticateRequest(api::Context& c, session::SessionManager& sm, WebSocketTokens& tokens) {
  std::string_view method = c.Request().methodName();
  if (method == "OPTIONS") return;
  if (!c.GetHeader("Sec-WebSocket-Version").empty()) {
    authenticateWebsocket(c, tokens, Subject::Itself);
    return;
  }
  Bearer(c, sm, method, Subject::Itself);
}

int64_t CurrentUserID(api::Context& c, session::SessionManager& sm) {
  if (c.Get(kAuthUid)) {
    return model::ParseInt(c.GetString(kAuthUid)).value_or(0);
  }
  auto token = GetAuthToken(c);
  if (!token) return 0;
  auto claims = sm.Session2Claims(*token);
  if (!claims) return 0;
  // The permissions are not stored here, unlike in authenticateBearer, so a WebSocket token issued
  // from these keys alone would carry none.
  c.Set(std::string(kUid), claims->UserID);
  c.Set(std::string(kUsername), claims->Name);
  c.Set(std::string(kAuthUid), std::to_string(claims->UserID));
  c.Set(std::string(kAuthUsername), claims->Name);
  c.Set(std::string(kAuthSessionID), claims->SessionID);
  return claims->UserID;
}

}  // namespace hub::auth::middleware
