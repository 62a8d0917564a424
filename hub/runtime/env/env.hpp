#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hub::confmap {
class ConfMap;
}

namespace hub::env {

// One directory of the install root.
class DirFS {
 public:
  DirFS() = default;
  explicit DirFS(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& Path() const { return path_; }
  std::string String() const { return path_.string(); }
  std::expected<std::string, std::string> ReadFile(std::string_view name) const;
  // Creates the directory when it is missing, then creates or truncates the file.
  std::expected<void, std::string> WriteFile(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The six directories of one module under the install root (the root's own
// when the module name is empty).
struct Dir {
  DirFS TmpDir;
  DirFS ConfDir;
  DirFS DefaultDir;
  DirFS SecretsDir;
  DirFS LogDir;
  DirFS RunDir;
};

// The install root: $KELDPATH when set and not empty, else the directory of the
// running executable, which is then exported as KELDPATH so that child
// processes see the same root.
std::string GetKeldPath();

// The module's directories; tmp, conf and log are created when missing. A
// directory that cannot be created throws: nothing of the hub can run without it.
Dir NewDir(std::string_view module);

// Sets up the process-wide paths (root directories, debug marker, root
// configuration file). Called once at process start, before anything logs.
void Init();
const Dir& RootDir();
std::filesystem::path DebugMarkerPath();
std::filesystem::path RootConfigPath();

// Creates (or empties) the debug marker, which turns loggers made afterwards to debug level.
std::expected<void, std::string> SetDebugMode();

// The optional root configuration file, read once it exists and kept for the
// life of the process; "{}" while it does not exist.
confmap::ConfMap GetRootConfMap();

// Modes of what the hub creates: nothing it makes is writable by other users.
inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;

}  // namespace hub::env
