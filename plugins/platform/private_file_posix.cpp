/*
 * Creates, empties, renames and deletes the private file through POSIX descriptor and path calls,
 * the first three reporting failure as null or false.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "plugins/platform/private_file_os.hpp"

namespace plugins::platform::private_file_os {

// mkostemp makes a new file with mode 0600 whatever the umask.
std::FILE* CreateNew(char* name) {
  int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb+");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(name);
  }
  return file;
}

// ftruncate leaves the file position alone, so starting over also takes a rewind.
bool Truncate(std::FILE* file) { return ::ftruncate(::fileno(file), 0) == 0; }

bool Replace(const char* from, const char* to) { return ::rename(from, to) == 0; }

void Remove(const char* name) { ::unlink(name); }

}  // namespace plugins::platform::private_file_os
