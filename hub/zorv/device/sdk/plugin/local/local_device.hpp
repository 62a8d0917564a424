#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "common/http/binding.hpp"
#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::device::local {

// A device as the native library (and the mDNS browse) report and receive it.
struct LocalDevice {
  std::string ip, mac, firmwareVersion, modelName, sysName, location, serialNumber;
  std::string productLine, arpMac, fromLib, fromNIC;
  schema::LocalDeviceStatus status;
  static auto Binding() {
    using namespace common::http::binding;
    return Record(
        Field("ip", &LocalDevice::ip), Field("mac", &LocalDevice::mac),
        Field("firmwareVersion", &LocalDevice::firmwareVersion), Field("modelName", &LocalDevice::modelName),
        Field("sysName", &LocalDevice::sysName), Field("location", &LocalDevice::location),
        Field("serialNumber", &LocalDevice::serialNumber), Field("productLine", &LocalDevice::productLine),
        Field("arpMac", &LocalDevice::arpMac), Field("fromLib", &LocalDevice::fromLib),
        Field("fromNIC", &LocalDevice::fromNIC), Field("status", &LocalDevice::status));
  }
};

schema::OJson ToJSON(const LocalDevice& d);
// The stored device as the library receives it (empty texts where the
// device has no local data).
LocalDevice FromDevice(const schema::DeviceBase& d);
// The local data of a reported device.
schema::DeviceLocalModel LocalData(const LocalDevice& d);
// A reported device as a new record: fresh UUID, protocol ["local"].
schema::DeviceBase NewRecord(const LocalDevice& d);

}  // namespace hub::device::local
