#include "hub/runtime/server/gate.hpp"

#include <openssl/crypto.h>

#include "common/http/request.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/auth/middleware/middleware.hpp"

// Last: it declares hub::common, which inside namespace hub would hide
// ::common from any header included after it.
#include "hub/pkg/common/random.hpp"

namespace hub::runtime::server {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kLoopbackTokenBytes = 32;

// The routes the front server passes without asking: the login and the
// check itself (every method on /auth), and the liveness probe. Matched on
// the decoded path the router matches on, exactly: any other spelling is
// checked like every other request.
bool IsOpen(std::string_view path) { return path == "/auth" || path == "/_/ping"; }

// The provisioning routes a client service calls with its API key: their
// handlers demand the key and compare it with the stored ones ("Missing
// api-key" without one), so the key is the caller's credential there.
// Reading one enrolment and registering a device carry no key of their own
// and stay behind the check.
bool IsApiKeyRoute(::common::http::Method method, std::string_view path) {
  using ::common::http::Method;
  constexpr std::string_view kEnroll = "/dps-api/v1/devices/enroll";
  if (path == kEnroll) return method == Method::Post || method == Method::Get;
  if (method != Method::Patch || !path.starts_with(kEnroll)) return false;
  std::string_view id = path.substr(kEnroll.size());
  return id.size() > 1 && id.front() == '/' && id.find('/', 1) == std::string_view::npos;
}

// Files the prax job sender staged for devices, which have no login: only
// reading, and only one plain name below /temp/ (the route serves nothing
// but staged files).
bool IsStagedFile(::common::http::Method method, std::string_view path) {
  using ::common::http::Method;
  constexpr std::string_view kTemp = "/temp/";
  if (method != Method::Get && method != Method::Head) return false;
  if (!path.starts_with(kTemp)) return false;
  std::string_view name = path.substr(kTemp.size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Gate::Gate(std::string loopbackToken, bool authDisabled, auth::session::SessionManager& sessions,
           auth::middleware::WebSocketTokens& webSocketTokens)
    : loopbackToken_(std::move(loopbackToken)),
      authDisabled_(authDisabled),
      sessions_(sessions),
      webSocketTokens_(webSocketTokens) {}

bool Gate::IsLoopback(std::string_view authorization) const {
  if (loopbackToken_.empty() || !authorization.starts_with(kBearer)) return false;
  std::string_view token = authorization.substr(kBearer.size());
  // The length of the token is no secret; its bytes are.
  return token.size() == loopbackToken_.size() &&
         CRYPTO_memcmp(token.data(), loopbackToken_.data(), token.size()) == 0;
}

void Gate::Check(api::Context& c) const {
  if (authDisabled_ || IsOpen(c.Request().path())) return;
  if (IsLoopback(c.GetHeader("Authorization"))) return;
  if (IsApiKeyRoute(c.Request().method(), c.Request().path())) return;
  if (IsStagedFile(c.Request().method(), c.Request().path())) return;
  auth::middleware::AuthenticateRequest(c, sessions_, webSocketTokens_);
}

std::string NewLoopbackToken() { return common::RandomHex(kLoopbackTokenBytes); }

}  // namespace hub::runtime::server
