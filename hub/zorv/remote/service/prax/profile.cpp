/*
 * Works out a device record from a received profile along two paths. The initial path reads the
 * basic fields and the address from the profile as sent, then normalises its sections and stores
 * it whole. The update path takes one section at a time: updateProfileByKey normalises it,
 * handleSpecialCases derives the record's fields from it, and the section then replaces the stored
 * one. Both paths first copy the old profile, so later steps still see the state before the
 * change. Normalising is meant for device text and must run once per received section.
 */
#include "hub/zorv/remote/service/prax/profile.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "hub/runtime/database/value.hpp"
#include "hub/zorv/remote/service/prax/jsonpath.hpp"

// Last: it declares hub::common, which inside namespace hub would hide
// ::common from any header included after it.
#include "hub/pkg/common/version.hpp"

namespace hub::remote::prax {

namespace {

using nlohmann::json;
namespace jp = jsonpath;

// The sections an update may store; others, such as "sms", are dropped.
constexpr std::string_view kAcceptedKeys[] = {"general", "license", "package", "profile",
                                              "gps",     "wan",     "cellular"};

bool Accepted(std::string_view key) {
  for (auto k : kAcceptedKeys) {
    if (k == key) return true;
  }
  return false;
}

// The record's prax profile as it was before the merge; null when none.
json OldProfile(const device::schema::DeviceBase& device) {
  if (!device.protocolData.prax) return json();
  return device.protocolData.prax->profile;
}

device::schema::DevicePraxModel& PraxPart(device::schema::DeviceBase& device) {
  // Made on first use; an existing part is kept, so its other members survive a new profile.
  if (!device.protocolData.prax) device.protocolData.prax.emplace();
  return *device.protocolData.prax;
}

// A decimal integer as strconv's Atoi reads it: an optional sign, then digits.
std::expected<std::int64_t, std::string> Atoi(std::string_view text) {
  // from_chars on an unsigned type takes no sign of its own, so after the one removed here a
  // second sign, as in "+-5", makes the number invalid.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(fmt::format("invalid number \"{}\"", text));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(fmt::format("number \"{}\" out of range", text));
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(fmt::format("invalid number \"{}\"", text));
  if (negative) {
    // The negative side reaches one further, to 2^63. The unsigned 0 - value wraps to the right
    // bits, so "-9223372036854775808" is read without overflow.
    if (value > static_cast<std::uint64_t>(INT64_MAX) + 1)
      return std::unexpected(fmt::format("number \"{}\" out of range", text));
    return static_cast<std::int64_t>(0 - value);
  }
  if (value > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(fmt::format("number \"{}\" out of range", text));
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::string QualityName(std::string_view quality) {
  if (quality == "Good") return "good";
  if (quality == "Fair") return "fair";
  if (quality == "Poor") return "poor";
  if (quality == "No Signal") return "noSignal";
  return "";
}

std::expected<TimePoint, std::string> parseUpTime(std::string_view uptime, TimePoint now) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // i runs one past the end so that the text after the last unit becomes a piece too: "1d2h3m4s"
  // gives 1, 2, 3, 4 and an empty piece.
  for (std::size_t i = 0; i <= uptime.size(); ++i) {
    if (i == uptime.size() || uptime[i] == 'd' || uptime[i] == 'h' || uptime[i] == 'm' || uptime[i] == 's') {
      pieces.push_back(uptime.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::int64_t> numbers;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    auto n = Atoi(piece);
    if (!n) return std::unexpected(n.error());
    numbers.push_back(*n);
  }
  // Exactly one piece must be empty, as the one after a final unit is. "1d2h3m4" has four pieces
  // and four numbers, so it fails; "3m4s" has too few numbers.
  if (pieces.size() != numbers.size() + 1 || numbers.size() < 4)
    return std::unexpected("invalid uptime format");
  // A sum that does not fit the clock's range names no boot time.
  static constexpr std::int64_t kUnits[] = {86400, 3600, 60, 1};
  std::int64_t total = 0;
  // Position, not the letter, chooses the unit, and numbers past the fourth are ignored. 1, 2, 3,
  // 4 gives 86400 + 7200 + 180 + 4 = 93784 seconds.
  for (int i = 0; i < 4; ++i) {
    std::int64_t part = 0;
    if (__builtin_mul_overflow(numbers[i], kUnits[i], &part) || __builtin_add_overflow(total, part, &total))
      return std::unexpected("invalid uptime format");
  }
  std::int64_t totalNs = 0;
  std::int64_t bootNs = 0;
  auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // 64 bits of nanoseconds hold about 106751 days, so the product and the difference need their
  // own checks even when the seconds fit.
  if (__builtin_mul_overflow(total, std::int64_t{1'000'000'000}, &totalNs) ||
      __builtin_sub_overflow(nowNs, totalNs, &bootNs))
    return std::unexpected("invalid uptime format");
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(bootNs)));
}

std::string transferToDDFormat(std::string_view c) {
  if (c.empty() || c == "---") return "---";
  // The last character is taken as the hemisphere whatever it is, so a result must not be passed
  // in again: "25.05206" would lose its 6 and come back as "0.41753".
  char hemisphere = c.back();
  double sign = hemisphere == 'S' || hemisphere == 'W' ? -1.0 : 1.0;
  std::string rest(c.substr(0, c.size() - 1));
  double v = 0;
  if (!rest.empty()) {
    char* end = nullptr;
    double parsed = std::strtod(rest.c_str(), &end);
    // Only a whole number text of a finite number counts; anything else is 0.
    if (end == rest.c_str() + rest.size() && !std::isspace(static_cast<unsigned char>(rest.front())) &&
        std::isfinite(parsed))
      v = parsed;
  }
  // For "2503.1234N", v / 100 is 25.031234: 25 whole degrees, and the remainder times 100 is
  // 3.1234 minutes. Divided by 60 that adds 0.05206, giving "25.05206".
  double d = std::trunc(v / 100);
  double result = sign * (d + (v / 100 - d) * 100 / 60);
  if (result == 0) result = 0;  // no "-0.00000"
  return fmt::format("{:.5f}", result);
}

nlohmann::json normalizeGPS(nlohmann::json profile) {
  // Without a module any coordinates sent are overwritten with "---". With one, a coordinate that
  // is missing or not a string reads as empty and becomes "---" too.
  if (jp::Present(profile, "gps.module")) {
    std::string lat = transferToDDFormat(jp::TextValue(profile, "gps.location.lat"));
    std::string lng = transferToDDFormat(jp::TextValue(profile, "gps.location.lng"));
    jp::Set(profile, "gps.location.lat", lat);
    jp::Set(profile, "gps.location.lng", lng);
  } else {
    jp::Set(profile, "gps.location.lat", "---");
    jp::Set(profile, "gps.location.lng", "---");
  }
  return profile;
}

nlohmann::json fillDefaultGeneralFields(nlohmann::json profile, const nlohmann::json& oldProfile,
                                        std::string_view mode, TimePoint now) {
  for (const char* path : {"general.wan", "general.lan"}) {
    if (jp::ValueText(profile, path).empty()) jp::Set(profile, path, "N/A");
  }
  std::string uptime = jp::ValueText(profile, "general.uptime");
  // No uptime means no boot time: the return leaves lastBootTime unwritten.
  if (uptime.empty()) {
    jp::Set(profile, "general.uptime", "N/A");
    return profile;
  }
  // Only the initial profile dates the boot, with an empty text for an unreadable uptime. An
  // update carries the old text over, so the boot time does not drift with each report.
  if (mode == "initial") {
    auto boot = parseUpTime(uptime, now);
    jp::Set(profile, "general.lastBootTime", boot ? database::FormatRFC3339Nano(*boot) : std::string());
  } else if (mode == "update") {
    jp::Set(profile, "general.lastBootTime", jp::ValueText(oldProfile, "general.lastBootTime"));
  }
  return profile;
}

nlohmann::json updateProfileByKey(std::string_view key, std::string_view mode,
                                  const nlohmann::json& oldProfile, nlohmann::json profile, TimePoint now) {
  if (key == "general") return fillDefaultGeneralFields(std::move(profile), oldProfile, mode, now);
  if (key == "cellular") {
    if (jp::Present(profile, "cellular.module")) {
      // "---" stays as it is. A quality that is missing, not a string or unknown becomes the empty
      // text, and so would an already converted "good".
      std::string quality = jp::TextValue(profile, "cellular.quality");
      if (quality != "---") jp::Set(profile, "cellular.quality", QualityName(quality));
    }
    return profile;
  }
  if (key == "gps") return normalizeGPS(std::move(profile));
  return profile;
}

void setBasicDeviceFields(device::schema::DeviceBase& device, const nlohmann::json& profile) {
  // Each field is overwritten even when the profile lacks the member, which then leaves it empty.
  // A number is kept as its text.
  device.deviceName = jp::ValueText(profile, "general.hostname");
  device.location = jp::ValueText(profile, "general.location");
  device.firmwareVersion = jp::ValueText(profile, "general.firmwareVersion");
  device.mac = jp::ValueText(profile, "general.mac");
}

std::string getDeviceIP(std::string_view modelName, const nlohmann::json& older,
                        const nlohmann::json& newer) {
  // The prefix is case-sensitive: "PLV-100" uses the LAN address, "plv-100" the WAN one.
  const char* member = modelName.starts_with("PLV") ? "general.lan" : "general.wan";
  // Once `newer` has a general section it decides alone: if the member is missing there, the
  // result is empty and `older` is not asked.
  return jp::Present(newer, "general") ? jp::ValueText(newer, member) : jp::ValueText(older, member);
}

std::string determineInitialIP(std::string_view modelName, const nlohmann::json& oldProfile,
                               const nlohmann::json& profile) {
  // Only the new profile's default WAN counts here. If it is cellular but has no cellularIp, the
  // address is empty, with no fall back to general.wan.
  if (jp::TextValue(profile, "wan.default") == "cellular")
    return jp::TextValue(profile, "cellular.cellularIp");
  return getDeviceIP(modelName, oldProfile, profile);
}

void parseInitialPayloadToDevice(device::schema::DeviceBase& device, nlohmann::json profile, TimePoint now) {
  const json old = OldProfile(device);
  setBasicDeviceFields(device, profile);
  // Must come before the loop, which fills in "N/A": a profile without general.wan then gives an
  // empty address, not "N/A".
  device.ip = determineInitialIP(device.modelName, old, profile);
  for (const char* key : {"general", "cellular", "gps"}) {
    if (jp::Present(profile, key)) profile = updateProfileByKey(key, "initial", old, std::move(profile), now);
  }
  PraxPart(device).profile = std::move(profile);
}

namespace {

void handleSpecialCases(device::schema::DeviceBase& device, std::string_view key, const json& update,
                        const json& old) {
  if (key == "general") {
    // The padded version goes into a copy: "v1.2" becomes "V1.2.0" in the record while the stored
    // profile keeps "v1.2".
    json t = update;
    jp::Set(t, "general.firmwareVersion",
            common::VersionPadding(jp::ValueText(update, "general.firmwareVersion")));
    setBasicDeviceFields(device, t);
    // The device was on cellular, so its general addresses must not replace the cellular one. If
    // this same update moves the default WAN away, the wan step that follows sets the address.
    if (jp::Present(old, "wan") && jp::TextValue(old, "wan.default") == "cellular") return;
    device.ip = getDeviceIP(device.modelName, old, t);
  } else if (key == "cellular") {
    if (jp::TextValue(old, "wan.default") == "cellular")
      device.ip = getDeviceIP(device.modelName, old, update);
  } else if (key == "wan") {
    if (jp::TextValue(update, "wan.default") == "cellular") {
      // An update may switch to cellular without sending that section; the address already stored
      // is used then.
      device.ip = jp::Present(update, "cellular.cellularIp") ? jp::TextValue(update, "cellular.cellularIp")
                                                             : jp::TextValue(old, "cellular.cellularIp");
    } else {
      device.ip = getDeviceIP(device.modelName, old, update);
    }
  }
}

}  // namespace

device::schema::DeviceBase& parseUpdatePayloadToDevice(device::schema::DeviceBase& device,
                                                       nlohmann::json update, TimePoint now) {
  const json old = OldProfile(device);
  // Returns before PraxPart is called, so a record without a prax part does not gain an empty one.
  if (!update.is_object()) return device;
  std::vector<std::string> keys;
  // The keys are copied first because the loop moves `update` away and assigns it again, which
  // would break an iteration over it. They come sorted, so cellular and general run before wan,
  // and wan has the last word on the address.
  for (const auto& [key, value] : update.items()) keys.push_back(key);
  for (const auto& key : keys) {
    if (!Accepted(key)) continue;
    update = updateProfileByKey(key, "update", old, std::move(update), now);
    handleSpecialCases(device, key, update, old);
    auto& stored = PraxPart(device).profile;
    if (!stored.is_object()) stored = json::object();
    // The whole section is replaced, not merged: members missing from the update are gone from the
    // stored section.
    stored[key] = update[key];
  }
  return device;
}

}  // namespace hub::remote::prax
