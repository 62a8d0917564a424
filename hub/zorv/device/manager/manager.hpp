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

#include "hub/runtime/auth/schedule/schedule.hpp"
#include "hub/runtime/bootstrap/service.hpp"
#include "hub/zorv/device/manager/job/job.hpp"
#include "hub/zorv/device/manager/job/workers.hpp"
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

class Service final : public bootstrap::Service,
                      public DeviceManager,
                      public std::enable_shared_from_this<Service> {
 public:
  // Made by New; `sdkOption` and `clock` only for tests (the service's own
  // SDK and the system clock otherwise).
  Service(bootstrap::ServiceRootPtr root, std::optional<plugin::Option> sdkOption = std::nullopt,
          auth::schedule::ClockPtr clock = nullptr);

  std::optional<bootstrap::Constructor> Export() override;
  // Starts the timers, the job runner and the bounded feature calls, then
  // registers the routes.
  std::expected<void, std::string> Start() override;
  // Ends the feature calls that wait and the jobs' timers and workers.
  std::expected<void, std::string> Stop() override;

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
  vault::Vault& Vault() { return *vault_; }
  // The folder of uploaded files; feature inputs may name files only here.
  const std::filesystem::path& UploadDir() const { return uploadDir_; }
  // The job runner; made with the service, running from Start.
  job::Job& Jobs() { return *jobs_; }
  // Synchronous feature calls: as many at once and as long as jobs (the
  // module's settings job.maxCount and job.timeout, in seconds).
  job::Calls& Calls() { return *calls_; }

 private:
  void LoadDeviceTrust();

  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr logger_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<sdk::SDK> sdk_;  // null when its database client could not be opened
  std::filesystem::path uploadDir_;
  ipc::ClientPtr ipc_;  // made at Start, once the bus runs
  auth::schedule::ClockPtr clock_;
  job::Settings settings_;
  std::shared_ptr<job::Job> jobs_;
  // Made at Start, ended at Stop.
  std::shared_ptr<auth::schedule::SchContext> timers_;
  std::unique_ptr<job::Calls> calls_;
};

// The module's job settings (job.maxCount, job.timeout in seconds); a value
// that is missing or out of range keeps its default, with a warning.
job::Settings ReadSettings(const confmap::ConfMap& conf, const logging::LoggerPtr& logger);

// A client-chosen file path of a feature input may only name a file directly
// in the upload folder, judged after resolving links and dot segments; files
// to read must exist. The resolved path replaces the given one.
std::expected<void, std::string> CheckFiles(const std::filesystem::path& uploadDir, std::any& input);

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

// The device routes, registered by Start, with the credential and job routes
// in their places.
void RegisterDeviceRoutes(Service& service, api::Route& route);
void RegisterSecretRoutes(Service& service, api::Route& route);
void RegisterJobRoutes(Service& service, api::Route& route);

}  // namespace hub::device::manager
