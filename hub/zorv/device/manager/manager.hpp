#pragma once

// The device manager service `devicemgr`: the device registry, the device
// routes under /dm-api/v1, and the interface DeviceManager that later
// services resolve from the dependency registry.

#include <any>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/runtime/bootstrap/service.hpp"
#include "hub/zorv/device/manager/vault/vault.hpp"
#include "hub/zorv/device/sdk/sdk.hpp"

namespace hub::device::manager {

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  // In one transaction; the records in input order (existing ids unchanged).
  virtual std::expected<std::vector<schema::DeviceBase>, std::string> CreateDevice(
      const std::vector<schema::CreateDeviceInput>& inputs) = 0;
  // Every id is tried; the failures joined by line breaks.
  virtual std::expected<void, std::string> DeleteDevices(const std::vector<std::string>& deviceIds) = 0;
  // Nothing when the device is absent or cannot be read.
  virtual std::optional<schema::DeviceBase> GetDeviceById(const std::string& deviceId) = 0;
  // For REST handlers: a failure throws an HttpError 500 with its text.
  virtual std::vector<schema::DeviceBase> GetDevices(const schema::GetDeviceListInput& in) = 0;
  virtual void SetFeatureMap(const feature::Map& m) = 0;
  // Saves the whole record and publishes it on dm/device/<id>/info.
  virtual std::expected<void, std::string> UpdateDeviceData(const std::string& deviceId,
                                                            const schema::DeviceBase& device) = 0;
  virtual void UpdateDeviceSecret(const std::string& deviceId, const schema::DeviceSecrets& secrets) = 0;
};

// Where jobs of asynchronous feature operations go (the job runner).
class JobAdder {
 public:
  virtual ~JobAdder() = default;
  virtual std::expected<void, std::string> AddJob(const std::vector<std::string>& deviceIds,
                                                  const std::string& action, const std::any& input,
                                                  std::optional<std::string> startTime) = 0;
};

class Service final : public bootstrap::Service,
                      public DeviceManager,
                      public std::enable_shared_from_this<Service> {
 public:
  // Made by New; `sdkOption` only for tests (the service's own otherwise).
  Service(bootstrap::ServiceRootPtr root, std::optional<plugin::Option> sdkOption = std::nullopt);

  std::optional<bootstrap::Constructor> Export() override;
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override { return {}; }

  std::expected<std::vector<schema::DeviceBase>, std::string> CreateDevice(
      const std::vector<schema::CreateDeviceInput>& inputs) override;
  std::expected<void, std::string> DeleteDevices(const std::vector<std::string>& deviceIds) override;
  std::optional<schema::DeviceBase> GetDeviceById(const std::string& deviceId) override;
  std::vector<schema::DeviceBase> GetDevices(const schema::GetDeviceListInput& in) override;
  void SetFeatureMap(const feature::Map& m) override;
  std::expected<void, std::string> UpdateDeviceData(const std::string& deviceId,
                                                    const schema::DeviceBase& device) override;
  void UpdateDeviceSecret(const std::string& deviceId, const schema::DeviceSecrets& secrets) override;

  const std::shared_ptr<sdk::SDK>& SDK() const { return sdk_; }
  vault::Vault& Vault() { return vault_; }
  // The folder of uploaded files; feature inputs may name files only here.
  const std::filesystem::path& UploadDir() const { return uploadDir_; }
  void SetJobAdder(std::shared_ptr<JobAdder> jobs);
  std::shared_ptr<JobAdder> Jobs() const;

 private:
  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr logger_;
  vault::Vault vault_;
  std::shared_ptr<sdk::SDK> sdk_;  // null when its database client could not be opened
  std::filesystem::path uploadDir_;
  ipc::ClientPtr ipc_;  // made at Start, once the bus runs

  mutable std::mutex jobsMutex_;  // guards jobs_
  std::shared_ptr<JobAdder> jobs_;
};

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

// The device routes, registered by Start.
void RegisterDeviceRoutes(Service& service, api::Route& route);

}  // namespace hub::device::manager
