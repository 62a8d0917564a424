/*
 * Picks the auth plug-in for a name; only the authfile branch returns an error, since authhttp
 * handles bad settings inside Init.
 */
#include "hub/pkg/quarn/plugins/auth/auth.hpp"

#include "hub/pkg/quarn/plugins/auth/authfile/acl.hpp"
#include "hub/pkg/quarn/plugins/auth/authhttp/authhttp.hpp"

namespace hub::quarn::auth {

std::expected<std::shared_ptr<Auth>, std::string> NewAuth(std::string_view name) {
  if (name == "authfile") {
    // The path is relative to the process's working directory.
    auto config = authfile::AclConfigLoad("./plugins/auth/authfile/acl.conf");
    if (!config) return std::unexpected(config.error());
    return std::make_shared<authfile::aclAuth>(std::move(*config));
  }
  if (name == "authhttp") return authhttp::Init();
  return std::make_shared<mockAuth>();
}

}  // namespace hub::quarn::auth
