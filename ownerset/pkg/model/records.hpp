#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ownerset/pkg/model/error.hpp"
#include "ownerset/pkg/model/time.hpp"
#include "ownerset/pkg/model/uuid.hpp"

// The web service's records that this program reads, writes or converts. The
// columns of every table are declared in schema.hpp; relations ("loaded"
// records) are filled only by whoever reads them together.
namespace ownerset::model {

struct RolePermission {
  std::int64_t id = 0;
  std::int64_t value = 0;
  friend bool operator==(const RolePermission&, const RolePermission&) = default;
};

struct User;

struct Role {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  bool admin = false;
  bool immutable = false;
  std::vector<RolePermission> permissionList;
  Time createdAt;
  Time updatedAt;
  std::optional<Time> deletedAt;
  std::vector<User> userList;  // loaded
};

struct User {
  Uuid id;
  std::string username;
  std::string firstName;
  std::string lastName;
  std::string phoneNumber;
  std::string email;
  std::string password;  // a bcrypt hash once stored
  std::string description;
  std::string status;
  std::string avatar;
  std::int64_t roleId = 0;
  Role role;  // loaded
  bool firstLogin = false;
  Time termsAcceptedAt;
  std::optional<Time> loginedAt;
  Time createdAt;
  Time updatedAt;
  std::optional<Time> deletedAt;

  // New random ID when the ID is nil.
  void BeforeCreate();
  // Before every insert and save: a password that is not yet a bcrypt hash is
  // replaced by its hash (cost 10).
  std::expected<void, Error> BeforeSave();
};

struct ForgetPassword {
  Uuid forgetId;
  std::string email;
  Time expiredAt;
  Time createdAt;
  Time updatedAt;
  std::optional<Time> deletedAt;

  // Always a new random ID; an unset expiry becomes `now` plus 24 hours (UTC).
  void BeforeCreate(const Time& now = Time::Now());
};

struct Tag {
  Uuid id;
  std::string name;
  std::string colour;
  std::string projectId;
  bool hide = false;
};

struct Device {
  Uuid id;
  std::string configStatus;
  Time configUpdatedAt;
  Time connectedAt;
  Time lastBootTime;
  bool currentJob = false;
  std::string deviceType;
  Time disconnectedAt;
  std::string firmwareVersion;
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
  Uuid projectId;
  std::string rawProperties;     // JSON text
  std::string enrollProperties;  // JSON text
  std::string enrollCert;
  std::string enrollPk;
  Time createdAt;
  Time updatedAt;
  std::string protocol = "sparkplugb";
  std::string displayName;
  std::int64_t cellularSignalLevel = -1;
  std::string ip;
  std::string imei;
  std::string imsi;
  std::string carrier;
  std::vector<Tag> tags;  // loaded
};

struct Project {
  Uuid id;
  std::string name;
  std::string description;
  std::string setting;  // JSON text
  Time createdAt;
  Time updatedAt;
  std::optional<Time> deletedAt;
  std::vector<Tag> tags;        // loaded
  std::vector<Device> devices;  // loaded
};

struct Job {
  Uuid id;
  Uuid batchId;
  std::string type;
  std::string payload;
  std::string result;
  Time scheduledStartedAt;
  std::string timezone;
  std::string status;
  Uuid deviceId;
  Uuid projectId;
  Uuid userId;
  Time createdAt;
  Time updatedAt;
  Device device;  // loaded
  User user;      // loaded
};

struct BatchJob {
  Uuid id;
  Uuid projectId;
  std::string type;
  std::string status;
  Time scheduledStartedAt;
  Time createdAt;
  Time updatedAt;
  std::vector<Job> jobList;  // loaded

  static constexpr const char* TableName() { return "batch_jobs"; }
};

struct Event {
  Uuid id;
  std::string category;
  std::string name;
  std::string value;
  std::string severity;
  Time timestamp;
  std::optional<Uuid> deviceId;
  std::string serialNumber;
  std::string source;
  std::optional<Uuid> userId;
  std::string username;
  std::string email;
  Time createdAt;
  Uuid projectId;
};

struct CompanyLog {
  Uuid id;
  std::string category;
  std::string name;
  std::string value;
  std::string severity;
  Time timestamp;
  std::string source;
  Uuid userId;
  std::string username;
  std::string email;
};

struct TelemetryRecord {
  Uuid deviceId;
  std::string value;  // JSON text
  std::string type;
  Time recordedAt;
  Time createdAt;
};

struct RemoteConnect {
  Uuid id;
  std::string token;
  std::string service;
  bool connected = false;
  std::string endpoint;
  Uuid deviceId;
  std::string serialNumber;
  std::string hostName;
  std::optional<Uuid> userId;
  std::string username;
  std::string email;
  Time expiredAt;
  Time createdAt;
  Time updatedAt;
};

struct EventTemplates {
  std::int64_t id = 0;
  std::string severity;
  std::string category;
  std::string event;
  std::string source;
  bool subscribable = false;
  friend bool operator==(const EventTemplates&, const EventTemplates&) = default;
};

struct System {
  std::string name;
  std::string setting;  // JSON text
};

// Sets `id` to a new random version-4 UUID when it is nil.
void AssignNewID(Uuid& id);

// Bcrypt with cost 10 in its 60-character form. Fails for passwords longer
// than 72 bytes, which bcrypt would cut silently.
std::expected<std::string, Error> HashPassword(std::string_view password);
// True for a text in the 60-character bcrypt form ($2a$, $2b$ or $2y$).
bool IsBcryptHash(std::string_view text);

}  // namespace ownerset::model
