#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/http/binding.hpp"
#include "hub/runtime/auth/model/model.hpp"
#include "hub/runtime/auth/schedule/schedule.hpp"
#include "hub/runtime/confmap/confmap.hpp"

namespace hub::api {
class Context;
}

namespace hub::auth::authlock::acclock {

using model::TimePoint;

// The account-lock settings; minutes and failures.
struct Configuration {
  bool Enable = false;
  int64_t FailWindow = 0;  // 1 to 60
  int64_t FailTimes = 0;   // 3 to 32
  int64_t LockWindow = 0;  // 5 to 1440

  bool operator==(const Configuration&) const = default;

  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("enable", &Configuration::Enable), Field("failWindow", &Configuration::FailWindow),
                  Field("failTimes", &Configuration::FailTimes),
                  Field("lockWindow", &Configuration::LockWindow));
  }
};
nlohmann::ordered_json ToJSON(const Configuration& conf);
// The first bound the settings break, as the validator words it.
std::optional<std::string> Validate(const Configuration& conf);

// One account's failures in the current window.
struct FailureRecord {
  int64_t FailCount = 0;
  bool Locked = false;
  TimePoint LastFail{};
  schedule::EventHandle event;  // the pending reset; not serialised
  TimePoint resetAt{};          // when that reset is due
};

struct Files {
  std::filesystem::path settings;  // acclock.json
  std::filesystem::path records;   // failrecords.json
};

// Locks an account for lockWindow minutes after failTimes failed logins
// within failWindow minutes of the first. Locks (and the records that led to
// them) survive a restart in failrecords.json. One lock guards the settings
// and the record table; the files are written outside it.
class AccountLock {
 public:
  // Settings from the section's accountSecurity.accountLock, overridden key
  // by key by acclock.json; records from failrecords.json. Errors of both
  // reads are ignored.
  AccountLock(const confmap::ConfMap& section, Files files,
              schedule::ClockPtr clock = schedule::SystemClock(), logging::LoggerPtr scheduleLog = nullptr);
  ~AccountLock();
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;

  // Schedules the end of every restored lock still running; other restored
  // records are dropped. (The timer queue "acclockScheduler" runs from construction.)
  void Start();
  // Saves the records, drops them and stops the timer queue.
  void Stop();

  // Counts a failure; true when the account is locked (now or already).
  bool AddFailureRecord(int64_t userId);
  void AddSuccessRecord(int64_t userId);
  bool IsLocked(int64_t userId);
  // Drops the account's record (data: its id, a non-negative 64-bit number).
  std::expected<void, std::string> resetAccountRecord(const std::any& data);

  Configuration GetConf();
  bool Enabled() { return GetConf().Enable; }
  // Accounts whose record holds at least failTimes failures.
  std::vector<int64_t> LockedUsers();

  // Route handlers of /auth-lock.
  void GetConfiguration(api::Context& c);
  void SetConfiguration(api::Context& c);
  void GetLockedUsers(api::Context& c);

  // Diagnostic print of the records and the timer queue.
  void Dump(std::ostream& out);

 private:
  struct Snapshot {
    uint64_t version = 0;
    std::string text;
  };
  Snapshot SnapshotLocked();
  void SaveRecords(const Snapshot& snapshot);
  // The timer's reset: only when no newer reset is pending for the record.
  std::expected<void, std::string> ExpireRecord(const std::any& data);
  void ResetLocked(int64_t userId);
  schedule::EventHandle ScheduleReset(int64_t userId, TimePoint at);

  const Files files_;
  const schedule::ClockPtr clock_;
  const std::shared_ptr<schedule::SchContext> scheduler_;

  model::VersionedFile recordsFile_;

  std::mutex mutex_;  // guards conf_, records_ and version_
  Configuration conf_;
  std::map<int64_t, FailureRecord> records_;
  uint64_t version_ = 0;  // of records_, numbering the snapshots written to recordsFile_
};

}  // namespace hub::auth::authlock::acclock
