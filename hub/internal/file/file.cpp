/*
 * Uses one stat call, so a symbolic link counts as its target.
 */
#include "hub/internal/file/file.hpp"

#include <sys/stat.h>

namespace hub::file {

bool FileExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace hub::file
