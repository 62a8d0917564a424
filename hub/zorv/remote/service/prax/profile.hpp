#pragma once

// Turns a prax device's profile (the whole one of "initial", or the changed
// sections of "update") into its device record: name, location, firmware
// version, MAC and IP address, and the profile kept in the record's prax
// part, with a few members normalised on the way.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "hub/zorv/device/sdk/schema/device.hpp"

namespace hub::remote::prax {

using TimePoint = std::chrono::system_clock::time_point;

// Replaces the stored profile and the record's basic fields. `now` dates
// the last boot from the uptime.
void parseInitialPayloadToDevice(device::schema::DeviceBase& device, nlohmann::json profile, TimePoint now);
// Merges the accepted sections present in `update`, in key order.
device::schema::DeviceBase& parseUpdatePayloadToDevice(device::schema::DeviceBase& device,
                                                       nlohmann::json update, TimePoint now);

// Supporting steps, public for their tests.
void setBasicDeviceFields(device::schema::DeviceBase& device, const nlohmann::json& profile);
std::string determineInitialIP(std::string_view modelName, const nlohmann::json& oldProfile,
                               const nlohmann::json& profile);
std::string getDeviceIP(std::string_view modelName, const nlohmann::json& older, const nlohmann::json& newer);
nlohmann::json updateProfileByKey(std::string_view key, std::string_view mode,
                                  const nlohmann::json& oldProfile, nlohmann::json profile, TimePoint now);
nlohmann::json fillDefaultGeneralFields(nlohmann::json profile, const nlohmann::json& oldProfile,
                                        std::string_view mode, TimePoint now);
nlohmann::json normalizeGPS(nlohmann::json profile);
// "2503.1234N" (degrees times 100 plus minutes, then the hemisphere) as
// signed decimal degrees with five decimals; "---" for none.
std::string transferToDDFormat(std::string_view coordinate);
// The boot time `uptime` ("3d4h5m6s") before `now`.
std::expected<TimePoint, std::string> parseUpTime(std::string_view uptime, TimePoint now);
// "Good" to "good" and so on; any other text the empty text.
std::string QualityName(std::string_view quality);

}  // namespace hub::remote::prax
