/*
 * Builds each message as a complete line in memory and passes it straight to the file descriptor,
 * with no stdio buffer between. Write errors are dropped.
 */
#include "hub/runtime/database/stdlog.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace hub::database {

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that interrupts the call before any byte is written leads to a retry.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // After a partial write, say 10 of 30 bytes, the loop sends the remaining 20.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Line(std::string_view prefix, std::string_view message) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line(prefix);
  line += message;
  line += '\n';
  return line;
}

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return stamp;
}

}  // namespace

void StdLog(std::string_view message) { WriteAll(STDERR_FILENO, Line(Stamp(), message)); }

void StdOut(std::string_view message) { WriteAll(STDOUT_FILENO, Line("", message)); }

void StdOutStamped(std::string_view message) { WriteAll(STDOUT_FILENO, Line(Stamp(), message)); }

}  // namespace hub::database
