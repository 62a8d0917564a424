#pragma once

#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace hub::logging {

// Writers of the log file hold this shared while they append a line; the
// rotation holds it exclusively while it copies the file to a backup and
// truncates it, so no line lands between the copy and the truncation.
std::shared_mutex& RotationGate();

// Appends formatted lines to one file and echoes each to standard output.
// The file is opened on the first write and kept open; since every write
// appends, a truncation by the rotation simply moves the next line to the start.
class LogOutput {
 public:
  explicit LogOutput(std::string filename) : Filename(std::move(filename)) {}
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  std::expected<size_t, std::string> Write(std::string_view line);
  std::expected<void, std::string> Close();

  const std::string Filename;

 private:
  std::expected<void, std::string> OpenLocked();

  std::mutex mutex_;  // guards fd_ and serialises Write and Close
  int fd_ = -1;
};

}  // namespace hub::logging
