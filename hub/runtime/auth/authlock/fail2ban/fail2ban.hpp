#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/binding.hpp"
#include "hub/runtime/auth/schedule/clock.hpp"
#include "hub/runtime/confmap/confmap.hpp"

namespace hub::auth::authlock::fail2ban {

// The address-ban settings; the bounds are carried, not enforced.
struct Configuration {
  bool Enable = false;
  int64_t MaxRetryCount = 0;
  int64_t MaxRetryCountMin = 0;
  int64_t MaxRetryCountMax = 0;
  int64_t FindDuration = 0;  // minutes within which failures count
  int64_t FindDurationMin = 0;
  int64_t FindDurationMax = 0;
  int64_t BannedDuration = 0;  // minutes
  int64_t BannedDurationMin = 0;
  int64_t BannedDurationMax = 0;

  bool operator==(const Configuration&) const = default;

  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("enable", &Configuration::Enable),
                  Field("maxRetryCount", &Configuration::MaxRetryCount),
                  Field("maxRetryCountMin", &Configuration::MaxRetryCountMin),
                  Field("maxRetryCountMax", &Configuration::MaxRetryCountMax),
                  Field("findDuration", &Configuration::FindDuration),
                  Field("findDurationMin", &Configuration::FindDurationMin),
                  Field("findDurationMax", &Configuration::FindDurationMax),
                  Field("bannedDuration", &Configuration::BannedDuration),
                  Field("bannedDurationMin", &Configuration::BannedDurationMin),
                  Field("bannedDurationMax", &Configuration::BannedDurationMax));
  }
};
nlohmann::ordered_json ToJSON(const Configuration& conf);

// An address and when (whole seconds since 1970) something happened to it.
struct Record {
  std::string Addr;
  int64_t Time = 0;
};

// The failure and ban lists, one lock over both.
class FailRecord {
 public:
  void AddRecord(std::string_view addr, int64_t time);
  // The address's failures at `since` or later.
  size_t GetRecords(std::string_view addr, int64_t since) const;
  void DelRecords(std::string_view addr);
  // Whether the address has a ban made after `since`.
  bool IsBan(std::string_view addr, int64_t since) const;
  void AddBan(std::string_view addr, int64_t time);
  void DelBan(std::string_view addr);
  // Forgets failures made before `failuresSince` and bans made at `bansUntil` or before.
  void Prune(int64_t failuresSince, int64_t bansUntil);
  size_t Size() const;

 private:
  mutable std::mutex mutex_;  // guards both lists
  std::vector<Record> failures_;
  std::vector<Record> bans_;
};

// The address that is never counted, banned or cleared.
inline constexpr std::string_view kLoopback = "127.0.0.1";

// Bans a source address after repeated failed logins. Failures count only
// within findDuration minutes, and a ban lasts bannedDuration minutes; both
// live in memory only.
class Fail2Ban {
 public:
  explicit Fail2Ban(schedule::ClockPtr clock = schedule::SystemClock()) : clock_(std::move(clock)) {}

  // Settings from fail2ban.json when it reads and decodes (it then wins
  // whole); otherwise the section's accountSecurity.fail2ban, written to the file.
  void InitConf(const confmap::ConfMap& section, const std::filesystem::path& file);
  // Records a failure of the address; true when it is banned now.
  bool AddFailureRecord(std::string_view addr);
  void AddSuccessRecord(std::string_view addr);
  bool IsBan(std::string_view addr);
  Configuration Conf() const;
  const FailRecord& Records() const { return records_; }

 private:
  int64_t NowSeconds() const;

  const schedule::ClockPtr clock_;
  mutable std::mutex confMutex_;  // guards conf_
  Configuration conf_;
  FailRecord records_;
};

}  // namespace hub::auth::authlock::fail2ban
