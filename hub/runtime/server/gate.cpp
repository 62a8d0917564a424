#include "hub/runtime/server/gate.hpp"

#include <openssl/crypto.h>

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
  auth::middleware::AuthenticateRequest(c, sessions_, webSocketTokens_);
}

std::string NewLoopbackToken() { return common::RandomHex(kLoopbackTokenBytes); }

}  // namespace hub::runtime::server
