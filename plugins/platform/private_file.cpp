/*
 * Content is written through file_ to a temporary file beside the target, and Commit moves that
 * over the target. While temporary_ is set it names a file still to be removed; target_ is kept
 * until destruction.
 */
#include "plugins/platform/private_file.hpp"

#include <cstdlib>
#include <cstring>

#include "plugins/platform/private_file_os.hpp"

namespace plugins::platform {

namespace os = private_file_os;

PrivateFile::PrivateFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  std::size_t length = std::strlen(path);
  static constexpr char kSuffix[] = ".XXXXXX";
  target_ = static_cast<char*>(std::malloc(length + 1));
  // The suffix size counts its terminating zero, so no extra byte is added.
  temporary_ = static_cast<char*>(std::malloc(length + sizeof kSuffix));
  if (target_ == nullptr || temporary_ == nullptr) {
    std::free(temporary_);  // names nothing yet: not to be removed
    temporary_ = nullptr;
    return;
  }
  std::memcpy(target_, path, length + 1);
  std::memcpy(temporary_, path, length);
  std::memcpy(temporary_ + length, kSuffix, sizeof kSuffix);
  file_ = os::CreateNew(temporary_);
  if (file_ == nullptr) {
    std::free(temporary_);
    temporary_ = nullptr;
  }
}

PrivateFile::~PrivateFile() {
  Discard();
  std::free(target_);
}

void PrivateFile::Discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (temporary_ != nullptr) os::Remove(temporary_);
  std::free(temporary_);
  temporary_ = nullptr;
}

bool PrivateFile::Restart() {
  // Flushed first, or buffered bytes could land after the cut.
  if (file_ == nullptr || std::fflush(file_) != 0) return false;
  std::rewind(file_);
  return os::Truncate(file_);
}

bool PrivateFile::Commit() {
  if (file_ == nullptr) return false;
  // Asked before fclose, which ends the stream and can itself fail on the last buffered bytes.
  bool written = std::ferror(file_) == 0;
  bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!written || !closed || !os::Replace(temporary_, target_)) {
    Discard();
    return false;
  }
  // The name is forgotten after the move, so the destructor removes nothing.
  std::free(temporary_);
  temporary_ = nullptr;
  return true;
}

}  // namespace plugins::platform
