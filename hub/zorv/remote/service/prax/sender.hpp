#pragma once

// The job sender: device-management features of prax devices as requests on
// their `server` topic, and the files they name staged for the devices to
// fetch under /temp/.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/logging/logger.hpp"
#include "hub/zorv/device/sdk/plugin/common/feature/feature.hpp"
#include "hub/zorv/remote/service/prax/connection.hpp"
#include "hub/zorv/remote/service/prax/protocol.hpp"

namespace hub::database {
class DBClient;
}
namespace hub::device::manager {
class DeviceManager;
}

namespace hub::remote::prax {

// The files the sender staged in the hub's tmp folder, and only those, as
// the read-only file set devices fetch from under /temp/.
// A staged file is served for `lifetime` after it was (last) staged: devices
// fetch it as soon as they get the request, and a configuration file holds
// the device's settings, which must not stay open to anyone who guesses its
// name.
class StagedFiles final : public api::FileSystem {
 public:
  static constexpr std::chrono::seconds kLifetime{3600};

  explicit StagedFiles(std::filesystem::path dir, std::chrono::steady_clock::duration lifetime = kLifetime)
      : dir_(std::move(dir)), lifetime_(lifetime) {}
  const std::filesystem::path& Dir() const { return dir_; }
  // A plain file name (no "/", not "." or ".."); others are never served.
  void Add(const std::string& name);
  // `name` is "/" and a staged name; a regular file only, never a link.
  std::expected<api::File, std::string> Open(std::string_view name) const override;

 private:
  const std::filesystem::path dir_;
  const std::chrono::steady_clock::duration lifetime_;
  mutable std::mutex mutex_;  // guards staged_
  // Name and when it was staged.
  mutable std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> staged_;
};

class PraxClient {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `uploadDir`: the only folder whose files a local file path may name.
  PraxClient(std::shared_ptr<Connection> client, std::shared_ptr<database::DBClient> dbcli,
             logging::LoggerPtr logger, std::shared_ptr<device::manager::DeviceManager> dmMgr,
             std::shared_ptr<StagedFiles> staged, std::filesystem::path uploadDir, Clock clock = nullptr);

  // reboot, exportConfig, importConfig and firmwareUpgrade under the label "prax".
  device::feature::Map FeatureMap();

  using Output = std::expected<device::schema::GenericOutput, std::string>;
  Output Reboot(const device::schema::FeatureParams& params, const device::schema::RebootInput& in);
  Output UpgradeFirmware(const device::schema::FeatureParams& params,
                         const device::schema::UpgradeFirmwareInput& in);
  Output ExportConfig(const device::schema::FeatureParams& params,
                      const device::schema::ExportConfigInput& in);
  Output ImportConfig(const device::schema::FeatureParams& params,
                      const device::schema::ImportConfigInput& in);

  // One request for the job, sent to each device in order; the first
  // failure to build or (after every device was tried) to publish.
  std::expected<void, std::string> createJob(const std::vector<std::string>& deviceIds,
                                             const std::string& action, nlohmann::json payload);
  // The request of a job input {deviceIdList, action, payload}.
  std::expected<PraxRequest, std::string> actionWrapper(const nlohmann::json& jobInput);
  std::expected<void, std::string> publish(std::string_view type, const std::string& deviceId,
                                           const PraxRequest& request);
  // The deletion notice; a failed publish is only printed.
  PraxRequest DeleteDevice(const device::schema::DeviceBase& device, const std::string& jobId);

  // The path of an http(s) address, then "?" and its query when it has one;
  // the empty text when the address does not parse.
  static std::string getPathWithQuery(std::string_view address);

  const std::shared_ptr<Connection>& Client() const { return client_; }

 private:
  // Copies a local file (only one in the upload folder) into the staging
  // folder under its own name; the name.
  std::expected<std::string, std::string> Stage(const std::string& filePath, mode_t mode);
  std::expected<void, std::string> StageBytes(const std::string& name, std::string_view bytes, mode_t mode);

  std::shared_ptr<Connection> client_;
  std::shared_ptr<database::DBClient> dbcli_;
  logging::LoggerPtr logger_;
  std::shared_ptr<device::manager::DeviceManager> dmMgr_;
  std::shared_ptr<StagedFiles> staged_;
  std::filesystem::path uploadDir_;
  Clock clock_;
};

}  // namespace hub::remote::prax
