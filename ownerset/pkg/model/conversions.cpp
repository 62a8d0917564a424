/*
 * Turns stored records into outgoing ones in two steps: plain functions copy a record into its API
 * form, CSV row or mail fields, and the to_json overloads then fix the key names and decide what
 * becomes null or is left out. Related rows, such as the devices of a project or the user of a
 * job, are read from the record as given, so the caller has to load them first. Values that are
 * not usable, such as telemetry text that does not parse, become null or empty fields instead of
 * errors. Only the remote connection links and the mail year depend on anything besides the
 * arguments, namely the environment and the clock.
 */
#include "ownerset/pkg/model/conversions.hpp"

#include <cstdlib>
#include <ctime>

namespace ownerset::model {

namespace {

// The one telemetry type that has a CSV form. The same text is also part of the keys read in
// ToArrayString, so the two have to agree.
constexpr std::string_view kRecorderType = "2024-04-04-recorder";

// Keeps the key in the output with a null value when the optional is unset, in contrast to leaving
// the key out.
template <typename T>
Json Nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A zero schedule means that no start was set, and the creation time is reported in its place.
std::string ScheduleText(const Time& schedule, const Time& created) {
  return schedule.IsZero() ? created.Rfc3339() : schedule.Rfc3339();
}

// host:port or [host]:port, as the network library splits addresses.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  // The last colon separates the port. "[::1]:443" gives "::1" and "443", while "::1:443" is
  // refused below because its host part still holds colons and has no brackets.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    // The bracket must end right before the last colon. In "[::1]" that colon lies inside the
    // brackets, so an address without a port is refused.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Catches brackets in the wrong place, as in "[[::1]:443", where the host would be "[::1".
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  std::string_view port = hostport.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // An empty host or port is accepted: ":443" gives an empty host and "443".
  return std::pair{std::string(host), std::string(port)};
}

int LocalYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, so 124 becomes 2024.
  return local.tm_year + 1900;
}

}  // namespace

// Leaves out roleId and deletedAt; the role itself is copied whole.
APIUser ToAPIUser(const User& user) {
  APIUser api;
  api.id = user.id;
  api.username = user.username;
  api.firstName = user.firstName;
  api.lastName = user.lastName;
  api.phoneNumber = user.phoneNumber;
  api.email = user.email;
  api.description = user.description;
  api.status = user.status;
  api.avatar = user.avatar;
  api.role = user.role;
  api.firstLogin = user.firstLogin;
  api.termsAcceptedAt = user.termsAcceptedAt;
  api.loginedAt = user.loginedAt;
  api.createdAt = user.createdAt;
  api.updatedAt = user.updatedAt;
  return api;
}

std::expected<APIProject, Error> ToAPIProject(const Project& project) {
  APIProject api;
  api.id = project.id;
  api.name = project.name;
  api.description = project.description;
  // A device with any other status adds to the total only. One online, one offline and one with an
  // empty status give 1, 1 and 3, so the first two need not add up to the third.
  for (const auto& device : project.devices) {
    if (device.status == "online") ++api.onlineDeviceCount;
    if (device.status == "offline") ++api.offlineDeviceCount;
  }
  api.totalDeviceCount = project.devices.size();
  api.createdAt = project.createdAt;
  api.updatedAt = project.updatedAt;
  return api;
}

APIJob ToAPIJob(const Job& job) {
  APIJob api;
  api.scheduledStartedAt = ScheduleText(job.scheduledStartedAt, job.createdAt);
  // A stored job has one device, but the API form carries a list, so the list has exactly one
  // entry.
  api.deviceIdList = {job.deviceId.String()};
  api.jobId = job.id;
  api.batchId = job.batchId;
  api.projectId = job.projectId.String();
  // Sent as an empty object whatever the job holds, so that readers find an object and not null.
  api.payload = Json::object();
  api.result = job.result;
  api.status = job.status;
  api.timezone = job.timezone;
  api.type = job.type;
  api.createdAt = job.createdAt;
  api.updatedAt = job.updatedAt;
  api.username = job.user.username;
  return api;
}

APIBatchJob ToAPIJob(const BatchJob& batch) {
  APIBatchJob api;
  // Without jobs the result stays at its defaults, and even the id and the times of the batch are
  // not copied. The return also guards the calls of front() below, which need at least one job.
  if (batch.jobList.empty()) return api;
  for (const auto& job : batch.jobList) {
    api.jobList.push_back({job.id, job.deviceId.String(), job.status, job.device.serialNumber, job.result});
  }
  api.scheduledStartedAt = ScheduleText(batch.scheduledStartedAt, batch.createdAt);
  api.id = batch.id;
  api.projectId = batch.projectId.String();
  api.status = batch.status;
  api.type = batch.type;
  api.createdAt = batch.createdAt;
  api.updatedAt = batch.updatedAt;
  // The time zone and the user name are taken from the first job, which stands for the whole
  // batch.
  api.timezone = batch.jobList.front().timezone;
  api.username = batch.jobList.front().user.username;
  api.payload = Json::object();
  return api;
}

