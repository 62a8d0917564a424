#include "lwm2m-server/internal/common/logwriter.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace lwm2m::common {

namespace {

constexpr std::size_t kBatch = 64 * 1024;

// The entry's own level field, the first "level=" after the time: a message
// or field value that holds the same text (device data is logged) is not it.
bool Urgent(std::string_view line) {
  std::size_t at = line.find(" level=");
  if (at == std::string_view::npos) return false;
  std::string_view level = line.substr(at + 7);
  level = level.substr(0, level.find_first_of(" \n"));
  return level == "fatal" || level == "panic";
}

}  // namespace

LogWriter::LogWriter() : thread_([this](std::stop_token stop) { Run(stop); }) {
  std::lock_guard lock(mu_);
  buffer_.reserve(2 * kBatch);
}

LogWriter::~LogWriter() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Flush();
}

void LogWriter::Write(std::string_view line) {
  bool urgent = Urgent(line);
  bool full = false;
  {
    std::lock_guard lock(mu_);
    buffer_.append(line);
    full = buffer_.size() >= kBatch;
  }
  if (urgent) {
    Flush();
  } else if (full) {
    cv_.notify_all();
  }
}

void LogWriter::Flush() {
  std::lock_guard out(outMu_);
  spare_.clear();
  if (spare_.capacity() < 2 * kBatch) spare_.reserve(2 * kBatch);
  {
    std::lock_guard lock(mu_);
    spare_.swap(buffer_);
  }
  WriteOut(spare_);
}

void LogWriter::WriteOut(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void LogWriter::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, std::chrono::milliseconds(20), [this] { return buffer_.size() >= kBatch; });
    }
    Flush();
  }
}

::common::log::Writer LogWriter::AsWriter() {
  return [this](std::string_view line) { Write(line); };
}

LogWriter& ProgramLogWriter() {
  static LogWriter* writer = new LogWriter();  // lives to the end: loggers may run in exit handlers
  return *writer;
}

}  // namespace lwm2m::common
