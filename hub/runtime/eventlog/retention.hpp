#pragma once

// The retention settings of the event log: deletion of events older than a
// number of days, and the size limit of its database file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "hub/runtime/logging/logger.hpp"

namespace hub::eventlog {

struct Configuration {
  int64_t DesiredDiskCacheSizeMB = 100;  // units of 1,000,000 bytes; 10 to MaxSizeMB
  int64_t MaxSizeMB = 0;                 // derived from the disk, never from input
  bool EnableTimeToLive = false;
  int64_t TimeToLiveDay = 7;                    // 1 to 30
  std::string ReachThresholdPolicy = "rotate";  // "rotate" or "stop"; stored only
  int64_t AlertThreshold = 80;                  // 50 to 95 (percent)
  bool alerted = false;                         // not serialised

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The six serialised fields as JSON.
std::string EncodeConfiguration(const Configuration& c);
// Decodes over `c`: keys present replace its values (matched regardless of
// case), others keep theirs.
std::expected<void, std::string> DecodeConfiguration(std::string_view text, Configuration& c);
// The field rules, in the validator's words.
std::expected<void, std::string> ValidateConfiguration(const Configuration& c);

// Free plus used bytes of the file system that holds `dir`.
std::expected<uint64_t, std::string> DiskBytes(const std::filesystem::path& dir);

// The current settings and their file. Readers see the old or the new record
// as a whole.
class Settings {
 public:
  using DiskFunc = std::function<std::expected<uint64_t, std::string>(const std::filesystem::path&)>;
  // `file`: eventlog.json in the install root's conf directory; `logDir`:
  // the directory whose file system bounds the size limit.
  Settings(std::filesystem::path file, std::filesystem::path logDir, logging::LoggerPtr logger,
           DiskFunc disk = DiskBytes);

  // Loads the file (the built-in defaults when it cannot be read, decoded or
  // validated), recomputes MaxSizeMB and applies the result.
  void Init();
  Configuration Get() const;
  // Validates, checks the size limit against MaxSizeMB, makes the record
  // current and saves it. When the save fails, the previous record stays in
  // force (the error says so).
  std::expected<void, std::string> Set(Configuration c);

  static constexpr std::string_view kSaveFailed =
      "failed to write into file; the previous settings stay in force";

 private:
  std::expected<void, std::string> Save(const Configuration& c);

  const std::filesystem::path file_;
  const std::filesystem::path logDir_;
  const logging::LoggerPtr logger_;
  const DiskFunc disk_;
  mutable std::mutex mutex_;  // guards current_
  Configuration current_;
};

}  // namespace hub::eventlog
