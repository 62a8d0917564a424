#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "hub/runtime/bootstrap/service.hpp"

namespace hub::ntp {

class Server;

// Service `ntp-server` of module `remoteDeviceHub`: devices set their clocks
// from the hub's over SNTP on UDP 123 of every local address.
class Service final : public bootstrap::Service {
 public:
  explicit Service(bootstrap::ServiceRootPtr root, std::uint16_t port = 123);
  ~Service() override;

  // A port that cannot be bound is a failure of the start (the boot logs it
  // and goes on without time service).
  std::expected<void, std::string> Start() override;
  // Closes the socket and ends the receive loop.
  std::expected<void, std::string> Stop() override;

  // The bound port while started, else 0.
  std::uint16_t Port() const;

 private:
  bootstrap::ServiceRootPtr root_;
  std::uint16_t port_;
  std::unique_ptr<Server> server_;
};

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::ntp
