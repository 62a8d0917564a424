/*
 * Builds the API form of a device from its stored row, the JSON texts it reported and, given a
 * read handle, queries on other devices and on jobs. ToAPIDevice drives the work: it parses the
 * property texts, gathers the optional parts, refreshes the job flags on the device and then
 * copies the plain fields. Unreadable properties and failed queries are not passed on as errors;
 * the affected parts keep their defaults or earlier values. The to_json functions then write the
 * result, with "N/A" for a time that is not valid.
 */
#include "ownerset/pkg/model/device_api.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/log/log.hpp"
#include "ownerset/pkg/model/sql_error.hpp"

namespace ownerset::model {

namespace {

// One hour. The comparison is strict, so an age of 3,599,999 ms still counts as recent and
// 3,600,000 does not.
constexpr std::int64_t kSignalMaxAgeMillis = 3'600'000;

::common::log::Logger DeviceLogger(const Device& device) {
  return ::common::log::Default()
      .WithField("package", "model")
      .WithField("projectID", device.projectId.String())
      .WithField("deviceID", device.id.String());
}

// A number as a loosely typed decoder prints it: shortest digits, with an
// exponent below 1e-4 and from 1e21 on.
std::string GoNumber(double d) {
  char buf[64];
  // The scientific form is made first because its exponent decides which notation is returned:
  // 123456789 gives 1.23456789e+08, and exponent 8 means plain digits.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  auto e = text.find('e');
  int exponent = std::stoi(text.substr(e + 1));
  if (exponent < -4 || exponent >= 21) {
    std::string mantissa = text.substr(0, e);
    char sign = exponent < 0 ? '-' : '+';
    int abs = exponent < 0 ? -exponent : exponent;
    // The exponent gets a sign and at least two digits: 0.00001 becomes 1e-05 and 1e21 becomes
    // 1e+21.
    return mantissa + "e" + sign + (abs < 10 ? "0" : "") + std::to_string(abs);
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// A decoded JSON value as the %+v verb prints generic maps: map[k:v ...] with
// sorted keys, [a b] for lists.
std::string GoValue(const Json& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const Json*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "map[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ' ';
      out += items[i].first + ":" + GoValue(*items[i].second);
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      out += GoValue(v[i]);
    }
    return out + "]";
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers pass through double too, so beyond 2^53 the last digits may differ from the JSON
  // text.
  if (v.is_number()) return GoNumber(v.get<double>());
  return "<nil>";
}

// Members of a JSON value in order: each element of an array, each value of
// an object (with its key), or the value itself.
template <typename Fn>
void EachMember(const Json& v, Fn&& fn) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) fn(it.key(), it.value());
  } else if (v.is_array()) {
    for (const auto& e : v) fn(std::string(), e);
  } else {
    fn(std::string(), v);
  }
}

