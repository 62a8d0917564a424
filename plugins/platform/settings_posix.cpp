// Linux: the settings file is judged by its owner and mode bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "plugins/platform/settings.hpp"

namespace plugins::platform {

std::expected<Settings, std::string> LoadSettings(const char* environment_variable) {
  const char* path = std::getenv(environment_variable);
  if (!path || !*path) return Settings();
  std::string where = std::string(environment_variable) + " (" + path + "): ";
  constexpr long long kLimit = 1 << 20;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer and hold up
  // the library's load; a regular file reads the same either way.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(where + "cannot be opened");
  struct stat st {};
  std::string error;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    // Its owner may rewrite it whatever its mode says.
    error = "owned by another user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    error = "writable by others than its owner";
  } else if (st.st_size > kLimit) {
    error = "larger than 1 MiB";
  }
  std::string text;
  if (error.empty()) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != text.size()) error = "cannot be read";
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(where + error);
  auto parsed = Settings::Parse(text);
  if (!parsed) return std::unexpected(where + parsed.error());
  return parsed;
}

}  // namespace plugins::platform
