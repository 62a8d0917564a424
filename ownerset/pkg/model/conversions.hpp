/*
 * Declares the outgoing forms of stored records, the functions that fill them and the to_json
 * overloads that write them. Data runs one way, from a stored record through a To function into a
 * plain struct, and from there to JSON; nothing here converts back. Role and User also have
 * overloads of their own, since a role is embedded as it is in APIUser.
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ownerset/pkg/model/error.hpp"
#include "ownerset/pkg/model/json.hpp"
#include "ownerset/pkg/model/records.hpp"

// The forms in which the web service sends stored records: API records
// (JSON), CSV rows and the fields of a notification mail. None touches the
// database and none fails.
namespace ownerset::model {

// Has no roleId or deletedAt, which the JSON of a stored User does carry.
struct APIUser {
  Uuid id;
  std::string username;
  std::string firstName;
  std::string lastName;
  std::string phoneNumber;
  std::string email;
  std::string description;
  std::string status;
  std::string avatar;
  Role role;
  bool firstLogin = false;
  Time termsAcceptedAt;
  std::optional<Time> loginedAt;
  Time createdAt;
  Time updatedAt;
};

// The counts are worked out from the device list of the project at conversion and are not stored
// values.
struct APIProject {
  Uuid id;
  std::string name;
  std::string description;
  std::uint64_t onlineDeviceCount = 0;
  std::uint64_t offlineDeviceCount = 0;
  std::uint64_t totalDeviceCount = 0;
  Time createdAt;
  Time updatedAt;
};

struct APIJob {
  Uuid batchId;
  Time createdAt;
  // Holds one id when made from a stored job.
  std::vector<std::string> deviceIdList;
  Uuid jobId;
  Json payload;
  // Ids of type std::string were turned into text at conversion, unlike the Uuid members next to
  // them.
  std::string projectId;
  std::string result;
  // RFC 3339 text, already replaced by the creation time if the job has no schedule.
  std::string scheduledStartedAt;
  std::string status;
  std::string timezone;
  std::string type;
  Time updatedAt;
  std::string username;
};

// One line of a batch's jobList; the serial number comes from the device attached to the job.
struct APIShortJobStatus {
  Uuid jobId;
  std::string deviceId;
  std::string status;
  std::string serialNumber;
  std::string result;
};

struct APIBatchJob {
  std::string projectId;
  Uuid id;
  std::vector<APIShortJobStatus> jobList;  // written as null while empty
  std::string username;
  Json payload;  // null while the batch has no jobs
  // Not filled by ToAPIJob; the results of the single jobs are in jobList.
  std::string result;
  std::string status;
  std::string timezone;
  std::string type;
  Time updatedAt;
  Time createdAt;
  std::string scheduledStartedAt;
};

// Event and message hold the name and value of the stored event.
struct EventLog {
  Uuid id;
  std::string category;
  Time createdAt;
  std::string event;
  std::string message;
  std::string severity;
  std::string serialNumber;
  std::string source;
  std::string avatar;
  // Unset for an event without a user, and then written as null.
  std::optional<Uuid> userId;
  std::string username;
};

// ToAPI fills this by position, so a change in the order of members has to be made there as well.
struct CompanyLogAPI {
  Uuid id;
  std::string category;
  std::string name;
  std::string value;
  std::string severity;
  Time timestamp;
  std::string source;
  Uuid userId;
  std::string username;
};

// The fields for a notification mail. It has no to_json overload here, and ToEmail fills it by
// position.
struct CompanyLogEmail {
  std::string userName;
  std::string eventName;
  std::string eventPayload;
  std::string url;
  int yyyy = 0;
  friend bool operator==(const CompanyLogEmail&, const CompanyLogEmail&) = default;
};

struct TelemetryRecordAPI {
  Uuid deviceId;
  // Null when the stored text is not valid JSON.
  Json value;
  Time recordedAt;
  Time createdAt;
};

struct RemoteConnectService {
  bool enable = false;
  std::string id;
};

struct RemoteConnectURL {
  Time createdAt;
  // Keeps its default while the connection is up, and takes the expiry time once it is down.
  Time deletedAt;
  std::string type;
  std::string url;
};

// Shows a connection with its current state, while RemoteConnectCDR below describes the same
// record as a finished span with a duration.
struct ProjectRemoteConnectAPI {
  std::string avatar;
  Time connectedAt;
  Time createdAt;
  Uuid deviceId;
  std::string email;
  std::string hostName;
  std::string outBoundIP;
  std::string serialNumber;
  std::vector<RemoteConnectService> services;
  std::string status;
  std::optional<Uuid> userId;  // null for a record without a user
  std::string userName;
  std::vector<RemoteConnectURL> vpnUrl;
};

struct RemoteConnectCDR {
  std::string avatar;
  std::int64_t byteIn = 0;
  std::int64_t byteOut = 0;
  Time connectedAt;
  Uuid deviceId;
  Time disconnectedAt;
  // Whole seconds from connectedAt to disconnectedAt.
  std::int64_t duration = 0;
  std::string email;
  std::string hostName;
  std::string outboundIP;
  std::string serialNumber;
  std::int64_t total = 0;
  std::optional<Uuid> userId;  // null for a record without a user
  std::string username;
  std::vector<RemoteConnectURL> vpnUrl;
};

APIUser ToAPIUser(const User& user);
// The expected return type lets callers handle it like other fallible calls, though the conversion
// has no error path.
std::expected<APIProject, Error> ToAPIProject(const Project& project);
APIJob ToAPIJob(const Job& job);
APIBatchJob ToAPIJob(const BatchJob& batch);
EventLog ToLog(const Event& event);
CompanyLogAPI ToAPI(const CompanyLog& log);
// `year` is the current calendar year in local time unless given.
CompanyLogEmail ToEmail(const CompanyLog& log, std::string userName, std::optional<int> year = std::nullopt);
TelemetryRecordAPI ToTelemetryRecordAPI(const TelemetryRecord& record);

// CSV rows; the column names do not change the row.
std::vector<std::string> ToArrayString(const Event& event, const std::vector<std::string>& columns = {});
// A row of eight fields without a serial number, so it cannot share a header with the nine-field
// event row.
std::vector<std::string> ToArrayString(const CompanyLog& log, const std::vector<std::string>& columns = {});
// Empty for any type other than "2024-04-04-recorder".
std::vector<std::string> ToArrayString(const TelemetryRecord& record,
                                       const std::vector<std::string>& columns = {});

std::string GetStatus(const RemoteConnect& rc);
std::vector<RemoteConnectService> GetServices(const RemoteConnect& rc);
// Reads RC_SSH_ENDPOINT, RC_HTTPS_ENDPOINT and DOMAIN at each call.
std::string GetVPNUrl(const RemoteConnect& rc);
// Returns exactly one entry, even if its url is empty.
std::vector<RemoteConnectURL> GetRemoteConnectURL(const RemoteConnect& rc);
ProjectRemoteConnectAPI ToProjectRCAPI(const RemoteConnect& rc);
RemoteConnectCDR ToCDR(const RemoteConnect& rc);

// Called by the JSON library when a value is assigned to Json, including values inside vectors.
void to_json(Json& j, const RolePermission& p);
void to_json(Json& j, const Role& r);
void to_json(Json& j, const User& u);
void to_json(Json& j, const APIUser& u);
void to_json(Json& j, const APIProject& p);
void to_json(Json& j, const APIJob& job);
void to_json(Json& j, const APIShortJobStatus& s);
void to_json(Json& j, const APIBatchJob& b);
void to_json(Json& j, const EventLog& e);
void to_json(Json& j, const CompanyLogAPI& c);
void to_json(Json& j, const TelemetryRecordAPI& t);
void to_json(Json& j, const RemoteConnectService& s);
void to_json(Json& j, const RemoteConnectURL& u);
void to_json(Json& j, const ProjectRemoteConnectAPI& p);
void to_json(Json& j, const RemoteConnectCDR& c);

}  // namespace ownerset::model