// Renames on the way: the name becomes event, the value becomes message, and createdAt holds the
// timestamp of the event rather than its own createdAt.
EventLog ToLog(const Event& event) {
  EventLog log;
  log.id = event.id;
  log.category = event.category;
  log.createdAt = event.timestamp;
  log.event = event.name;
  log.message = event.value;
  log.severity = event.severity;
  log.serialNumber = event.serialNumber;
  log.source = event.source;
  log.userId = event.userId;
  log.username = event.username;
  return log;
}

// The nine fields come in a fixed order. The last is createdAt, whereas ToLog reports the
// timestamp, so the two forms of one event may show different times.
std::vector<std::string> ToArrayString(const Event& event, const std::vector<std::string>&) {
  return {event.userId ? event.userId->String() : "",
          event.username,
          event.severity,
          event.category,
          event.name,
          event.value,
          event.source,
          event.serialNumber,
          event.createdAt.Rfc3339()};
}

CompanyLogAPI ToAPI(const CompanyLog& log) {
  // Filled by position, so the order must match the members of CompanyLogAPI. Several neighbours
  // are strings, and swapping two of them would still compile.
  return {log.id,        log.category, log.name,   log.value,   log.severity,
          log.timestamp, log.source,   log.userId, log.username};
}

CompanyLogEmail ToEmail(const CompanyLog& log, std::string userName, std::optional<int> year) {
  // The argument of value_or is evaluated first, so the clock is read even when a year is given.
  return {std::move(userName), log.name, log.value, "", year.value_or(LocalYear())};
}

std::vector<std::string> ToArrayString(const CompanyLog& log, const std::vector<std::string>&) {
  // Eight fields, one fewer than an event has, as there is no serial number; the time is the
  // timestamp.
  return {log.userId.String(), log.username, log.severity,           log.category, log.name,
          log.value,           log.source,   log.timestamp.Rfc3339()};
}

TelemetryRecordAPI ToTelemetryRecordAPI(const TelemetryRecord& record) {
  // Stored text that does not parse is sent as null, and the record is still returned.
  return {record.deviceId, ParseJson(record.value).value_or(Json()), record.recordedAt, record.createdAt};
}

std::vector<std::string> ToArrayString(const TelemetryRecord& record, const std::vector<std::string>&) {
  // Another type gives a row without any fields, not a row of empty ones, so callers can tell the
  // two apart by size.
  if (record.type != kRecorderType) return {};
  Json value = ParseJson(record.value).value_or(Json());
  // Gives an empty field when the key is absent or the value is not an object, so a recorder row
  // has seven fields even if its text does not parse.
  auto key = [&](const char* name) -> std::string {
    if (!value.is_object()) return {};
    auto it = value.find(name);
    return it == value.end() ? std::string() : AsText(&*it);
  };
  return {record.deviceId.String(),
          key("telemetry/2024-04-04-recorder/networkTx"),
          key("telemetry/2024-04-04-recorder/networkRx"),
          key("telemetry/2024-04-04-recorder/cellular1SignalLevel"),
          key("online"),
          record.recordedAt.Rfc3339(),
          record.createdAt.Rfc3339()};
}

std::string GetStatus(const RemoteConnect& rc) { return rc.connected ? "connected" : "disconnected"; }

// The single entry is enabled whether or not the connection is up; GetStatus carries that state.
std::vector<RemoteConnectService> GetServices(const RemoteConnect& rc) { return {{true, rc.service}}; }

std::string GetVPNUrl(const RemoteConnect& rc) {
  if (rc.service == "ssh") return Env("RC_SSH_ENDPOINT") + "?id=" + rc.id.String();
  if (rc.service != "https") return {};
  // With this variable set, the id becomes a subdomain: rc.test gives a host made of the id, a dot
  // and rc.test. Otherwise the host comes from DOMAIN and only the port is taken from the record,
  // so an endpoint ending in :8443 under plant.test gives plant.test:8443.
  std::string endpoint = Env("RC_HTTPS_ENDPOINT");
  if (!endpoint.empty()) return "https://" + rc.id.String() + "." + endpoint;
  auto split = SplitHostPort(rc.endpoint);
  // An endpoint that cannot be split gives an empty link, the same result as an unknown service.
  if (!split) return {};
  return "https://" + Env("DOMAIN") + ":" + split->second;
}

std::vector<RemoteConnectURL> GetRemoteConnectURL(const RemoteConnect& rc) {
  RemoteConnectURL url;
  url.createdAt = rc.createdAt;
  url.type = rc.service;
  url.url = GetVPNUrl(rc);
  // While the connection is up, deletedAt keeps its default value; afterwards it shows the expiry
  // time.
  if (!rc.connected) url.deletedAt = rc.expiredAt;
  return {url};
}

