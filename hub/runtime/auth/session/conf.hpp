#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/http/binding.hpp"
#include "hub/runtime/auth/model/model.hpp"
#include "hub/runtime/confmap/confmap.hpp"

namespace hub::auth::session {

inline constexpr std::string_view kSaveFailed = "failed to save the configuration";

// The session settings; minutes and counts, bounds included.
struct SessionConf {
  int64_t TimeoutMin = 0;      // 60 to 28800
  int64_t MaxCount = 0;        // 32 to 1024
  int64_t MaxCountByUser = 0;  // 1 to 32
  int64_t IdleTimeoutMin = 0;  // 1 to 1440

  bool operator==(const SessionConf&) const = default;

  static auto Binding() {
    using namespace common::http::binding;
    return Record(Field("timeoutMin", &SessionConf::TimeoutMin), Field("maxCount", &SessionConf::MaxCount),
                  Field("maxCountByUser", &SessionConf::MaxCountByUser),
                  Field("idleTimeoutMin", &SessionConf::IdleTimeoutMin));
  }
};

// The first bound a setting breaks, as the validator words it.
std::optional<std::string> Validate(const SessionConf& conf);
std::string Encode(const SessionConf& conf);

// The "sessionManager" object of the access-control section.
SessionConf SectionConf(const confmap::ConfMap& section);

// The settings in force: the section's values, overridden by a valid
// settings file except for maxCount, which only the section sets. Read and
// replaced as a whole under one lock.
class Settings {
 public:
  Settings(SessionConf defaults, std::filesystem::path file);

  // The settings in force; the first call loads them. `firstLoad` tells
  // whether this call did.
  SessionConf Get(bool* firstLoad = nullptr);
  // Validates (nothing changes on failure), takes maxCount from the section,
  // puts the record in force and writes the file; a failed write leaves the
  // new settings in force and answers "failed to save the configuration".
  std::expected<void, std::string> Set(SessionConf conf);
  std::expected<void, std::string> ResetDefault() { return Set(defaults_); }
  const std::filesystem::path& File() const { return file_.Path(); }

 private:
  SessionConf Load();

  const SessionConf defaults_;
  model::VersionedFile file_;
  std::mutex mutex_;  // guards current_ and version_
  std::optional<SessionConf> current_;
  uint64_t version_ = 0;
};

}  // namespace hub::auth::session
