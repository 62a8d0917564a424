#pragma once

#include <expected>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace hub::logging {

// Writers of the log file hold this shared while they append; the rotation
// holds it exclusively while it copies the file to a backup and truncates it,
// so no line lands between the copy and the truncation.
std::shared_mutex& RotationGate();

// Appends formatted lines to one file. The file is opened on the first write
// and kept open; since every write appends, a truncation by the rotation simply
// moves the next line to the start.
//
// Not locked: one thread at a time uses an output. In the hub that is the log
// writer (writer.hpp), which owns every output while it runs.
class LogOutput {
 public:
  explicit LogOutput(std::string filename) : Filename(std::move(filename)) {}
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Appends whole lines to the file (one write for all of them) and reports
  // the bytes written.
  std::expected<size_t, std::string> Append(std::string_view lines);
  // Append, then the same bytes to standard output.
  std::expected<size_t, std::string> Write(std::string_view lines);
  std::expected<void, std::string> Close();

  const std::string Filename;

 private:
  std::expected<void, std::string> Open();

  int fd_ = -1;
};

// Writes all bytes to fd, continuing short writes; false on an error.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace hub::logging
