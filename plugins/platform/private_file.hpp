#pragma once
// Files the plug-ins write for the host that may carry secrets
// (configuration exports, text configuration files).
//
// The content goes to a fresh file beside the target, made for its owner
// alone, and is moved over the target only once it is complete. So nobody
// else can read it at any moment (even a reader that opened an older,
// looser target beforehand keeps seeing the old file), a symlink or hard
// link planted at the target is replaced instead of followed, another
// user's file in a sticky shared directory is not replaced, and a failed
// write leaves the target as it was.
#include <cstdio>

namespace plugins::platform {

class PrivateFile {
 public:
  // Null or empty `path`, or a directory where no file can be made, gives
  // a PrivateFile that tests false.
  explicit PrivateFile(const char* path);
  ~PrivateFile();  // removes an unfinished file
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  explicit operator bool() const { return file_ != nullptr; }
  std::FILE* get() const { return file_; }

  // Drops what was written so far, for a transfer that starts over.
  bool Restart();
  // Completes the file and puts it in the target's place. False, with
  // nothing left behind, when any write, the close or the move failed.
  bool Commit();

 private:
  void Discard();

  std::FILE* file_ = nullptr;
  char* target_ = nullptr;
  char* temporary_ = nullptr;
};

}  // namespace plugins::platform
