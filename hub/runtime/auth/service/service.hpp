#pragma once

// The service authManager of module runtime: access control. It answers
// logins with signed session tokens, the front server's forward
// authentication (GET /auth) for every protected request, token refresh,
// one-shot WebSocket tokens and logout, and registers the account, lockout
// and sessions routes. It exports nothing: the rest of the hub reaches it
// over HTTP only.

#include <memory>
#include <string>

#include "hub/runtime/auth/account/account.hpp"
#include "hub/runtime/auth/authlock/authlock.hpp"
#include "hub/runtime/auth/middleware/middleware.hpp"
#include "hub/runtime/auth/session/session.hpp"
#include "hub/runtime/bootstrap/service.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::api {
class Context;
class Route;
}  // namespace hub::api

namespace hub::auth {

// The login body.
struct Auth {
  std::string Name;
  std::string Password;
  bool IsKeepEmail = false;  // accepted; has no effect

  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("name", &Auth::Name), Field("password", &Auth::Password),
                  Field("isKeepEmail", &Auth::IsKeepEmail));
  }
};

inline constexpr std::string_view kSessionLimit = "session creation failed: maximum session limit reached";

// Headers of a passing forward-authentication answer, which the front
// server copies into the request it passes on.
inline constexpr std::string_view kRemoteUser = "Remote-User";      // account name
inline constexpr std::string_view kRemoteName = "Remote-Name";      // account name
inline constexpr std::string_view kRemoteGroups = "Remote-Groups";  // role names, joined by ","
inline constexpr std::string_view kRemoteEmail = "Remote-Email";    // e-mail address

class Service final : public bootstrap::Service {
 public:
  // What the service works with; New fills it from the ServiceRoot, tests
  // put their own in place.
  struct Parts {
    confmap::ConfMap section;  // the authManager section
    std::shared_ptr<account::AccountRbac> accountRbac;
    std::shared_ptr<authlock::AuthLock> authLock;
    session::SessionManager* sessions = nullptr;        // GetDefSM() when unset
    middleware::WebSocketTokens* wsTokens = nullptr;    // DefaultWebSocketTokens() when unset
    logging::LoggerPtr log;                             // origin "authManager" when unset
    schedule::ClockPtr clock;                           // the system clock when unset
  };

  explicit Service(bootstrap::ServiceRootPtr root);
  Service(Parts parts, bool disableAuth);

  // Reads runtime.auth.disableAuth and registers the routes on the engine.
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override { return {}; }
  // Puts the session settings back to the section's values.
  std::expected<void, std::string> ResetDefault();

  // The routes of the service in their order: /auth, the account routes,
  // /auth-lock (with the lockout's start), the session settings, /sessions.
  void Register(api::Route& route);

  // Route handlers.
  void PostAuth(api::Context& c);
  void GetAuth(api::Context& c);
  void GetAuthRefreshToken(api::Context& c);
  void GetWebSocketToken(api::Context& c);
  void RevokeAuthToken(api::Context& c);

  bool DisableAuth() const { return disableAuth_; }

 private:
  void Authenticate(api::Context& c);
  std::string FailMessage() const;
  void addUserFlag(model::User& user, std::string_view marker);
  void removeUserFlag(model::User& user, std::string_view marker);
  session::SessionProfile Profile(const model::User& user) const;

  bootstrap::ServiceRootPtr root_;
  Parts parts_;
  session::SessionManager& sessions_;
  middleware::WebSocketTokens& wsTokens_;
  bool enablePasswordRemind_ = false;
  bool disableAuth_ = false;  // set at start, read by request tasks afterwards
};

// The constructor the module table registers for authManager.
bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::auth
