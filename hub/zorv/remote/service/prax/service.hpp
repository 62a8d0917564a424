#pragma once

// The service `prax-receiver` of module remoteDeviceHub: the hub's one MQTT
// connection for prax devices, with the receiver listening on it and the job
// sender's features registered with the device manager; exports
// PraxInterface.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "hub/runtime/bootstrap/service.hpp"
#include "hub/zorv/remote/service/prax/connection.hpp"
#include "hub/zorv/remote/service/prax/interface.hpp"

namespace hub::device::manager {
class DeviceManager;
}

namespace hub::remote::prax {

class PraxClient;
class PraxReceiver;
class StagedFiles;

// Where files are taken from and staged; the install root's folders unless
// a test gives its own.
struct Folders {
  std::filesystem::path staging;  // the root's tmp
  std::filesystem::path upload;   // the device manager's upload folder
};

class Service final : public bootstrap::Service,
                      public PraxInterface,
                      public std::enable_shared_from_this<Service> {
 public:
  explicit Service(bootstrap::ServiceRootPtr root, std::optional<Folders> folders = std::nullopt,
                   ConnectOptions connect = {});
  ~Service() override;

  std::optional<bootstrap::Constructor> Export() override;
  void Rebirth(const std::string& deviceId) override;
  // Throws (a panic) without the `prax` section or the device manager.
  std::expected<void, std::string> Start() override;
  // The connection and the features stay until the process ends.
  std::expected<void, std::string> Stop() override { return {}; }
  void PraxAction(const device::schema::DeviceBase& device, const std::string& jobId) override;

  PraxClient* Sender() const { return praxClient_.get(); }

 private:
  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr logger_;
  std::shared_ptr<PraxClient> praxClient_;
  std::shared_ptr<PraxReceiver> receiver_;
  std::shared_ptr<device::manager::DeviceManager> dmMgr_;
  std::optional<Folders> folders_;
  ConnectOptions connect_;
  std::shared_ptr<Connection> connection_;
};

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::remote::prax
