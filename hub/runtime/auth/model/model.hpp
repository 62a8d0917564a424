#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/confmap/confmap.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::bootstrap {
class ServiceRoot;
}

namespace hub::auth::model {

using TimePoint = std::chrono::system_clock::time_point;

// ---- the process-wide section and directories of access control

// Keeps the "authManager" object of the service's module section as the
// section every access-control package reads.
void LoadDefaultConf(const bootstrap::ServiceRoot& root);
void SetDefaultConf(confmap::ConfMap section);
// A copy of the kept section ("{}" until one is kept).
confmap::ConfMap DefaultConf();

// The directories of the module entry "authManager" under the install root,
// made on first use; tests put others in place.
env::Dir AuthDirs();
void SetAuthDirs(env::Dir dirs);

// ---- account records

// A permission: URL fragments mapped to "ro" or "rw"; "*" stands for every path.
struct Permission {
  std::string ID;
  std::string Name;
  std::string URLs;  // the JSON text of URLsBody, as stored
  std::map<std::string, std::string> URLsBody;

  bool operator==(const Permission&) const = default;
};

// A user as seen from a role.
struct RoleUser {
  int64_t ID = 0;
  std::optional<std::string> Name;
};

struct Role {
  int64_t ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::vector<Permission>> Permissions;
  std::optional<std::vector<std::string>> PermissionsBody;  // permission ids
  std::optional<std::vector<RoleUser>> Users;
};

// Marker texts of User::Flag.
inline constexpr std::string_view kFlagPasswordMustChange = "[passwordMustChange]";
inline constexpr std::string_view kFlagPasswordChangeRemind = "[passwordChangeRemind]";
inline constexpr std::string_view kFlagExpireNotification = "[expireNotification]";

// Optional members are absent (as distinct from empty) when not given.
struct User {
  int64_t ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<std::string> Name;
  std::optional<std::string> Email;
  std::optional<std::string> Description;
  std::optional<std::vector<Role>> Roles;
  std::optional<bool> IsActive;
  // The stored hash when read; the clear password when handed in for saving.
  std::optional<std::string> Password;
  std::optional<TimePoint> ExpiredAfter;
  std::optional<TimePoint> ChangedPasswordAt;
  std::optional<TimePoint> RemindPasswordExpiredAfter;
  // Passwords of request bodies.
  std::optional<std::string> UserPassword;
  std::optional<std::string> OldPassword;
  std::optional<std::string> NewPassword;
  std::string Token;
  std::string Flag;
};

// JSON forms of the REST bodies, keys in declared order. A user's passwords,
// hashes and password fields of requests are never written.
void to_json(nlohmann::ordered_json& j, const Permission& p);
void to_json(nlohmann::ordered_json& j, const RoleUser& u);
void to_json(nlohmann::ordered_json& j, const Role& r);
void to_json(nlohmann::ordered_json& j, const User& u);
// A permission from its JSON form {"id","name","urls"}.
std::expected<Permission, std::string> PermissionFromJSON(const nlohmann::json& j);

// ---- shared helpers

// RFC 3339 with the fraction as long as it is not zero, in local time with
// its offset ("Z" when the offset is zero).
std::string FormatTime(TimePoint t);
std::expected<TimePoint, std::string> ParseTime(std::string_view text);

// A decimal 64-bit integer that is the whole text (ids of paths and queries).
std::optional<int64_t> ParseInt(std::string_view text);

// The wording of the hub's record validation: `field "timeoutMin" must be at least 60`.
std::optional<std::string> CheckRange(std::string_view field, int64_t value, int64_t min, int64_t max);

// Writes the file whole or not at all: a new file beside it, then renamed
// over it; missing directories are made with the hub's modes.
std::expected<void, std::string> WriteFileAtomic(const std::filesystem::path& file, std::string_view bytes);
std::expected<std::string, std::string> ReadFile(const std::filesystem::path& file);

// One file that several tasks write successive versions of: each writer
// numbers its content under its owner's lock and writes it outside, and an
// older version is never written over a newer one.
class VersionedFile {
 public:
  explicit VersionedFile(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& Path() const { return file_; }
  // Success without writing when a newer version is on disk already.
  std::expected<void, std::string> Write(uint64_t version, std::string_view bytes);

 private:
  const std::filesystem::path file_;
  std::mutex mutex_;  // serialises the writes of the file; guards written_
  uint64_t written_ = 0;
};

// Diagnostics that go to standard error with the local date and time, not
// to application.log; tests may catch them.
void PlainLog(std::string_view message);
using PlainLogSink = std::function<void(std::string_view)>;
// Replaces the sink (an empty one restores standard error); returns the old one.
PlainLogSink SetPlainLogSink(PlainLogSink sink);

}  // namespace hub::auth::model
