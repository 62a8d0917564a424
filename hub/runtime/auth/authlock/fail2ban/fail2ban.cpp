/*
 * Bans addresses that fail too often. A failure is added to a list of timestamps, and once the
 * entries inside the find window reach the limit they are swapped for one ban entry, which holds
 * until its age reaches the ban duration. Failures and bans live in memory, while the settings
 * come from a JSON file or, failing that, from the section. The record lists and the settings have
 * a mutex each, taken inside the methods, so callers hold none.
 */
#include "hub/runtime/auth/authlock/fail2ban/fail2ban.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "hub/runtime/auth/authlock/config/config.hpp"
#include "hub/runtime/auth/model/model.hpp"

namespace hub::auth::authlock::fail2ban {

nlohmann::ordered_json ToJSON(const Configuration& c) {
  return nlohmann::ordered_json{{"enable", c.Enable},
                                {"maxRetryCount", c.MaxRetryCount},
                                {"maxRetryCountMin", c.MaxRetryCountMin},
                                {"maxRetryCountMax", c.MaxRetryCountMax},
                                {"findDuration", c.FindDuration},
                                {"findDurationMin", c.FindDurationMin},
                                {"findDurationMax", c.FindDurationMax},
                                {"bannedDuration", c.BannedDuration},
                                {"bannedDurationMin", c.BannedDurationMin},
                                {"bannedDurationMax", c.BannedDurationMax}};
}

void FailRecord::AddRecord(std::string_view addr, int64_t time) {
  std::lock_guard lock(mutex_);
  failures_.push_back({std::string(addr), time});
}

size_t FailRecord::GetRecords(std::string_view addr, int64_t since) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(failures_.begin(), failures_.end(), [&](const Record& r) {
    return r.Addr == addr && r.Time >= since;
  }));
}

void FailRecord::DelRecords(std::string_view addr) {
  std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const Record& r) { return r.Addr == addr; });
}

// A ban on the bound itself has ended, hence > here against >= for failures. Repeated bans of an
// address stay as separate entries, and the newest decides.
bool FailRecord::IsBan(std::string_view addr, int64_t since) const {
  std::lock_guard lock(mutex_);
  return std::any_of(bans_.begin(), bans_.end(),
                     [&](const Record& r) { return r.Addr == addr && r.Time > since; });
}

void FailRecord::AddBan(std::string_view addr, int64_t time) {
  std::lock_guard lock(mutex_);
  bans_.push_back({std::string(addr), time});
}

void FailRecord::DelBan(std::string_view addr) {
  std::lock_guard lock(mutex_);
  std::erase_if(bans_, [&](const Record& r) { return r.Addr == addr; });
}

// The comparisons are the exact opposites of those in GetRecords and IsBan, so with the same
// bounds nothing that still counts is removed.
void FailRecord::Prune(int64_t failuresSince, int64_t bansUntil) {
  std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const Record& r) { return r.Time < failuresSince; });
  std::erase_if(bans_, [&](const Record& r) { return r.Time <= bansUntil; });
}

size_t FailRecord::Size() const {
  std::lock_guard lock(mutex_);
  return failures_.size() + bans_.size();
}

void Fail2Ban::InitConf(const confmap::ConfMap& section, const std::filesystem::path& file) {
  // A file that loads wins as a whole: keys it lacks keep the defaults of Configuration, not the
  // section's values.
  Configuration fromFile;
  if (config::LoadConfig(file, &fromFile)) {
    std::lock_guard lock(confMutex_);
    conf_ = fromFile;
    return;
  }
  Configuration fromSection;
  if (const nlohmann::json* value = section.Find("accountSecurity.fail2ban")) {
    (void)common::http::FromJSON(*value, fromSection);
  }
  {
    // Released before the file is written, so readers of the settings do not wait for the disk.
    std::lock_guard lock(confMutex_);
    conf_ = fromSection;
  }
  (void)config::SaveConfig(file, &fromSection);
}

Configuration Fail2Ban::Conf() const {
  std::lock_guard lock(confMutex_);
  return conf_;
}

namespace {

// Minutes of a setting in seconds; values from a hand-edited file are kept
// in a range where the arithmetic cannot overflow.
int64_t Seconds(int64_t minutes) { return std::clamp<int64_t>(minutes, 0, int64_t{1} << 32) * 60; }

}  // namespace

int64_t Fail2Ban::NowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch().count();
}

bool Fail2Ban::AddFailureRecord(std::string_view addr) {
  Configuration conf = Conf();
  if (!conf.Enable || addr == kLoopback) return false;
  int64_t now = NowSeconds();
  // Failures older than findDuration minutes no longer count (a window of
  // zero, out of its bounds, keeps every failure).
  int64_t since = conf.FindDuration > 0 ? now - Seconds(conf.FindDuration) + 1 : INT64_MIN;
  records_.Prune(since, now - Seconds(conf.BannedDuration));
  // Added before counting, so with a limit of 5 the fifth failure is the one that bans.
  records_.AddRecord(addr, now);
  if (static_cast<int64_t>(records_.GetRecords(addr, since)) < conf.MaxRetryCount) return false;
  model::PlainLog(fmt::format("IP {} was banned for {} mins", addr, conf.BannedDuration));
  records_.AddBan(addr, now);
  records_.DelRecords(addr);
  return true;
}

void Fail2Ban::AddSuccessRecord(std::string_view addr) {
  if (!Conf().Enable || addr == kLoopback) return;
  records_.DelRecords(addr);
  records_.DelBan(addr);
}

bool Fail2Ban::IsBan(std::string_view addr) {
  // Entries hold only the start of a ban. With 5 minutes, one from second 1000 holds through 1299
  // and is over at 1300. The enable switch is not looked at here.
  return records_.IsBan(addr, NowSeconds() - Seconds(Conf().BannedDuration));
}

}  // namespace hub::auth::authlock::fail2ban