// The two protocols search in opposite directions. For lwm2m it finds the devices whose reported
// list names this device's IMEI; for sparkplugb it finds the devices whose enrolment IMEI is in
// the list this device reports.
std::vector<Uuid> ConnectedDevices(const Device& device, soci::session& db,
                                   const ::common::log::Logger& log) {
  std::vector<Uuid> found;
  // Each fetch writes the next row into the variable bound with soci::into, so id must be that
  // same variable. Rows whose id is not a UUID are skipped.
  auto collect = [&](soci::statement& st, std::string& id) {
    st.execute();
    while (st.fetch()) {
      if (auto parsed = Uuid::Parse(id)) found.push_back(*parsed);
    }
  };
  // "As text": a JSON string's content, any other value's JSON text.
  try {
    if (device.protocol == "lwm2m") {
      std::string imei = GetIMEI(device);
      std::string id, raw;
      // SOCI throws when it fetches a NULL into a variable that has no indicator.
      soci::indicator rawInd;
      // json_each raises an error on malformed JSON, so the CASE gives it '{}' for such rows;
      // otherwise one bad row would fail the whole query. An IMEI stored as the number 123 matches
      // the text "123" as well.
      soci::statement st =
          (db.prepare << "SELECT d.id, d.raw_properties FROM devices AS d, json_each(CASE WHEN "
                         "json_valid(d.raw_properties) THEN d.raw_properties ELSE '{}' END, "
                         "'$.data.connectedDevices') AS c WHERE json_valid(d.raw_properties) AND c.type = "
                         "'object' AND (CASE json_type(c.value, '$.imei.value') WHEN 'text' THEN c.value ->> "
                         "'$.imei.value' ELSE c.value -> '$.imei.value' END) = :imei",
           soci::into(id), soci::into(raw, rawInd), soci::use(imei));
      collect(st, id);
    } else if (device.protocol == "sparkplugb") {
      Json imeis = GetConnectedDevicesByIMEI(device);
      // The list travels as one JSON array text that json_each expands into rows, so a single
      // parameter carries any number of IMEIs.
      std::string list = imeis.dump();
      std::string id;
      // SQL does not promise to test the first AND term first, so validity is checked again inside
      // the CASE, which does guard the JSON functions.
      soci::statement st =
          (db.prepare
               << "SELECT id FROM devices WHERE json_valid(enroll_properties) AND (CASE WHEN "
                  "json_valid(enroll_properties) THEN (CASE json_type(enroll_properties, '$.imei') WHEN "
                  "'text' THEN enroll_properties ->> '$.imei' ELSE enroll_properties -> '$.imei' END) "
                  "END) IN (SELECT value FROM json_each(:imeis))",
           soci::into(id), soci::use(list));
      collect(st, id);
    } else {
      log.Warnf("Unknown device type: {}", device.deviceType);
    }
  } catch (const std::exception& e) {
    log.Warnf("Failed to get connected devices: {}", SqlErrorText(e));
    // Rows read before the failure are dropped, so a caller gets a complete list or an empty one.
    found.clear();
  }
  return found;
}

std::string WanAddress(const Device& device, const Json& raw) {
  if (device.protocol == "prax") {
    // Any other default, or none at all, falls through to the general WAN field.
    if (AsText(Lookup(raw, "protocolData.prax.profile.wan.default")) == "cellular") {
      return AsText(Lookup(raw, "protocolData.prax.profile.cellular.cellularIp"));
    }
    return AsText(Lookup(raw, "protocolData.prax.profile.general.wan"));
  }
  if (device.protocol == "lwm2m") return AsText(Lookup(raw, "data./4/0/4/0"));
  if (device.protocol != "sparkplugb") return {};
  // The route value is itself JSON held as text, hence the second parse.
  auto route = ParseJson(AsText(Lookup(raw, "data.network.route.value")));
  if (!route) return {};
  std::optional<std::string> iface;
  EachMember(*route, [&](const std::string&, const Json& member) {
    // EachMember cannot be stopped early, so later members are ignored once an interface is found.
    // With routes eth9 and wan0 where only wan0 has a status, wan0 is chosen.
    if (iface) return;
    std::string name = AsText(&member);
    if (Lookup(raw, "data.network.interfaces." + name + ".status.value") != nullptr) iface = name;
  });
  if (!iface) return {};
  std::string base = "data.network.interfaces." + *iface;
  // Presence decides, not content: an IPv4 entry is returned even if its text is empty, and IPv6
  // is used only when there is no such entry.
  if (const Json* v4 = Lookup(raw, base + ".ipv4.ip.value")) return AsText(v4);
  if (const Json* v6 = Lookup(raw, base + ".ipv6.ip.value")) return AsText(v6);
  return {};
}

}  // namespace

std::string TimeWithNA::MarshalJSON() const {
  return valid ? Json(time.Rfc3339Nano()).dump() : Json("N/A").dump();
}

std::expected<void, Error> TimeWithNA::UnmarshalJSON(std::string_view data) {
  // Cleared first, so every path except a parsed time leaves the value not valid. The time field
  // itself keeps its old content on those paths.
  valid = false;
  auto parsed = ParseJson(data);
  if (parsed && parsed->is_null()) return {};  // no time: not valid, rather than a valid zero time
  if (parsed && parsed->is_string()) {
    const auto& text = parsed->get_ref<const std::string&>();
    if (auto t = Time::ParseRfc3339(text)) {
      time = *t;
      valid = true;
      return {};
    }
    if (text == "N/A") return {};
  }
  return std::unexpected(Error{"invalid time data"});
}

