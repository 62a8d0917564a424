/*
 * Converts between the flat device form exchanged with the native library and the stored record.
 * On the way out, FromDevice flattens a record and ToJSON writes it as an argument. On the way in,
 * NewRecord builds a record from a reported device and takes its nested local part from LocalData.
 */
#include "hub/zorv/device/sdk/plugin/local/local_device.hpp"

#include "hub/zorv/device/sdk/schema/uuid.hpp"

namespace hub::device::local {

// The keys equal those in LocalDevice::Binding, so what is written here can be read back. A field
// added to one side belongs in the other too.
schema::OJson ToJSON(const LocalDevice& d) {
  return schema::OJson{
      {"ip", d.ip},
      {"mac", d.mac},
      {"firmwareVersion", d.firmwareVersion},
      {"modelName", d.modelName},
      {"sysName", d.sysName},
      {"location", d.location},
      {"serialNumber", d.serialNumber},
      {"productLine", d.productLine},
      {"arpMac", d.arpMac},
      {"fromLib", d.fromLib},
      {"fromNIC", d.fromNIC},
      {"status", {{"initStatus", d.status.initStatus}, {"lockStatus", d.status.lockStatus}}}};
}

// The stored deviceName travels as sysName. deviceId and the protocol list are not carried over,
// so a caller needing them must keep the record.
LocalDevice FromDevice(const schema::DeviceBase& d) {
  LocalDevice out{.ip = d.ip,
                  .mac = d.mac,
                  .firmwareVersion = d.firmwareVersion,
                  .modelName = d.modelName,
                  .sysName = d.deviceName,
                  .location = d.location,
                  .serialNumber = d.serialNumber};
  if (const auto& local = d.protocolData.local) {
    out.productLine = local->productLine;
    out.arpMac = local->arpMac;
    out.fromLib = local->fromLib;
    out.fromNIC = local->fromNIC;
    out.status = local->deviceStatus;
  }
  return out;
}

schema::DeviceLocalModel LocalData(const LocalDevice& d) {
  return schema::DeviceLocalModel{.productLine = d.productLine,
                                  .arpMac = d.arpMac,
                                  .fromNIC = d.fromNIC,
                                  .fromLib = d.fromLib,
                                  .deviceStatus = d.status};
}

// Two reports of the same device yield two different ids, so deviceId cannot tell whether a device
// is already known.
schema::DeviceBase NewRecord(const LocalDevice& d) {
  schema::DeviceBase r{.deviceId = schema::NewUUID(),
                       .deviceName = d.sysName,
                       .serialNumber = d.serialNumber,
                       .mac = d.mac,
                       .modelName = d.modelName,
                       .firmwareVersion = d.firmwareVersion,
                       .ip = d.ip,
                       .location = d.location};
  r.protocol.items = {"local"};
  r.protocolData.local = LocalData(d);
  return r;
}

}  // namespace hub::device::local
