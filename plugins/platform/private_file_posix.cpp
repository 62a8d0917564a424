#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugins/platform/private_file.hpp"

namespace plugins::platform {

// The mode of an existing file is set again: O_CREAT's mode applies only
// to a new one.
std::FILE* CreatePrivateFile(const char* path) {
  if (!path) return nullptr;
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb+");
  if (!file) ::close(fd);
  return file;
}

}  // namespace plugins::platform
