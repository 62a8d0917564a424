#pragma once

// The service `prax service` of module Product: the product's own REST
// facade under /api/v1 (enrolment by model name and serial number, switching
// enrolment links, registration, certificate renewal, deletion of devices,
// health), acting for the client service sorq; it also relays rebirth
// requests from the IPC bus to the prax receiver.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "hub/runtime/bootstrap/service.hpp"

namespace hub::device::manager {
class DeviceManager;
}
namespace hub::remote::dps {
class DPSInterface;
}
namespace hub::remote::prax {
class PraxInterface;
}

namespace hub::prax::product {

// The protocol and authentication type a model name's prefix stands for.
std::string GetProtocol(std::string_view modelName);
std::string GetAuthType(std::string_view modelName);

class Service final : public bootstrap::Service {
 public:
  explicit Service(bootstrap::ServiceRootPtr root);

  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override { return {}; }

  // The IPC handler of "dm/device/+/server".
  void parxUpdate(std::string_view topic, std::string_view payload);

 private:
  void registerRoutes();

  bootstrap::ServiceRootPtr root_;
  std::shared_ptr<remote::dps::DPSInterface> dps_;
  logging::LoggerPtr log_;
  std::shared_ptr<remote::prax::PraxInterface> prax_;
  std::shared_ptr<device::manager::DeviceManager> dm_;
  ipc::ClientPtr ipcClient_;
};

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::prax::product