void to_json(Json& j, const VPNHealth& v) {
  j = Json::object();
  j["activeTunnel"] = v.activeTunnel;
  j["totalTunnel"] = v.totalTunnel;
}

void to_json(Json& j, const TimeWithNA& t) {
  if (t.valid) {
    j = t.time;
  } else {
    j = "N/A";
  }
}

// The JSON keeps the order in which members are assigned, so moving a line here changes the
// output.
void to_json(Json& j, const APIDevice& d) {
  j = Json::object();
  j["deviceId"] = d.id;
  j["configStatus"] = d.configStatus;
  j["configUpdatedAt"] = d.configUpdatedAt;
  j["connectedAt"] = d.connectedAt;
  j["lastBootTime"] = d.lastBootTime;
  j["currentJob"] = d.currentJob;
  j["deviceType"] = d.deviceType;
  j["disconnectedAt"] = d.disconnectedAt;
  j["displayName"] = d.displayName;
  j["firmwareVersion"] = d.firmwareVersion;
  j["sorqAgentVersion"] = d.sorqAgentVersion;
  j["hostName"] = d.hostName;
  j["imageUrl"] = d.imageUrl;
  j["isPendingJob"] = d.isPendingJob;
  j["mac"] = d.mac;
  j["modelName"] = d.modelName;
  j["osType"] = d.osType;
  j["profileName"] = d.profileName;
  j["profileId"] = d.profileId;
  j["serialNumber"] = d.serialNumber;
  j["status"] = d.status;
  j["wexloVersion"] = d.wexloVersion;
  j["cellularSignalLevel"] = d.cellularSignalLevel;
  j["ipAddress"] = d.ipAddress;
  j["imei"] = d.imei;
  j["imsi"] = d.imsi;
  j["carrier"] = d.carrier;
  // Left out when the lookup was not made. A lookup that found nothing or failed still writes an
  // empty list.
  if (d.connectedDeviceIds) j["connectedDeviceIds"] = *d.connectedDeviceIds;
  j["vpn"] = d.vpnHealth;
  j["enrollProperties"] = d.enrollProperties;
  j["projectId"] = d.projectId;
  j["tags"] = d.tags;
  j["createdAt"] = d.createdAt;
  j["updatedAt"] = d.updatedAt;
}

std::string GetIMEI(const Device& device) {
  auto log = DeviceLogger(device);
  if (device.protocol != "lwm2m") {
    log.Warn("Device type is not lwm2m, Get IMEI not supported");
    return {};
  }
  if (device.enrollProperties.empty()) {
    log.Warn("Enroll properties is empty");
    return {};
  }
  auto props = ParseJson(device.enrollProperties);
  if (!props || !props->is_object()) {
    log.Warnf("Failed to unmarshal enroll properties: {}", device.enrollProperties);
    return {};
  }
  auto it = props->find("imei");
  // Only a JSON string is accepted. An IMEI stored as a number ends in the warning and an empty
  // result.
  if (it != props->end() && it->is_string()) return it->get<std::string>();
  log.Warnf("Failed to get imei from enroll properties: {}", GoValue(*props));
  return {};
}

std::vector<std::string> GetConnectedDevicesByIMEI(const Device& device) {
  auto log = DeviceLogger(device);
  std::vector<std::string> out;
  if (device.protocol != "sparkplugb") {
    log.Warn("Device type is not sparkplugb, GetConnectedDevices not supported");
    return out;
  }
  auto raw = ParseJson(device.rawProperties);
  if (!raw) return out;
  const Json* list = Lookup(*raw, "data.connectedDevices");
  if (list == nullptr) return out;
  // Works for an object keyed by connection as well as for a plain array. Members without an IMEI
  // are skipped, and duplicates are kept.
  EachMember(*list, [&](const std::string& key, const Json& member) {
    std::string imei = AsText(Lookup(member, "imei.value"));
    log.Debugf("look up connection uuid: [{}], value: [{}]", key, imei);
    if (!imei.empty()) out.push_back(std::move(imei));
  });
  return out;
}

