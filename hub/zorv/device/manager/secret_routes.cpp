// The credential vault's routes: the listing never shows a password,
// community string, key or token.
#include "common/http/binding.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/device/manager/respond.hpp"

namespace hub::device::manager {

// Both handlers use the vault of the Service by reference, so it must outlive the routes.
void RegisterSecretRoutes(Service& s, api::Route& r) {
  r.GET("/dm-api/v1/secrets", [&s](api::Context& c) {
    schema::OJson data = schema::OJson::object();
    // Get returns a copy, so masking and encoding run without holding the vault's lock.
    for (const auto& [id, secrets] : s.Vault().Get()) data[id] = schema::Masked(secrets);
    WriteJSON(c, 200, schema::OJson{{"data", data}});
  });
  r.PUT("/dm-api/v1/secrets/:deviceId", [&s](api::Context& c) {
    schema::DeviceSecrets given;
    RequireJSONBody(c);
    if (auto done = ::common::http::DecodeJSON(c.Raw().Body(), given); !done) Bad("invalid request payload");
    // The id is not looked up in the device table, so credentials can be set before the device is
    // known.
    s.Vault().SetSecrets(std::string(c.Param("deviceId")), given);
    c.Raw().Status(200);
    c.Raw().WriteHeaderNow();
  });
}

}  // namespace hub::device::manager
