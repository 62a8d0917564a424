/*
 * Checks, encodes, loads and replaces the session settings. Get loads them lazily: the first call
 * reads the settings file through Load, which falls back to the section's values as a whole
 * whenever the file can't be read, decoded or validated. Set validates a record, puts it in force
 * in memory and then writes it out. File access stays outside the mutex, which covers just the
 * cached record and its version.
 */
#include "hub/runtime/auth/session/conf.hpp"

#include <nlohmann/json.hpp>

#include "hub/runtime/auth/model/model.hpp"

namespace hub::auth::session {

std::optional<std::string> Validate(const SessionConf& c) {
  if (auto e = model::CheckRange("timeoutMin", c.TimeoutMin, 60, 28800)) return e;
  if (auto e = model::CheckRange("maxCount", c.MaxCount, 32, 1024)) return e;
  if (auto e = model::CheckRange("maxCountByUser", c.MaxCountByUser, 1, 32)) return e;
  if (auto e = model::CheckRange("idleTimeoutMin", c.IdleTimeoutMin, 1, 1440)) return e;
  return std::nullopt;
}

std::string Encode(const SessionConf& c) {
  nlohmann::ordered_json j{{"timeoutMin", c.TimeoutMin},
                           {"maxCount", c.MaxCount},
                           {"maxCountByUser", c.MaxCountByUser},
                           {"idleTimeoutMin", c.IdleTimeoutMin}};
  return j.dump();
}

SessionConf SectionConf(const confmap::ConfMap& section) {
  // Without a "sessionManager" entry the all-zero record is returned, and nothing is validated
  // here.
  SessionConf conf;
  if (const nlohmann::json* value = section.Find("sessionManager"))
    (void)common::http::FromJSON(*value, conf);
  return conf;
}

Settings::Settings(SessionConf defaults, std::filesystem::path file)
    : defaults_(defaults), file_(std::move(file)) {}

SessionConf Settings::Load() {
  auto text = model::ReadFile(file_.Path());
  if (!text) return defaults_;
  // Decoding starts from zeros, not from the defaults, so a key that stays unset fails its lower
  // bound in Validate.
  SessionConf fromFile;
  auto parsed = common::http::DecodeJSON(*text, fromFile);
  if (!parsed) return defaults_;
  // This comes before Validate so that a maxCount of 10 in the file can't make the other values be
  // rejected.
  fromFile.MaxCount = defaults_.MaxCount;
  if (Validate(fromFile)) return defaults_;
  return fromFile;
}

SessionConf Settings::Get(bool* firstLoad) {
  if (firstLoad) *firstLoad = false;
  {
    std::lock_guard lock(mutex_);
    if (current_) return *current_;
  }
  SessionConf loaded = Load();  // reads the file: not under the lock
  std::lock_guard lock(mutex_);
  // Another thread may have loaded or called Set while the file was being read. Its record wins,
  // and this call then reports no first load.
  if (!current_) {
    current_ = loaded;
    if (firstLoad) *firstLoad = true;
  }
  return *current_;
}

std::expected<void, std::string> Settings::Set(SessionConf conf) {
  // The caller's maxCount is checked too, although the next line replaces it: 31 is refused, 64 is
  // accepted and dropped.
  if (auto invalid = Validate(conf)) return std::unexpected(*invalid);
  conf.MaxCount = defaults_.MaxCount;
  uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    current_ = conf;
    // Numbered under the same lock as the assignment, so a higher version belongs to a later
    // record even when the writes overlap.
    version = ++version_;
  }
  if (auto written = file_.Write(version, Encode(conf)); !written) {
    model::PlainLog("Failed to save config: " + written.error());
    return std::unexpected(std::string(kSaveFailed));
  }
  return {};
}

}  // namespace hub::auth::session
