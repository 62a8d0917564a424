#include "hub/runtime/logging/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hub/runtime/env/env.hpp"

namespace hub::logging {

namespace {

// Writes all bytes; a short write is continued rather than reported.
ssize_t WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::shared_mutex& RotationGate() {
  static std::shared_mutex gate;
  return gate;
}

LogOutput::~LogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> LogOutput::OpenLocked() {
  int fd = ::open(Filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, env::kFileMode);
  if (fd < 0) return std::unexpected(std::string("can't open new logfile: ") + std::strerror(errno));
  fd_ = fd;
  return {};
}

std::expected<size_t, std::string> LogOutput::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    if (auto opened = OpenLocked(); !opened) return std::unexpected(opened.error());
  }
  ssize_t n;
  {
    std::shared_lock gate(RotationGate());
    n = WriteAll(fd_, line);
  }
  if (n < 0) {
    ::close(fd_);
    fd_ = -1;
    if (auto opened = OpenLocked(); !opened) return std::unexpected(opened.error());
    std::shared_lock gate(RotationGate());
    n = WriteAll(fd_, line);
    if (n < 0) {
      std::string err = std::strerror(errno);
      std::fprintf(stdout, "%s\n", err.c_str());
      return std::unexpected(err);
    }
  }
  WriteAll(STDOUT_FILENO, line);
  return static_cast<size_t>(n);
}

std::expected<void, std::string> LogOutput::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(std::strerror(errno));
  return {};
}

}  // namespace hub::logging