ProjectRemoteConnectAPI ToProjectRCAPI(const RemoteConnect& rc) {
  ProjectRemoteConnectAPI api;
  api.outBoundIP = "N/A";
  // The creation of the record counts as the moment of connecting, so both times are the same.
  api.connectedAt = rc.createdAt;
  api.createdAt = rc.createdAt;
  api.deviceId = rc.deviceId;
  api.email = rc.email;
  api.hostName = rc.hostName;
  api.serialNumber = rc.serialNumber;
  api.userName = rc.username;
  api.userId = rc.userId;
  api.services = GetServices(rc);
  api.status = GetStatus(rc);
  api.vpnUrl = GetRemoteConnectURL(rc);
  return api;
}

RemoteConnectCDR ToCDR(const RemoteConnect& rc) {
  RemoteConnectCDR cdr;
  cdr.outboundIP = "N/A";
  cdr.connectedAt = rc.createdAt;
  // The last update stands for the end of the connection, and duration spans the same two times.
  cdr.disconnectedAt = rc.updatedAt;
  cdr.duration = WholeSecondsBetween(rc.createdAt, rc.updatedAt);
  cdr.deviceId = rc.deviceId;
  cdr.email = rc.email;
  cdr.hostName = rc.hostName;
  cdr.serialNumber = rc.serialNumber;
  cdr.username = rc.username;
  cdr.userId = rc.userId;
  cdr.vpnUrl = GetRemoteConnectURL(rc);
  return cdr;
}

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. Nested values and vectors, such as the permissionList below, are
// written through them too.
void to_json(Json& j, const RolePermission& p) { j = Json{{"id", p.id}, {"value", p.value}}; }

void to_json(Json& j, const Role& r) {
  j = Json::object();
  j["roleId"] = r.id;
  j["name"] = r.name;
  j["description"] = r.description;
  j["admin"] = r.admin;
  j["immutable"] = r.immutable;
  j["permissionList"] = r.permissionList;
  // An empty user list is written as null, while an empty permission list takes the normal path
  // and is not turned into null here.
  j["userList"] = r.userList.empty() ? Json(nullptr) : Json(r.userList);
}

// Handles absent values in three ways: the names, phone number, description and status are left
// out when empty, loginedAt is left out when unset, and deletedAt is written as null. Email and
// avatar are written even when empty.
void to_json(Json& j, const User& u) {
  j = Json::object();
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  j["userId"] = u.id;
  j["username"] = u.username;
  optional("firstName", u.firstName);
  optional("lastName", u.lastName);
  optional("phoneNumber", u.phoneNumber);
  j["email"] = u.email;
  optional("description", u.description);
  optional("status", u.status);
  j["avatar"] = u.avatar;
  j["roleId"] = u.roleId;
  j["role"] = u.role;
  j["firstLogin"] = u.firstLogin;
  j["termsAcceptedAt"] = u.termsAcceptedAt;
  if (u.loginedAt) j["loginedAt"] = *u.loginedAt;
  j["createdAt"] = u.createdAt;
  j["updatedAt"] = u.updatedAt;
  j["deletedAt"] = Nullable(u.deletedAt);
}

// Unlike a stored User, this form has the same keys each time: empty texts stay, and an unset
// loginedAt becomes null.
void to_json(Json& j, const APIUser& u) {
  j = Json::object();
  j["userId"] = u.id;
  j["username"] = u.username;
  j["firstName"] = u.firstName;
  j["lastName"] = u.lastName;
  j["phoneNumber"] = u.phoneNumber;
  j["email"] = u.email;
  j["description"] = u.description;
  j["status"] = u.status;
  j["avatar"] = u.avatar;
  j["role"] = u.role;
  j["firstLogin"] = u.firstLogin;
  j["termsAcceptedAt"] = u.termsAcceptedAt;
  j["loginedAt"] = Nullable(u.loginedAt);
  j["createdAt"] = u.createdAt;
  j["updatedAt"] = u.updatedAt;
}

void to_json(Json& j, const APIProject& p) {
  j = Json::object();
  j["projectId"] = p.id;
  j["name"] = p.name;
  j["description"] = p.description;
  j["onlineDeviceCount"] = p.onlineDeviceCount;
  j["offlineDeviceCount"] = p.offlineDeviceCount;
  j["totalDeviceCount"] = p.totalDeviceCount;
  j["createdAt"] = p.createdAt;
  j["updatedAt"] = p.updatedAt;
}

