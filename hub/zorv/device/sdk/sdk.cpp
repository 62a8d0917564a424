/*
 * Runs device features by name and stores the devices that are reported to it. A call goes from
 * the device to its template, from there to the libraries listed for the feature, and last to a
 * registered implementation. Searches are passed to the local context, if there is one. The
 * feature map is shared between threads under featuresMutex_, and New has to settle the database
 * client and the callback before it creates the local context, which receives the options.
 */
#include "hub/zorv/device/sdk/sdk.hpp"

#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "hub/runtime/database/dbclient/dbclient.hpp"
#include "hub/zorv/device/collection/collection.hpp"

namespace hub::device::sdk {

// Dispatch lets a device with either of these protocols match the template label "local".
bool IsLocalAlias(std::string_view protocol) { return protocol == "veskZorvCmd" || protocol == "newZorvCmd"; }

// Writes a value in the style of Go's %v, for error texts: {"b":[1,2],"a":null} becomes
// map[a:<nil> b:[1 2]]. Strings lose their quotes, so the result cannot be parsed back.
std::string FormatValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {  // keys come sorted
        if (!first) out += ' ';
        first = false;
        out += key + ":" + FormatValue(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatValue(value[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::null:
      return "<nil>";
    default:
      return value.dump();
  }
}

// Without a database client there is no SDK, only an error. When just the local context fails,
// both sdk and error are set: the SDK still runs registered features, but its searches report that
// the native library is not loaded.
SDK::Made SDK::New(plugin::Option opt) {
  Made made;
  std::shared_ptr<database::DBClient> db = opt.DBClient;
  if (!db) {
    auto client = database::dbclient::NewDBClient(opt.DbDriverType, opt.DbName);
    if (!client) {
      std::cout << "create db client failed, err: " << client.error() << std::endl;
      made.error = fmt::format("create db client failed, err: {}", client.error());
      return made;
    }
    db = *client;
  }
  // The options are moved away here, so the code below reads sdk->opt_ and no longer opt.
  auto sdk = std::shared_ptr<SDK>(new SDK(std::move(opt)));
  sdk->dbcli_ = db;
  if (!sdk->opt_.OnDeviceCB) {
    // The callback runs on the library's threads; it holds the database
    // client, not the SDK.
    sdk->opt_.OnDeviceCB = [db](const schema::DeviceBase& reported) { StoreReportedDevice(*db, reported); };
  }
  made.sdk = sdk;
  if (!sdk->opt_.DisableLocal) {
    auto ctx = local::Context::New(sdk->opt_);
    if (!ctx) {
      made.error = ctx.error();
      return made;
    }
    sdk->local_ = *ctx;
    // No lock is taken, as the SDK has not been handed to a caller yet.
    sdk->features_.Merge(sdk->local_->FeatureMap());
  }
  return made;
}

void SDK::SetFeatureMap(const feature::Map& m) {
  std::unique_lock lock(featuresMutex_);
  features_.Merge(m);
}

// Returns a copy, so the lock is released before the implementation runs and a slow feature does
// not hold up SetFeatureMap.
std::optional<feature::Object> SDK::GetFeature(const std::string& name) const {
  std::shared_lock lock(featuresMutex_);
  return features_.GetFeatureByName(name);
}

std::expected<feature::Output, std::string> SDK::Exec(const std::string& deviceId,
                                                      const std::string& featureName, const std::any& input,
                                                      const schema::DeviceSecrets& secrets) {
  auto device = GetDeviceById(deviceId);
  if (!device) return std::unexpected(std::string(schema::kErrDeviceNotFound));
  return Dispatch(*device, featureName, input, secrets);
}

std::expected<feature::Output, std::string> SDK::ExecByDevice(const schema::DeviceBase& device,
                                                              const std::string& featureName,
                                                              const std::any& input,
                                                              const schema::DeviceSecrets& secrets) {
  return Dispatch(device, featureName, input, secrets);
}

std::expected<feature::Output, std::string> SDK::PExec(const std::string& deviceId,
                                                       const std::string& protocol,
                                                       const std::string& featureName, const std::any& input,
                                                       const schema::DeviceSecrets& secrets) {
  auto device = GetDeviceById(deviceId);
  if (!device) return std::unexpected(std::string(schema::kErrDeviceNotFound));
  // Replaces the protocols for this call only, since nothing is saved here; Dispatch can then
  // match no label but the one for this protocol.
  device->protocol.items = {protocol};
  return Dispatch(*device, featureName, input, secrets);
}

std::expected<feature::Output, std::string> SDK::Dispatch(const schema::DeviceBase& device,
                                                          const std::string& featureName,
                                                          const std::any& input,
                                                          const schema::DeviceSecrets& secrets) {
  auto tpl = collection::GetDeviceTemplate(device.modelName, device.firmwareVersion);
  if (!tpl) return std::unexpected(std::string(schema::kErrDeviceNotSupport));
  auto libs = tpl->GetFeatureLibs(featureName);
  if (!libs) return std::unexpected(std::string(schema::kErrFeatureNotSupport));
  auto object = GetFeature(featureName);
  if (!object) return std::unexpected(fmt::format("feature plugin {} not found", featureName));

  // Labels in their sorted order and the device's protocols in theirs: the
  // same device and template always choose the same implementation.
  const std::string* label = nullptr;
  nlohmann::json args = nlohmann::json::object();
  // The order of the labels outweighs that of the protocols: with labels "local" and "prax", a
  // device listing prax first and newZorvCmd second still gets "local".
  for (const auto& [name, libArgs] : *libs) {
    for (const auto& protocol : device.protocol.items) {
      if (protocol == name || (name == "local" && IsLocalAlias(protocol))) {
        label = &name;
        args = libArgs;
        break;
      }
    }
    if (label != nullptr) break;
  }
  auto plugins = label != nullptr ? object->Plugins.find(*label) : object->Plugins.end();
  // Reached both when no label matched and when the matched label has no registered plugins; the
  // message lists the whole table of the template.
  if (plugins == object->Plugins.end()) {
    nlohmann::json table = nlohmann::json::object();
    for (const auto& [name, libArgs] : *libs) table[name] = libArgs;
    return std::unexpected(fmt::format("library {} not found", FormatValue(table)));
  }
  // The template may name a plugin in its arguments; a value that is not a string is turned into
  // text, so 2 selects the plugin "2".
  std::string plugin = "default";
  if (auto it = args.find("plugin"); it != args.end()) {
    plugin = it->is_string() ? it->get<std::string>() : FormatValue(*it);
  }
  auto impl = plugins->second.find(plugin);
  if (impl == plugins->second.end()) return std::unexpected(fmt::format("plugin {} not found", plugin));
  // Added to the copied arguments, so the template's own entry stays as it was.
  if (auto extra = libs->find("featureArg"); extra != libs->end()) args["featureArg"] = extra->second;

  schema::FeatureParams params{device, args, secrets};
  return impl->second(params, input);
}

namespace {
// The answer of the four searches when local support is disabled or failed to start.
std::expected<void, std::string> NoLocal() { return std::unexpected("native library not loaded"); }
}  // namespace

std::expected<void, std::string> SDK::SearchDeviceByBroadcast(
    const schema::SearchDeviceByBroadcastInput& in) {
  return local_ ? local_->BroadcastSearch(in) : NoLocal();
}
std::expected<void, std::string> SDK::SearchDeviceByIPRange(const schema::SearchDeviceByIPRangeInput& in) {
  return local_ ? local_->IpRangeSearch(in) : NoLocal();
}
std::expected<void, std::string> SDK::SearchDeviceByIPList(const schema::SearchDeviceByIPListInput& in) {
  return local_ ? local_->IpListSearch(in) : NoLocal();
}
std::expected<void, std::string> SDK::SearchDeviceByMDNS() {
  return local_ ? local_->MDNSSearch() : NoLocal();
}

// New fills in the callback when the caller gave none, so there is one to call.
void SDK::OnDevice(const schema::DeviceBase& reported) { opt_.OnDeviceCB(reported); }

// The MAC address decides whether a report creates a device or updates one. The outcome goes to
// the log only, as the function returns nothing.
void StoreReportedDevice(database::DBClient& db, const schema::DeviceBase& reported) {
  schema::DeviceBase stored;
  auto found = db.FindFirst(stored, database::Conditions{{"mac", reported.mac}});
  if (!found) {
    schema::DeviceBase created = reported;
    if (auto done = db.Create(created); !done) {
      std::cout << "OnDeviceCallback() create device error: " << done.error() << std::endl;
    } else {
      std::cout << "create device: " << schema::PublicJSON(created).dump() << std::endl;
    }
    return;
  }
  // A device already recorded through newZorvCmd ignores a legacyZorvCmd report completely, a
  // changed IP address included. The opposite order does update the record.
  if (stored.protocolData.local && stored.protocolData.local->fromLib == "newZorvCmd" &&
      reported.protocolData.local && reported.protocolData.local->fromLib == "legacyZorvCmd") {
    return;
  }
  // The id, the MAC address and the model name keep their stored values.
  stored.deviceName = reported.deviceName;
  stored.firmwareVersion = reported.firmwareVersion;
  stored.ip = reported.ip;
  stored.location = reported.location;
  stored.serialNumber = reported.serialNumber;
  // Protocols are only added: stored {prax} and reported {local, prax} give {prax, local}.
  for (const auto& protocol : reported.protocol.items) {
    if (std::find(stored.protocol.items.begin(), stored.protocol.items.end(), protocol) ==
        stored.protocol.items.end()) {
      stored.protocol.items.push_back(protocol);
    }
  }
  // Replaces the local part alone, so the data of other protocols survives; a report without a
  // local part clears the stored one.
  stored.protocolData.local = reported.protocolData.local;
  if (auto done = db.Save(stored); !done) {
    std::cout << "OnDeviceCallback() update device error: " << done.error() << std::endl;
  } else {
    // The public form keeps pre-shared and private keys out of the log.
    std::cout << "update device: " << schema::PublicJSON(stored).dump() << std::endl;
  }
}

}  // namespace hub::device::sdk
