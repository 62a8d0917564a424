#include "hub/runtime/logging/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hub/runtime/env/env.hpp"

namespace hub::logging {

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::shared_mutex& RotationGate() {
  // Never destroyed: the log writer still appends while static objects of the
  // process are torn down at exit.
  static auto* gate = new std::shared_mutex;
  return *gate;
}

LogOutput::~LogOutput() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> LogOutput::Open() {
  int fd = ::open(Filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, env::kFileMode);
  if (fd < 0) return std::unexpected(std::string("can't open new logfile: ") + std::strerror(errno));
  fd_ = fd;
  return {};
}

std::expected<size_t, std::string> LogOutput::Append(std::string_view lines) {
  if (fd_ < 0) {
    if (auto opened = Open(); !opened) return std::unexpected(opened.error());
  }
  bool ok;
  {
    std::shared_lock gate(RotationGate());
    ok = WriteAll(fd_, lines);
  }
  if (!ok) {
    // The handle may have gone bad (file system remounted, descriptor closed
    // under us): one fresh handle and one more try.
    ::close(fd_);
    fd_ = -1;
    if (auto opened = Open(); !opened) return std::unexpected(opened.error());
    std::shared_lock gate(RotationGate());
    if (!WriteAll(fd_, lines)) {
      std::string err = std::strerror(errno);
      std::fprintf(stdout, "%s\n", err.c_str());
      return std::unexpected(err);
    }
  }
  return lines.size();
}

std::expected<size_t, std::string> LogOutput::Write(std::string_view lines) {
  auto written = Append(lines);
  if (written) WriteAll(STDOUT_FILENO, lines);
  return written;
}

std::expected<void, std::string> LogOutput::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(std::strerror(errno));
  return {};
}

}  // namespace hub::logging