void to_json(Json& j, const APIJob& job) {
  j = Json::object();
  j["batchId"] = job.batchId;
  j["createdAt"] = job.createdAt;
  j["deviceIdList"] = job.deviceIdList;
  j["jobId"] = job.jobId;
  j["payload"] = job.payload;
  j["projectId"] = job.projectId;
  j["result"] = job.result;
  j["scheduledStartedAt"] = job.scheduledStartedAt;
  j["status"] = job.status;
  j["timezone"] = job.timezone;
  j["type"] = job.type;
  j["updatedAt"] = job.updatedAt;
  j["username"] = job.username;
}

void to_json(Json& j, const APIShortJobStatus& s) {
  j = Json::object();
  j["jobId"] = s.jobId;
  j["deviceId"] = s.deviceId;
  j["status"] = s.status;
  j["serialNumber"] = s.serialNumber;
  j["result"] = s.result;
}

void to_json(Json& j, const APIBatchJob& b) {
  j = Json::object();
  j["projectId"] = b.projectId;
  j["id"] = b.id;
  // Clients get null and not an empty array for a batch without jobs.
  j["jobList"] = b.jobList.empty() ? Json(nullptr) : Json(b.jobList);
  j["username"] = b.username;
  j["payload"] = b.payload;
  j["result"] = b.result;
  j["status"] = b.status;
  j["timezone"] = b.timezone;
  j["type"] = b.type;
  j["updatedAt"] = b.updatedAt;
  j["createdAt"] = b.createdAt;
  j["scheduledStartedAt"] = b.scheduledStartedAt;
}

void to_json(Json& j, const EventLog& e) {
  j = Json::object();
  j["id"] = e.id;
  j["category"] = e.category;
  j["createdAt"] = e.createdAt;
  j["event"] = e.event;
  j["message"] = e.message;
  j["severity"] = e.severity;
  j["serialNumber"] = e.serialNumber;
  j["source"] = e.source;
  j["avatar"] = e.avatar;
  j["userId"] = Nullable(e.userId);
  j["username"] = e.username;
}

// Uses the keys of EventLog for the same meaning: name goes out as event, value as message and
// timestamp as createdAt.
void to_json(Json& j, const CompanyLogAPI& c) {
  j = Json::object();
  j["id"] = c.id;
  j["category"] = c.category;
  j["event"] = c.name;
  j["message"] = c.value;
  j["severity"] = c.severity;
  j["createdAt"] = c.timestamp;
  j["source"] = c.source;
  j["userId"] = c.userId;
  j["username"] = c.username;
}

void to_json(Json& j, const TelemetryRecordAPI& t) {
  j = Json::object();
  j["deviceId"] = t.deviceId;
  // The parsed value is nested as JSON, not sent as a quoted string.
  j["value"] = t.value;
  j["recordedAt"] = t.recordedAt;
  j["createdAt"] = t.createdAt;
}

// The id is the service name, such as ssh or https.
void to_json(Json& j, const RemoteConnectService& s) { j = Json{{"enable", s.enable}, {"id", s.id}}; }

void to_json(Json& j, const RemoteConnectURL& u) {
  j = Json::object();
  j["createdAt"] = u.createdAt;
  // Written for open connections as well, with the default time, so the key alone does not mean
  // that the link has ended.
  j["deletedAt"] = u.deletedAt;
  j["type"] = u.type;
  j["url"] = u.url;
}

void to_json(Json& j, const ProjectRemoteConnectAPI& p) {
  j = Json::object();
  j["avatar"] = p.avatar;
  j["connectedAt"] = p.connectedAt;
  j["createdAt"] = p.createdAt;
  j["deviceId"] = p.deviceId;
  j["email"] = p.email;
  j["hostName"] = p.hostName;
  // The key is spelled outboundIP although the member is outBoundIP; likewise userName goes out as
  // username. Both match the keys of RemoteConnectCDR.
  j["outboundIP"] = p.outBoundIP;
  j["serialNumber"] = p.serialNumber;
  j["services"] = p.services;
  j["status"] = p.status;
  j["userId"] = Nullable(p.userId);
  j["username"] = p.userName;
  j["vpnUrl"] = p.vpnUrl;
}

void to_json(Json& j, const RemoteConnectCDR& c) {
  j = Json::object();
  j["avatar"] = c.avatar;
  j["byteIn"] = c.byteIn;
  j["byteOut"] = c.byteOut;
  j["connectedAt"] = c.connectedAt;
  j["deviceId"] = c.deviceId;
  j["disconnectedAt"] = c.disconnectedAt;
  j["duration"] = c.duration;
  j["email"] = c.email;
  j["hostName"] = c.hostName;
  j["outboundIP"] = c.outboundIP;
  j["serialNumber"] = c.serialNumber;
  j["total"] = c.total;
  j["userId"] = Nullable(c.userId);
  j["username"] = c.username;
  j["vpnUrl"] = c.vpnUrl;
}

}  // namespace ownerset::model
