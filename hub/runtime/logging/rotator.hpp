#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "hub/runtime/confmap/bind.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::logging {

// The rotation settings of runtime.logging.rotate.
struct RotatorConf {
  int MaxSize = 0;     // MiB; 0 means 100
  int MaxBackups = 0;  // 0 keeps all
  static auto Binding() {
    // Qualified: this namespace has a Field of its own, for log lines.
    namespace b = confmap::binding;
    return b::Record(b::Field("maxsize", &RotatorConf::MaxSize),
                     b::Field("maxbackups", &RotatorConf::MaxBackups));
  }
};

// Bounds the size of a log file that many loggers append to. A check copies an
// oversized file to a time-stamped backup beside it and truncates it in place
// (writers keep their handles and go on appending), then removes backups
// beyond the number to keep, oldest first by the time in their names.
class Rotator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Rotator(
      std::string filename, int maxSizeMiB, int maxBackups, LoggerPtr logger,
      Clock now = [] { return std::chrono::system_clock::now(); });
  ~Rotator();
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;

  // The size check for a write of n bytes; it writes nothing and reports 0.
  std::expected<size_t, std::string> Write(size_t n);

  // Told that n bytes were appended to the file: runs the size check once
  // they carry the file over the limit, so that a flood of lines is rotated
  // as it is written rather than at the next periodic check. Never waits for
  // a check in progress (the log writer calls it; a check logs through it).
  void Appended(size_t n);

  int64_t Limit() const;
  // Backup file name for a rotation at time t, e.g. application-2024_05_06_T13:07:55.log.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  std::expected<size_t, std::string> CheckLocked(size_t n);
  std::expected<void, std::string> OpenExistingOrNew(size_t n);
  std::expected<void, std::string> OpenNew();
  std::expected<void, std::string> Rotate();
  std::expected<void, std::string> Mill();

  const std::filesystem::path filename_;
  const int maxSize_;
  const int maxBackups_;
  const LoggerPtr logger_;
  const Clock now_;

  std::mutex mutex_;  // guards fd_, size_, sizeKnown_ and retryAt_; serialises checks
  int fd_ = -1;       // own handle, opened for appending, never written through
  int64_t size_ = 0;
  bool sizeKnown_ = false;
  std::optional<int64_t> retryAt_;       // the size for the next check after a failed one
  std::atomic<int64_t> unaccounted_{0};  // appended while a check held the lock
};

// Checks the hub's log file every `interval` until stop is requested, and as
// lines are written whenever they carry it over the limit.
void RunRotator(const LoggerPtr& logger, std::stop_token stop, int maxSizeMiB, int maxBackups,
                std::chrono::seconds interval = std::chrono::seconds(600));

}  // namespace hub::logging
