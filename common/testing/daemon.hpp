#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::testing {

using namespace std::chrono_literals;

// A file of the build tree ($KELD_BUILD_DIR overrides the tree the test was built in).
std::filesystem::path BuildPath(const std::string& relative);
// A file of the source tree ($KELD_SOURCE_DIR overrides).
std::filesystem::path SourcePath(const std::string& relative);

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to (or replacing in) the test's own environment; an empty value
  // with unset=true removes the variable.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::filesystem::path workdir;  // empty: the test's own
  // Standard output and standard error of the process both land here; empty
  // picks a file beside the test's temporary files.
  std::filesystem::path output;
};

// A program started for a test: its output goes to a file that the test reads
// while it runs. The destructor kills a process still running.
class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the process wrote so far.
  std::string Output() const;
  // Waits until `text` appears in the output at or after byte `from`; false on
  // time-out or when the process ended without writing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 20s, size_t from = 0);
  void Signal(int sig);
  // Exit status once the process ended within the time-out: the exit code, or
  // 128 + signal number when a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s);
  bool Running();

 private:
  ProcessOptions options_;
  std::filesystem::path output_;
  bool ownOutput_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // as Process::Wait; -1 when it had to be killed
  std::string output;
};

// Runs a program to its end (killed after the time-out) and returns its status
// and combined output.
RunResult RunProgram(ProcessOptions options, std::chrono::milliseconds timeout = 20s);

}  // namespace common::testing
