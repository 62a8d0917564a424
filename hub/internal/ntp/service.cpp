/*
 * Ties the SNTP server's life to the service's Start and Stop; `server_` is set only between a
 * successful Start and the next Stop.
 */
#include "hub/internal/ntp/service.hpp"

#include "hub/internal/ntp/server.hpp"

namespace hub::ntp {

Service::Service(bootstrap::ServiceRootPtr root, std::uint16_t port) : root_(std::move(root)), port_(port) {}

// Defined here because destroying `server_` needs the full Server type, which the header only
// declares.
Service::~Service() = default;

std::expected<void, std::string> Service::Start() {
  auto server = Server::Listen(port_);
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  root_->GetLogger()->Infof("listening on {}", server_->Port());
  return {};
}

std::expected<void, std::string> Service::Stop() {
  if (server_) server_->Stop();
  server_.reset();
  return {};
}

std::uint16_t Service::Port() const { return server_ ? server_->Port() : 0; }

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) { return std::make_shared<Service>(root); }

}  // namespace hub::ntp
