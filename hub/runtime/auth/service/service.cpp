/*
 * Builds the service from the bootstrap root or from supplied parts, then binds its handlers to
 * the /auth routes. Construction settles the collaborators and their defaults; Start reads the
 * disable switch and calls Register, which also brings in the account, lockout and session routes.
 * Start needs the root, so it works only on an object built from one, while Register needs just
 * the parts.
 */
#include "hub/runtime/auth/service/service.hpp"

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/auth/session/api/api.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/database/database.hpp"

namespace hub::auth {

namespace {

Service::Parts FromRoot(const bootstrap::ServiceRoot& root) {
  model::LoadDefaultConf(root);
  std::shared_ptr<database::ServiceDB> db = root.GetServiceDB();
  // Neither a missing handle nor a failed creation stops construction: each is logged as a
  // warning, and account::New receives db as it is, even null.
  if (!db) {
    root.GetLogger()->Warnf("create db failed, err: {}", "no database handle");
  } else if (auto created = db->CreateServiceDB(); !created) {
    root.GetLogger()->Warnf("create db failed, err: {}", created.error());
  }
  Service::Parts parts;
  parts.section = model::DefaultConf();
  parts.accountRbac = account::New(db);
  parts.authLock = authlock::New();
  return parts;
}

}  // namespace

// FromRoot reads the root before the move empties the parameter; the delegated constructor leaves
// root_ null until then.
Service::Service(bootstrap::ServiceRootPtr root) : Service(FromRoot(*root), false) { root_ = std::move(root); }

// The reference members read parts_, so it must stay declared before them. They don't own the
// managers, which must outlive the service.
Service::Service(Parts parts, bool disableAuth)
    : parts_(std::move(parts)),
      sessions_(parts_.sessions != nullptr ? *parts_.sessions : session::GetDefSM()),
      wsTokens_(parts_.wsTokens != nullptr ? *parts_.wsTokens : middleware::DefaultWebSocketTokens()),
      disableAuth_(disableAuth) {
  if (!parts_.log) parts_.log = logging::NewWithField("origin", "authManager");
  if (!parts_.clock) parts_.clock = schedule::SystemClock();
  enablePasswordRemind_ = parts_.section.GetBool("acccontDb.remindPasswordChange").first;
  if (!enablePasswordRemind_) parts_.log->Info("remind password change is disabled");
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

std::expected<void, std::string> Service::Start() {
  // The setting can only switch authentication off: false leaves the constructor's value. It is
  // settled before any route exists.
  if (root_->GetBootManager().GetConfMap().GetBool("runtime.auth.disableAuth").first) {
    disableAuth_ = true;
    parts_.log->Info("auth is disabled");
  }
  Register(*root_->Route());
  return {};
}

std::expected<void, std::string> Service::ResetDefault() {
  (void)sessions_.ResetDefault();
  return {};
}

void Service::Register(api::Route& route) {
  auto group = route.Group("/auth");
  // The handlers capture this, so the service must outlive the routes.
  group->POST("", [this](api::Context& c) { PostAuth(c); });
  group->GET("", [this](api::Context& c) { GetAuth(c); });
  group->PUT("/refresh", [this](api::Context& c) { GetAuthRefreshToken(c); });
  group->GET("/websocket-token", [this](api::Context& c) { GetWebSocketToken(c); });
  group->PUT("/revoke", [this](api::Context& c) { RevokeAuthToken(c); });
  (void)parts_.accountRbac->InitApi(route);
  parts_.authLock->Start(route);
  // The effective session settings, validated and written back.
  (void)sessions_.SetConfiguration(sessions_.GetConfiguration());
  session::api::Register(route, sessions_);
}

}  // namespace hub::auth
