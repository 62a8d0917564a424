/*
 * Counts failed logins per user and locks an account once the failures within one window reach the
 * configured number. Each record carries a scheduled reset, which ends either the counting window
 * or the lock by erasing the record. The constructor loads settings and saved records, Start
 * schedules the locks that still hold, and Stop saves the records and ends the scheduler. One
 * mutex guards the records, the settings and the version; a snapshot is taken under it and written
 * to disk after it is released.
 */
#include "hub/runtime/auth/authlock/acclock/acclock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>

#include "common/json/encode.hpp"
#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/auth/authlock/config/config.hpp"

namespace hub::auth::authlock::acclock {

namespace {

constexpr std::string_view kInvalidUserId = "invalid user id";

// Minutes of a setting; values from a hand-edited file are kept in a range
// where time arithmetic cannot overflow.
std::chrono::minutes Minutes(int64_t v) {
  return std::chrono::minutes(std::clamp<int64_t>(v, 0, int64_t{1} << 32));
}

void Answer(api::Context& c, const nlohmann::ordered_json& data) {
  c.Raw().Data(200, "application/json; charset=utf-8",
               common::json::Encode(nlohmann::ordered_json{{"data", data}}));
}

}  // namespace

nlohmann::ordered_json ToJSON(const Configuration& c) {
  return nlohmann::ordered_json{{"enable", c.Enable},
                                {"failWindow", c.FailWindow},
                                {"failTimes", c.FailTimes},
                                {"lockWindow", c.LockWindow}};
}

std::optional<std::string> Validate(const Configuration& c) {
  if (auto e = model::CheckRange("failWindow", c.FailWindow, 1, 60)) return e;
  if (auto e = model::CheckRange("failTimes", c.FailTimes, 3, 32)) return e;
  if (auto e = model::CheckRange("lockWindow", c.LockWindow, 5, 1440)) return e;
  return std::nullopt;
}

AccountLock::AccountLock(const confmap::ConfMap& section, Files files, schedule::ClockPtr clock,
                         logging::LoggerPtr scheduleLog)
    : files_(std::move(files)),
      clock_(std::move(clock)),
      scheduler_(schedule::SchContext::Start("acclockScheduler", clock_, std::move(scheduleLog))),
      recordsFile_(files_.records) {
  // The section's values go in first so that the settings file, loaded next, can override them.
  if (const nlohmann::json* value = section.Find("accountSecurity.accountLock")) {
    (void)common::http::FromJSON(*value, conf_);
  }
  (void)config::LoadConfig(files_.settings, &conf_);

  auto text = model::ReadFile(files_.records);
  if (!text) return;
  // With exceptions turned off, broken text gives a discarded value, which is not an object, so
  // the constructor ends with no records.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The whole key must be a number: "12x" parses as 12 but stops before the x, so that entry is
    // skipped.
    if (ec != std::errc() || end != key.data() + key.size() || !value.is_object()) continue;
    FailureRecord r;
    if (auto v = value.find("failCount"); v != value.end() && v->is_number_integer())
      r.FailCount = v->get<int64_t>();
    if (auto v = value.find("locked"); v != value.end() && v->is_boolean()) r.Locked = v->get<bool>();
    if (auto v = value.find("lastFail"); v != value.end() && v->is_string()) {
      auto t = model::ParseTime(v->get<std::string>());
      // A time that cannot be parsed drops the whole record, since the end of a lock is worked out
      // from it.
      if (!t) continue;
      r.LastFail = *t;
    }
    // No reset is scheduled yet; that is left to Start.
    records_[id] = r;
  }
}

AccountLock::~AccountLock() { scheduler_->Stop(); }

void AccountLock::Start() {
  std::lock_guard lock(mutex_);
  TimePoint now = clock_->Now();
  for (auto it = records_.begin(); it != records_.end();) {
    // The end is not stored in the file but worked out from the last failure and the present lock
    // window. With a failure at 12:00 and a window of 10 minutes, a start at 12:04 schedules the
    // reset for 12:10, and a start at 12:10 or later drops the record. Records that were only
    // counting are dropped too.
    TimePoint end = it->second.LastFail + Minutes(conf_.LockWindow);
    if (it->second.Locked && now < end) {
      it->second.resetAt = end;
      it->second.event = ScheduleReset(it->first, end);
      ++it;
    } else {
      it = records_.erase(it);
    }
  }
  ++version_;
}

void AccountLock::Stop() {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    // Taken before the records are cleared, so the file keeps the locks for the next start.
    snapshot = SnapshotLocked();
    for (auto& [id, r] : records_) scheduler_->RemoveEvent(r.event);
    records_.clear();
    ++version_;
  }
  SaveRecords(snapshot);
  // Called without the mutex, because a reset that is running at this moment needs it to finish.
  scheduler_->Stop();
}

schedule::EventHandle AccountLock::ScheduleReset(int64_t userId, TimePoint at) {
  // The id travels as std::any holding an int64_t, the exact type that ExpireRecord casts back to.
  return scheduler_->AddEvent(
      at, [this](const std::any& data) { return ExpireRecord(data); }, userId);
}

