#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/auth/model/model.hpp"
#include "hub/runtime/auth/schedule/schedule.hpp"
#include "hub/runtime/auth/session/conf.hpp"

namespace hub::auth::session {

using model::TimePoint;

// Errors of the session manager, as the handlers compare them.
inline constexpr std::string_view kNoEmptySeat = "no empty seat";
inline constexpr std::string_view kNotAToken = "that's not even a token";
inline constexpr std::string_view kTokenExpired = "token is expired";
inline constexpr std::string_view kTokenNotActive = "token not active yet";
inline constexpr std::string_view kCannotHandle = "couldn't handle this token";
inline constexpr std::string_view kAccountChanged = "account changed since it was read";

// What the front server is told about a session's account besides its
// name: captured at login, as the account was then.
struct SessionProfile {
  std::string Email;
  std::vector<std::string> Groups;  // role names

  bool operator==(const SessionProfile&) const = default;
};

// One login session.
struct Session {
  int64_t ID = 0;
  std::string Token;  // never serialised
  int64_t UserID = 0;
  std::string UserName;
  TimePoint CreatedAt{};
  TimePoint LastAccessAt{};
  std::string SourceIP;
  schedule::EventHandle Event;  // the pending idle check; never serialised
  SessionProfile Profile;       // never serialised
};
// {"id","userId","userName","createdAt","lastAccessAt","sourceIp"}
void to_json(nlohmann::ordered_json& j, const Session& s);

// What a session's token carries.
struct SessionClaims {
  int64_t UserID = 0;
  std::string Name;
  int64_t SessionID = 0;
  std::vector<model::Permission> Permissions;
  std::optional<int64_t> ExpiresAt;  // "exp", seconds since 1970
};

// The login sessions of the process and the tokens that name them. Every
// operation holds the manager's one lock for its table work; tokens are
// signed and verified outside it. The signing key is drawn from the secure
// random source when the manager is made and lives only in memory.
class SessionManager {
 public:
  // Starts the timer queue "sessionScheduler" on `clock`.
  SessionManager(std::shared_ptr<Settings> settings, schedule::ClockPtr clock = schedule::SystemClock(),
                 logging::LoggerPtr scheduleLog = nullptr);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Fails with "no empty seat" when a limit is reached. `readSince`: the
  // RevocationMark taken before the account was read; when the account's
  // sessions were ended after it, what was read may be stale and the
  // creation fails with kAccountChanged.
  std::expected<std::string, std::string> CreateSession(int64_t userId, std::string name,
                                                        std::vector<model::Permission> permissions,
                                                        std::string sourceIp,
                                                        std::optional<TimePoint> expiry,
                                                        SessionProfile profile = {},
                                                        std::optional<uint64_t> readSince = std::nullopt);
  // A new session in place of the live one of `oldToken`, which must belong
  // to the same account: the limits count the old session as gone, and it
  // ends only once the new one exists. "no empty seat" keeps the old
  // session; an old token without a live session of that account gives
  // "couldn't handle this token".
  std::expected<std::string, std::string> ReplaceSession(std::string_view oldToken, int64_t userId,
                                                         std::string name,
                                                         std::vector<model::Permission> permissions,
                                                         std::string sourceIp,
                                                         std::optional<TimePoint> expiry,
                                                         SessionProfile profile = {});
  // The claims of a token of a live session; a verification counts as a use.
  std::expected<SessionClaims, std::string> Session2Claims(std::string_view token);
  void RevokeToken(std::string_view token);
  void RevokeSession(int64_t id);
  // Ends every session of the account, and marks it changed for sessions
  // being made from an earlier read of it.
  void RevokeSessionByUser(int64_t userId);
  // The count of RevokeSessionByUser calls so far.
  uint64_t RevocationMark();
  std::optional<Session> GetSession(int64_t id);
  // Copies of the account's sessions; -1 lists every session.
  std::vector<Session> GetSessionByUser(int64_t userId);

  // The settings in force; the first load also moves the next purge to
  // timeoutMin minutes from now.
  SessionConf GetConfiguration();
  std::expected<void, std::string> SetConfiguration(SessionConf conf) { return settings_->Set(conf); }
  std::expected<void, std::string> ResetDefault() { return settings_->ResetDefault(); }
  TimePoint Now() const { return clock_->Now(); }

 private:
  std::expected<void, std::string> IdleCheck(const std::any& data);
  schedule::EventHandle ScheduleIdleCheck(int64_t id, const SessionConf& conf);
  // Creation under writeLocker_; `replaced` is a session of the account
  // that the limits count as gone and that ends once the new one exists.
  std::expected<std::string, std::string> CreateLocked(const SessionConf& conf, std::optional<int64_t> replaced,
                                                       int64_t userId, std::string name,
                                                       std::vector<model::Permission> permissions,
                                                       std::string sourceIp, std::optional<TimePoint> expiry,
                                                       SessionProfile profile);
  void PurgeLocked(const SessionConf& conf, TimePoint now);
  void RevokeSessionNoLock(int64_t id);

  const std::shared_ptr<Settings> settings_;
  const schedule::ClockPtr clock_;
  std::vector<std::uint8_t> jwtSecret_;  // written once by the constructor

  std::mutex writeLocker_;  // guards everything below
  int64_t idCount_ = 0;
  TimePoint nextCleanerAt_;
  std::map<int64_t, Session> id2Session_;
  std::map<std::string, int64_t, std::less<>> token2Session_;
  std::map<int64_t, std::set<int64_t>> user2Session_;
  uint64_t revocations_ = 0;
  std::map<int64_t, uint64_t> userRevokedAt_;  // the mark of each account's last RevokeSessionByUser

  std::shared_ptr<schedule::SchContext> scheduler_;  // stopped first when the manager goes
};

// The process's manager, made on first use from the access-control section
// (model::DefaultConf) and sessions.json in its configuration directory.
SessionManager& GetDefSM();

// The process-wide settings of GetDefSM.
SessionConf GetConfiguration();
std::expected<void, std::string> SetConfiguration(SessionConf conf);
std::expected<void, std::string> ResetDefault();
// Validates the settings in force and writes them to sessions.json (at start).
void InitConf();

}  // namespace hub::auth::session