APIDevice ToAPIDevice(Device& device, const DeviceAPIOptions& options, const Time& now) {
  auto log = DeviceLogger(device);
  APIDevice api;
  for (const auto& tag : device.tags) api.tags.push_back(tag.name);

  // If the text does not parse, the field keeps its default, an empty object.
  if (auto props = ParseJson(device.enrollProperties)) api.enrollProperties = std::move(*props);

  // Both the handle and the option are needed; otherwise the optional stays unset, which differs
  // from an empty list.
  if (options.RODB != nullptr && options.IncludeConnectedDevices) {
    api.connectedDeviceIds = ConnectedDevices(device, *options.RODB, log);
  } else {
    log.Debug("DB is nil, skip getting connected devices");
  }

  // An unreadable text becomes a null value, so the conversion goes on without the reported data.
  Json raw = ParseJson(device.rawProperties).value_or(Json());
  if (options.IncludeWANIPAddress) api.ipAddress = WanAddress(device, raw);

  if (device.protocol == "prax" && device.status == "online") {
    const Json* active = Lookup(raw, "protocolData.prax.profile.vpn.overview.activeTunnel");
    const Json* total = Lookup(raw, "protocolData.prax.profile.vpn.overview.totalTunnel");
    // Both counts must be present, or the health stays at 0 of 0 rather than being half filled.
    if (active != nullptr && total != nullptr) api.vpnHealth = {AsInt(active), AsInt(total)};
  }

  if (options.RODB != nullptr) {
    try {
      int pending = 0, current = 0;
      std::string id = device.id.String();
      *options.RODB << "SELECT EXISTS(SELECT 1 FROM jobs WHERE device_id = :a AND status = 'scheduled'), "
                       "EXISTS(SELECT 1 FROM jobs WHERE device_id = :b AND status = 'inprogress')",
          soci::into(pending), soci::into(current), soci::use(id), soci::use(id);
      // Written to the caller's device and reached only when the query succeeded, so after a
      // failure the flags keep the values they came in with.
      device.isPendingJob = pending != 0;
      device.currentJob = current != 0;
    } catch (const std::exception& e) {
      log.Warnf("failed to query job flags: {}", SqlErrorText(e));
    }
  }

  // -1 stands for no usable level, whether it is absent or too old.
  api.cellularSignalLevel = -1;
  if (const Json* level = Lookup(raw, "data.telemetryGroup.avgCellularSignalStrength.value")) {
    std::int64_t stamp = AsInt(Lookup(raw, "data.telemetryGroup.avgCellularSignalStrength.timestamp"));
    std::int64_t age = 0;
    // A stamp so far back that the age overflows is simply old.
    bool overflow = __builtin_sub_overflow(now.UnixMilli(), stamp, &age);
    // A stamp ahead of now gives a negative age and so counts as recent.
    if (!overflow && age < kSignalMaxAgeMillis) api.cellularSignalLevel = AsInt(level);
  }

  api.id = device.id;
  api.configStatus = device.configStatus;
  api.configUpdatedAt = device.configUpdatedAt;
  api.connectedAt = device.connectedAt;
  // A zero boot time is marked not valid and is therefore written as "N/A".
  api.lastBootTime = TimeWithNA{device.lastBootTime, !device.lastBootTime.IsZero()};
  // Has to come after the job query above, as does isPendingJob, or the API form would show the
  // old flags.
  api.currentJob = device.currentJob;
  api.deviceType = device.deviceType;
  api.disconnectedAt = device.disconnectedAt;
  api.displayName = device.displayName;
  api.firmwareVersion = device.firmwareVersion;
  api.hostName = device.hostName;
  api.imageUrl = device.imageUrl;
  api.isPendingJob = device.isPendingJob;
  api.mac = device.mac;
  api.modelName = device.modelName;
  api.osType = device.osType;
  api.profileName = device.profileName;
  api.profileId = device.profileId;
  api.serialNumber = device.serialNumber;
  api.status = device.status;
  api.wexloVersion = device.wexloVersion;
  api.imei = device.imei;
  api.imsi = device.imsi;
  api.carrier = device.carrier;
  api.projectId = device.projectId;
  api.createdAt = device.createdAt;
  api.updatedAt = device.updatedAt;
  return api;
}

}  // namespace ownerset::model
