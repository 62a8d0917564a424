#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ownerset/pkg/model/error.hpp"
#include "ownerset/pkg/model/json.hpp"
#include "ownerset/pkg/model/records.hpp"

namespace soci {
class session;
}

// The API form of a device, enriched from its reported properties and from
// other tables.
namespace ownerset::model {

struct DeviceAPIOptions {
  soci::session* RODB = nullptr;  // reads only; may be absent
  bool IncludeConnectedDevices = false;
  bool IncludeWANIPAddress = false;
};

struct VPNHealth {
  std::int64_t activeTunnel = 0;
  std::int64_t totalTunnel = 0;
};

// A time that is written as "N/A" while it is not valid.
struct TimeWithNA {
  Time time;
  bool valid = false;

  std::string MarshalJSON() const;
  // A JSON time text sets the time and makes it valid; the JSON string "N/A"
  // and JSON null leave it not valid; anything else fails with
  // "invalid time data".
  std::expected<void, Error> UnmarshalJSON(std::string_view data);
};

struct APIDevice {
  Uuid id;
  std::string configStatus;
  Time configUpdatedAt;
  Time connectedAt;
  TimeWithNA lastBootTime;
  bool currentJob = false;
  std::string deviceType;
  Time disconnectedAt;
  std::string displayName;
  std::string firmwareVersion;
  std::string sorqAgentVersion;
  std::string hostName;
  std::string imageUrl;
  bool isPendingJob = false;
  std::string mac;
  std::string modelName;
  std::string osType;
  std::string profileName;
  std::string profileId;
  std::string serialNumber;
  std::string status;
  std::string wexloVersion;
  std::int64_t cellularSignalLevel = -1;
  std::string ipAddress;
  std::string imei;
  std::string imsi;
  std::string carrier;
  std::optional<std::vector<Uuid>> connectedDeviceIds;
  VPNHealth vpnHealth;
  Json enrollProperties = Json::object();
  Uuid projectId;
  std::vector<std::string> tags;
  Time createdAt;
  Time updatedAt;
};

void to_json(Json& j, const VPNHealth& v);
void to_json(Json& j, const TimeWithNA& t);
void to_json(Json& j, const APIDevice& d);

// The API form of `device`. With a read handle it also refreshes the device's
// IsPendingJob and CurrentJob flags from its jobs. `now` decides whether the
// reported signal level is recent enough.
APIDevice ToAPIDevice(Device& device, const DeviceAPIOptions& options, const Time& now = Time::Now());

// The IMEI in the enrolment properties of an LwM2M device, else "".
std::string GetIMEI(const Device& device);
// The IMEIs that a Sparkplug B device reports as connected to it, in order.
std::vector<std::string> GetConnectedDevicesByIMEI(const Device& device);

}  // namespace ownerset::model
