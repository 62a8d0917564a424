#include "plugins/platform/private_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace plugins::platform {

PrivateFile::PrivateFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  std::size_t length = std::strlen(path);
  static constexpr char kSuffix[] = ".XXXXXX";
  target_ = strdup(path);
  temporary_ = static_cast<char*>(std::malloc(length + sizeof kSuffix));
  if (target_ == nullptr || temporary_ == nullptr) return;
  std::memcpy(temporary_, path, length);
  std::memcpy(temporary_ + length, kSuffix, sizeof kSuffix);
  // mkostemp makes a new file (never an existing one or a link's target)
  // with mode 0600 whatever the umask.
  int fd = ::mkostemp(temporary_, O_CLOEXEC);
  if (fd < 0) {
    std::free(temporary_);
    temporary_ = nullptr;
    return;
  }
  file_ = ::fdopen(fd, "wb+");
  if (file_ == nullptr) {
    ::close(fd);
    Discard();
  }
}

PrivateFile::~PrivateFile() {
  Discard();
  std::free(target_);
}

void PrivateFile::Discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (temporary_ != nullptr) ::unlink(temporary_);
  std::free(temporary_);
  temporary_ = nullptr;
}

bool PrivateFile::Restart() {
  if (file_ == nullptr || std::fflush(file_) != 0) return false;
  std::rewind(file_);
  return ::ftruncate(::fileno(file_), 0) == 0;
}

bool PrivateFile::Commit() {
  if (file_ == nullptr) return false;
  bool written = std::ferror(file_) == 0;
  bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!written || !closed || ::rename(temporary_, target_) != 0) {
    Discard();
    return false;
  }
  std::free(temporary_);
  temporary_ = nullptr;
  return true;
}

}  // namespace plugins::platform
