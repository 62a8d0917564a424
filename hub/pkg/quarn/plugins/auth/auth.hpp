#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "hub/pkg/quarn/broker/config.hpp"

namespace hub::quarn::auth {

using Auth = broker::Auth;

// Allows every connection, publish and subscribe.
class mockAuth final : public Auth {
 public:
  bool CheckConnect(std::string_view, std::string_view, std::string_view) override { return true; }
  bool CheckACL(std::string_view, std::string_view, std::string_view, std::string_view,
                std::string_view) override {
    return true;
  }
};

// The plug-in of that exact name: "authfile" (the rules of
// "./plugins/auth/authfile/acl.conf"; a file that cannot be read or parsed is
// the error), "authhttp" (asks the service of "./plugins/auth/authhttp/http.json"),
// anything else mockAuth.
std::expected<std::shared_ptr<Auth>, std::string> NewAuth(std::string_view name);

}  // namespace hub::quarn::auth