// Returns whether the account is locked after this failure. With failTimes 3, failWindow 15 and
// lockWindow 10, failures at minutes 0, 5 and 14 lock it until minute 24. Had the third come after
// the reset at minute 15, it would have opened a new window with a count of 1.
bool AccountLock::AddFailureRecord(int64_t userId) {
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    if (!conf_.Enable) return false;
    FailureRecord& r = records_[userId];
    // Failures during a lock are not counted and do not extend it.
    if (r.Locked) return true;
    TimePoint now = clock_->Now();
    if (r.FailCount == 0) {
      // The window is anchored at its first failure; later ones do not move it.
      scheduler_->RemoveEvent(r.event);
      r.resetAt = now + Minutes(conf_.FailWindow);
      r.event = ScheduleReset(userId, r.resetAt);
    }
    ++r.FailCount;
    r.LastFail = now;
    ++version_;
    if (r.FailCount < conf_.FailTimes) return false;
    // The pending event would end the counting window; it gives way to one that ends the lock.
    scheduler_->RemoveEvent(r.event);
    r.Locked = true;
    r.resetAt = now + Minutes(conf_.LockWindow);
    r.event = ScheduleReset(userId, r.resetAt);
    // Only a failure that locks the account is written at once. A plain count reaches the file
    // with the next snapshot, and Start would discard it anyway.
    snapshot = SnapshotLocked();
  }
  SaveRecords(snapshot);
  return true;
}

void AccountLock::AddSuccessRecord(int64_t userId) {
  if (!Enabled()) return;
  (void)resetAccountRecord(userId);
}

bool AccountLock::IsLocked(int64_t userId) {
  std::lock_guard lock(mutex_);
  if (!conf_.Enable) return false;
  auto it = records_.find(userId);
  // A lock past its end no longer holds, even before its reset has run.
  return it != records_.end() && it->second.Locked && clock_->Now() < it->second.resetAt;
}

// The caller holds mutex_. The event is removed first because its handle is lost with the record,
// and the version grows even when the user had no record.
void AccountLock::ResetLocked(int64_t userId) {
  auto it = records_.find(userId);
  if (it != records_.end()) {
    scheduler_->RemoveEvent(it->second.event);
    records_.erase(it);
  }
  ++version_;
}

std::expected<void, std::string> AccountLock::resetAccountRecord(const std::any& data) {
  // The pointer form of any_cast gives null for any type other than int64_t instead of throwing,
  // so wrong data ends in an error value.
  const auto* id = std::any_cast<int64_t>(&data);
  if (id == nullptr || *id < 0) return std::unexpected(std::string(kInvalidUserId));
  Snapshot snapshot;
  {
    std::lock_guard lock(mutex_);
    ResetLocked(*id);
    snapshot = SnapshotLocked();
  }
  SaveRecords(snapshot);
  return {};
}

std::expected<void, std::string> AccountLock::ExpireRecord(const std::any& data) {
  const auto* id = std::any_cast<int64_t>(&data);
  if (id == nullptr || *id < 0) return std::unexpected(std::string(kInvalidUserId));
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(*id);
    // A reset that started while a newer one was scheduled for the record
    // (a failure locked it in the meantime) leaves the record to the newer one.
    if (it != records_.end() && clock_->Now() < it->second.resetAt) return {};
  }
  // The lock above has been released by now, as resetAccountRecord takes the same mutex itself.
  return resetAccountRecord(data);
}

// The caller holds mutex_, so the text and the version belong to the same state. Ids become
// strings because JSON keys must be; the constructor parses them back.
AccountLock::Snapshot AccountLock::SnapshotLocked() {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [id, r] : records_) {
    doc[std::to_string(id)] = nlohmann::ordered_json{
        {"failCount", r.FailCount}, {"locked", r.Locked}, {"lastFail", model::FormatTime(r.LastFail)}};
  }
  return Snapshot{version_, doc.dump()};
}

void AccountLock::SaveRecords(const Snapshot& snapshot) {
  (void)recordsFile_.Write(snapshot.version, snapshot.text);
}

Configuration AccountLock::GetConf() {
  std::lock_guard lock(mutex_);
  return conf_;
}

std::vector<int64_t> AccountLock::LockedUsers() {
  std::lock_guard lock(mutex_);
  std::vector<int64_t> out;
  for (const auto& [id, r] : records_) {
    if (r.FailCount >= conf_.FailTimes) out.push_back(id);
  }
  return out;
}

void AccountLock::GetConfiguration(api::Context& c) { Answer(c, ToJSON(GetConf())); }

void AccountLock::SetConfiguration(api::Context& c) {
  // Binding starts from a fresh Configuration, not from the settings in force, so keys left out of
  // the request do not keep their current values.
  Configuration next;
  if (auto bound = c.ShouldBindJSON(next); !bound)
    server::HTTPErrorBadRequest("invalid input, err: {}", bound.error());
  if (auto invalid = Validate(next)) server::HTTPErrorBadRequest("invalid input, err: {}", *invalid);
  std::optional<Snapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    // Switching the feature off forgets every count and lock, and the emptied records are saved so
    // that a restart does not bring them back.
    if (conf_.Enable && !next.Enable) {
      for (auto& [id, r] : records_) scheduler_->RemoveEvent(r.event);
      records_.clear();
      ++version_;
      snapshot = SnapshotLocked();
    }
    // Locks already running keep the end they were given; a new lockWindow applies to locks set
    // from here on, and to saved ones when Start works out their end again.
    conf_ = next;
  }
  if (snapshot) SaveRecords(*snapshot);
  (void)config::SaveConfig(files_.settings, &next);
  Answer(c, ToJSON(next));
}

void AccountLock::GetLockedUsers(api::Context& c) {
  auto users = LockedUsers();
  // With no locked users the data is null, not an empty list.
  Answer(c, users.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(users));
}

void AccountLock::Dump(std::ostream& out) {
  {
    std::lock_guard lock(mutex_);
    out << "=== Dump Failure Records\n";
    for (const auto& [id, r] : records_) {
      out << fmt::format("userId: {}, failCount: {}, locked: {}, lastFail: {}\n", id, r.FailCount, r.Locked,
                         model::FormatTime(r.LastFail));
    }
  }
  // The scheduler prints its events after the mutex is released, so records may change between the
  // two parts of the dump.
  scheduler_->DumpEvent(out);
}

}  // namespace hub::auth::authlock::acclock
