#pragma once

// The device SDK: feature dispatch by template, protocol and plugin, device
// discovery, and the device table.

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hub/runtime/database/database.hpp"
#include "hub/zorv/device/sdk/plugin/common/feature/feature.hpp"
#include "hub/zorv/device/sdk/plugin/local/local.hpp"
#include "hub/zorv/device/sdk/plugin/option.hpp"
#include "hub/zorv/device/sdk/schema/device.hpp"
#include "hub/zorv/device/sdk/schema/feature.hpp"

namespace hub::device::sdk {

// Protocols served by the label "local" besides "local" itself.
bool IsLocalAlias(std::string_view protocol);

// A value printed the way the dispatch's error texts show library tables:
// map[local:map[plugin:switch]].
std::string FormatValue(const nlohmann::json& value);

class SDK {
 public:
  struct Made {
    std::shared_ptr<SDK> sdk;  // null when the database client could not be opened
    std::optional<std::string> error;
  };
  // Opens the database client, makes the feature map and, unless
  // DisableLocal, loads the native library and merges its features. A
  // library that cannot be loaded leaves an SDK without local features, and
  // its error.
  static Made New(plugin::Option opt);

  void SetFeatureMap(const feature::Map& m);
  std::optional<feature::Object> GetFeature(const std::string& name) const;

  std::expected<feature::Output, std::string> Exec(const std::string& deviceId,
                                                   const std::string& featureName, const std::any& input,
                                                   const schema::DeviceSecrets& secrets);
  std::expected<feature::Output, std::string> ExecByDevice(const schema::DeviceBase& device,
                                                           const std::string& featureName,
                                                           const std::any& input,
                                                           const schema::DeviceSecrets& secrets);
  std::expected<feature::Output, std::string> PExec(const std::string& deviceId, const std::string& protocol,
                                                    const std::string& featureName, const std::any& input,
                                                    const schema::DeviceSecrets& secrets);

  // Discovery; "native library not loaded" without a local context.
  std::expected<void, std::string> SearchDeviceByBroadcast(const schema::SearchDeviceByBroadcastInput& in);
  std::expected<void, std::string> SearchDeviceByIPRange(const schema::SearchDeviceByIPRangeInput& in);
  std::expected<void, std::string> SearchDeviceByIPList(const schema::SearchDeviceByIPListInput& in);
  std::expected<void, std::string> SearchDeviceByMDNS();

  // The device table.
  std::expected<std::vector<schema::DeviceBase>, std::string> CreateDevice(
      const std::vector<schema::CreateDeviceInput>& inputs);
  std::expected<void, std::string> DeleteDeviceById(const std::string& deviceId);
  std::optional<schema::DeviceBase> GetDeviceById(const std::string& deviceId);
  std::expected<std::vector<schema::DeviceBase>, std::string> GetDeviceList(
      const schema::GetDeviceListInput& in);
  std::expected<schema::DeviceBase, std::string> UpdateDeviceById(const schema::DeviceBase& given);

  // Stores a device that discovery reported, by its MAC address.
  void OnDevice(const schema::DeviceBase& reported);

  const std::shared_ptr<database::DBClient>& DB() const { return dbcli_; }
  const std::shared_ptr<local::Context>& Local() const { return local_; }

 private:
  explicit SDK(plugin::Option opt) : opt_(std::move(opt)) {}
  std::expected<feature::Output, std::string> Dispatch(const schema::DeviceBase& device,
                                                       const std::string& featureName, const std::any& input,
                                                       const schema::DeviceSecrets& secrets);

  plugin::Option opt_;
  std::shared_ptr<database::DBClient> dbcli_;
  std::shared_ptr<local::Context> local_;
  mutable std::shared_mutex
      featuresMutex_;  // guards features_: services register during boot while requests run
  feature::Map features_;
};

// The default device callback over a database client.
void StoreReportedDevice(database::DBClient& db, const schema::DeviceBase& reported);

}  // namespace hub::device::sdk
