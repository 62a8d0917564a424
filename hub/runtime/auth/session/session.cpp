/*
 * Keeps the login sessions of the process in three tables that change together: by id, by token
 * and by account. Creating a session checks the limits, signs a token and enters the session in
 * the tables; verifying a token checks its signature first and then requires a live session for
 * it. Each session has an idle check on the scheduler, which is rescheduled on every successful
 * verification. Sessions end through RevokeSessionNoLock, whether by request, idling, expiry,
 * purge or replacement. Settings are fetched before writeLocker_ is taken, since GetConfiguration
 * may lock it itself.
 */
#include "hub/runtime/auth/session/session.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "hub/runtime/auth/session/token.hpp"

namespace hub::auth::session {

namespace {

using namespace std::chrono_literals;

constexpr size_t kSecretSize = 16;
constexpr std::string_view kInvalidPointer = "invalid SessionManager pointer";
constexpr std::string_view kStopEvent = "stop event";

std::string Unexpected(std::string_view text) { return std::string(text); }

// Absent or null fields keep their defaults, while a field of the wrong type makes the whole token
// kNotAToken. The exception is "exp", which is ignored when it isn't a number.
std::expected<SessionClaims, std::string> DecodeClaims(const nlohmann::json& j) {
  SessionClaims c;
  auto integer = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!integer("UserID", c.UserID) || !integer("SessionID", c.SessionID))
    return std::unexpected(Unexpected(kNotAToken));
  if (auto it = j.find("Name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(Unexpected(kNotAToken));
    c.Name = it->get<std::string>();
  }
  if (auto it = j.find("Permissions"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(Unexpected(kNotAToken));
    for (const auto& p : *it) {
      auto perm = model::PermissionFromJSON(p);
      if (!perm) return std::unexpected(Unexpected(kNotAToken));
      c.Permissions.push_back(std::move(*perm));
    }
  }
  // Read as a double so that a fractional number is accepted too; 12.9 becomes 12.
  if (auto it = j.find("exp"); it != j.end() && it->is_number())
    c.ExpiresAt = static_cast<int64_t>(it->get<double>());
  return c;
}

// The ordered JSON type keeps the keys in the order written here, so equal claims give the same
// payload text.
nlohmann::ordered_json EncodeClaims(const SessionClaims& c) {
  nlohmann::ordered_json perms = nlohmann::ordered_json::array();
  for (const auto& p : c.Permissions) perms.push_back(p);
  nlohmann::ordered_json j{
      {"UserID", c.UserID}, {"Name", c.Name}, {"SessionID", c.SessionID}, {"Permissions", std::move(perms)}};
  if (c.ExpiresAt) j["exp"] = *c.ExpiresAt;
  return j;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Session& s) {
  j = nlohmann::ordered_json{{"id", s.ID},
                             {"userId", s.UserID},
                             {"userName", s.UserName},
                             {"createdAt", model::FormatTime(s.CreatedAt)},
                             {"lastAccessAt", model::FormatTime(s.LastAccessAt)},
                             {"sourceIp", s.SourceIP}};
}

SessionManager::SessionManager(std::shared_ptr<Settings> settings, schedule::ClockPtr clock,
                               logging::LoggerPtr scheduleLog)
    : settings_(std::move(settings)), clock_(std::move(clock)), jwtSecret_(kSecretSize) {
  // RAND_bytes returns 1 on success. The vector is still all zeros at this point, so on failure
  // construction stops instead of signing with a predictable key.
  if (RAND_bytes(jwtSecret_.data(), static_cast<int>(jwtSecret_.size())) != 1) {
    throw std::runtime_error("no secure random bytes for the session signing key");
  }
  // Holds until the settings are first loaded; GetConfiguration then moves it to timeoutMin from
  // that moment.
  nextCleanerAt_ = clock_->Now() + 24h;
  scheduler_ = schedule::SchContext::Start("sessionScheduler", clock_, std::move(scheduleLog));
}

// The idle checks capture this, so the queue is stopped while the tables and the mutex still
// exist.
SessionManager::~SessionManager() { scheduler_->Stop(); }

// Must not be called with writeLocker_ held: the first load locks it here, and std::mutex isn't
// recursive.
SessionConf SessionManager::GetConfiguration() {
  bool first = false;
  SessionConf conf = settings_->Get(&first);
  if (first && conf.TimeoutMin > 0) {
    std::lock_guard lock(writeLocker_);
    nextCleanerAt_ = clock_->Now() + std::chrono::minutes(conf.TimeoutMin);
  }
  return conf;
}

std::expected<std::string, std::string> SessionManager::CreateSession(
    int64_t userId, std::string name, std::vector<model::Permission> permissions, std::string sourceIp,
    std::optional<TimePoint> expiry, SessionProfile profile, std::optional<uint64_t> readSince) {
  SessionConf conf = GetConfiguration();
  std::lock_guard lock(writeLocker_);
  // Marks are counts, not times. With a mark of 0 taken before the account was read, a
  // RevokeSessionByUser in between stores 1, and 1 > 0 refuses the creation. A mark of 1 taken
  // afterwards passes, since 1 > 1 is false.
  if (auto it = userRevokedAt_.find(userId); readSince && it != userRevokedAt_.end() && it->second > *readSince)
    return std::unexpected(Unexpected(kAccountChanged));
  return CreateLocked(conf, std::nullopt, userId, std::move(name), std::move(permissions), std::move(sourceIp),
                      expiry, std::move(profile));
}

std::expected<std::string, std::string> SessionManager::ReplaceSession(
    std::string_view oldToken, int64_t userId, std::string name, std::vector<model::Permission> permissions,
    std::string sourceIp, std::optional<TimePoint> expiry, SessionProfile profile) {
  SessionConf conf = GetConfiguration();
  std::lock_guard lock(writeLocker_);
  // The lookup and the creation share one lock hold, so the old session can't be ended or replaced
  // by another thread in between.
  auto it = token2Session_.find(oldToken);
  if (it == token2Session_.end() || id2Session_.at(it->second).UserID != userId) {
    return std::unexpected(Unexpected(kCannotHandle));
  }
  return CreateLocked(conf, it->second, userId, std::move(name), std::move(permissions), std::move(sourceIp),
                      expiry, std::move(profile));
}

std::expected<std::string, std::string> SessionManager::CreateLocked(
    const SessionConf& conf, std::optional<int64_t> replaced, int64_t userId, std::string name,
    std::vector<model::Permission> permissions, std::string sourceIp, std::optional<TimePoint> expiry,
    SessionProfile profile) {
  TimePoint now = clock_->Now();
  // Counts the sessions as if the replaced one were already gone. The contains test matters after
  // a purge, which may have removed that session; subtracting it again would allow one session too
  // many.
  auto live = [&] {
    auto n = static_cast<int64_t>(id2Session_.size());
    return replaced && id2Session_.contains(*replaced) ? n - 1 : n;
  };
  auto wouldExceed = [&] { return conf.MaxCount > 0 && live() + 1 > conf.MaxCount; };
  // Purges when the daily purge is due, or early when the table is full, so that old sessions give
  // up their seats before a login is refused. wouldExceed is evaluated again further down, on the
  // purged table.
  if (now > nextCleanerAt_ || wouldExceed()) {
    PurgeLocked(conf, now);
    nextCleanerAt_ = now + 24h;
  }
  // With a limit of 5 and 5 sessions held, a plain login makes 6 and is refused; a replacement
  // counts 4 + 1 = 5 and passes. A limit of 0 or less means no limit. The lookup follows the
  // purge, which may have erased the account's entry.
  if (auto it = user2Session_.find(userId); it != user2Session_.end() && conf.MaxCountByUser > 0) {
    auto held = static_cast<int64_t>(it->second.size());
    if (replaced && it->second.contains(*replaced)) --held;
    if (held + 1 > conf.MaxCountByUser) return std::unexpected(Unexpected(kNoEmptySeat));
  }
  if (wouldExceed()) return std::unexpected(Unexpected(kNoEmptySeat));

  TimePoint expiresAt = now + std::chrono::minutes(conf.TimeoutMin);
  // The account's expiry can only shorten the session, never extend it past the time-out.
  if (expiry && *expiry < expiresAt) expiresAt = *expiry;
  int64_t id = idCount_;
  // Counts on from the last id handed out, wraps from INT64_MAX to 1 and skips ids still in use.
  // idCount_ is stored only after signing succeeds, so a failed or refused creation uses up no
  // number.
  do {
    id = id < INT64_MAX ? id + 1 : 1;
  } while (id2Session_.contains(id));

  // The name is copied because the session record takes it later; the permissions are moved, as
  // they live on only in the token. The expiry is rounded down to whole seconds.
  SessionClaims claims{userId, name, id, std::move(permissions),
                       std::chrono::floor<std::chrono::seconds>(expiresAt).time_since_epoch().count()};
  auto token = SignHS256(EncodeClaims(claims), jwtSecret_);
  if (!token) return std::unexpected(token.error());

  idCount_ = id;
  Session s;
  s.ID = id;
  s.Token = *token;
  s.UserID = userId;
  s.UserName = std::move(name);
  s.CreatedAt = now;
  s.LastAccessAt = now;
  s.SourceIP = std::move(sourceIp);
  // The check can't miss the session although it is entered in the tables a few lines later:
  // IdleCheck needs writeLocker_, which is held until the creation is done.
  s.Event = ScheduleIdleCheck(id, conf);
  s.Profile = std::move(profile);
  token2Session_[s.Token] = id;
  user2Session_[userId].insert(id);
  id2Session_.emplace(id, std::move(s));
  // Last, so that each failure above leaves the old session untouched. If the purge already
  // removed it, this does nothing.
  if (replaced) RevokeSessionNoLock(*replaced);
  return *token;
}

// A valid signature isn't enough: the token must also be in the table, which is how a revoked
// token is refused before its expiry.
std::expected<SessionClaims, std::string> SessionManager::Session2Claims(std::string_view token) {
  auto verified = VerifyHS256(token, jwtSecret_, clock_->Now());
  if (!verified) {
    switch (verified.error()) {
      case TokenError::Malformed:
        return std::unexpected(Unexpected(kNotAToken));
      case TokenError::Expired: {
        std::lock_guard lock(writeLocker_);
        // Ends the session at once instead of leaving it to a later purge. The id is passed by
        // value, so erasing this map entry inside the call doesn't affect it.
        if (auto it = token2Session_.find(token); it != token2Session_.end()) RevokeSessionNoLock(it->second);
        return std::unexpected(Unexpected(kTokenExpired));
      }
      case TokenError::NotValidYet:
        return std::unexpected(Unexpected(kTokenNotActive));
      case TokenError::Invalid:
        return std::unexpected(Unexpected(kCannotHandle));
    }
  }
  auto claims = DecodeClaims(*verified);
  if (!claims) return std::unexpected(claims.error());
  SessionConf conf = GetConfiguration();
  std::lock_guard lock(writeLocker_);
  auto it = token2Session_.find(token);
  if (it == token2Session_.end()) return std::unexpected(Unexpected(kCannotHandle));
  Session& s = id2Session_.at(it->second);
  if (s.UserID != claims->UserID) return std::unexpected(Unexpected(kCannotHandle));
  s.LastAccessAt = clock_->Now();
  // The old check is dropped for a new one, so the idle time restarts at this use and a session
  // has one pending check.
  scheduler_->RemoveEvent(s.Event);
  s.Event = ScheduleIdleCheck(s.ID, conf);
  return claims;
}

// The extra second lets the first check catch a session that was never used again. With 5 minutes
// it runs at 301 s, when the last access is older than the limit; at exactly 300 s the strict
// comparison in IdleCheck would still let the session pass.
schedule::EventHandle SessionManager::ScheduleIdleCheck(int64_t id, const SessionConf& conf) {
  std::chrono::milliseconds period = std::chrono::minutes(conf.IdleTimeoutMin);
  return scheduler_->AddEventPeriodily(
      period + 1s, period, [this](const std::any& data) { return IdleCheck(data); }, id);
}

std::expected<void, std::string> SessionManager::IdleCheck(const std::any& data) {
  const auto* id = std::any_cast<int64_t>(&data);
  if (id == nullptr) return std::unexpected(Unexpected(kInvalidPointer));
  // Read afresh on each run, so a changed idle limit also applies to checks that were scheduled
  // under the old one.
  SessionConf conf = GetConfiguration();
  std::lock_guard lock(writeLocker_);
  auto it = id2Session_.find(*id);
  if (it == id2Session_.end()) return std::unexpected(Unexpected(kInvalidPointer));
  if (it->second.LastAccessAt < clock_->Now() - std::chrono::minutes(conf.IdleTimeoutMin)) {
    RevokeSessionNoLock(*id);
    return std::unexpected(Unexpected(kStopEvent));
  }
  return {};
}

// Goes by creation time, not last use, and strictly: with a 60 minute time-out a session exactly
// 60 minutes old stays. The ids are collected first because RevokeSessionNoLock erases from the
// map being walked.
void SessionManager::PurgeLocked(const SessionConf& conf, TimePoint now) {
  TimePoint oldest = now - std::chrono::minutes(conf.TimeoutMin);
  std::vector<int64_t> old;
  for (const auto& [id, s] : id2Session_) {
    if (s.CreatedAt < oldest) old.push_back(id);
  }
  for (int64_t id : old) RevokeSessionNoLock(id);
}

// Takes the session out of all three tables and drops its idle check; an unknown id is ignored.
// The caller holds writeLocker_. The id2Session_ entry goes last, because s refers into it and is
// needed for the other erasures. An account's set is removed once empty.
void SessionManager::RevokeSessionNoLock(int64_t id) {
  auto it = id2Session_.find(id);
  if (it == id2Session_.end()) return;
  Session& s = it->second;
  if (auto u = user2Session_.find(s.UserID); u != user2Session_.end()) {
    u->second.erase(id);
    if (u->second.empty()) user2Session_.erase(u);
  }
  scheduler_->RemoveEvent(s.Event);
  token2Session_.erase(s.Token);
  id2Session_.erase(it);
}

void SessionManager::RevokeToken(std::string_view token) {
  std::lock_guard lock(writeLocker_);
  if (auto it = token2Session_.find(token); it != token2Session_.end()) RevokeSessionNoLock(it->second);
}

void SessionManager::RevokeSession(int64_t id) {
  std::lock_guard lock(writeLocker_);
  RevokeSessionNoLock(id);
}

void SessionManager::RevokeSessionByUser(int64_t userId) {
  std::lock_guard lock(writeLocker_);
  // Recorded even when the account has no sessions, so that a login already under way from an
  // earlier read is still refused.
  userRevokedAt_[userId] = ++revocations_;
  auto it = user2Session_.find(userId);
  if (it == user2Session_.end()) return;
  // Copied because each revocation erases from this set and the last one removes the set itself.
  std::vector<int64_t> ids(it->second.begin(), it->second.end());
  for (int64_t id : ids) RevokeSessionNoLock(id);
}

uint64_t SessionManager::RevocationMark() {
  std::lock_guard lock(writeLocker_);
  return revocations_;
}

std::optional<Session> SessionManager::GetSession(int64_t id) {
  std::lock_guard lock(writeLocker_);
  auto it = id2Session_.find(id);
  if (it == id2Session_.end()) return std::nullopt;
  return it->second;
}

// Returns copies, so callers can use them after the lock is released. The at() lookup relies on
// both tables naming the same ids.
std::vector<Session> SessionManager::GetSessionByUser(int64_t userId) {
  std::lock_guard lock(writeLocker_);
  std::vector<Session> out;
  if (userId == -1) {
    for (const auto& [id, s] : id2Session_) out.push_back(s);
    return out;
  }
  auto it = user2Session_.find(userId);
  if (it == user2Session_.end()) return out;
  for (int64_t id : it->second) out.push_back(id2Session_.at(id));
  return out;
}

SessionManager& GetDefSM() {
  // Lives to the end of the process with its timer queue; never destroyed, so
  // that no static destructor races its tasks at exit.
  static SessionManager* manager = new SessionManager(std::make_shared<Settings>(
      SectionConf(model::DefaultConf()), model::AuthDirs().ConfDir.Path() / "sessions.json"));
  return *manager;
}

SessionConf GetConfiguration() { return GetDefSM().GetConfiguration(); }

std::expected<void, std::string> SetConfiguration(SessionConf conf) {
  return GetDefSM().SetConfiguration(conf);
}

std::expected<void, std::string> ResetDefault() { return GetDefSM().ResetDefault(); }

// A failure is not passed on: settings that break a bound stay in force and aren't written, and a
// failed write is logged by Settings::Set.
void InitConf() { (void)SetConfiguration(GetConfiguration()); }

}  // namespace hub::auth::session
