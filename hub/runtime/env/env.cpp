/*
 * Resolves the install root and the directories under it, and reads and writes files in them. Init
 * derives the root directories, the debug marker and the root configuration path from GetKeldPath
 * and keeps them in one static Paths. The accessors, SetDebugMode and GetRootConfMap work from
 * that object, so they see empty paths until Init has run. The mutex covers the loaded root
 * configuration only; the paths are written without a lock, so Init has to finish before other
 * threads read them.
 */
#include "hub/runtime/env/env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "hub/runtime/confmap/confmap.hpp"

namespace hub::env {

namespace {

struct Paths {
  Dir root;
  std::filesystem::path debugMarker;
  std::filesystem::path rootConfig;
};

Paths& GlobalPaths() {
  static Paths paths;
  return paths;
}

std::mutex rootConfMutex;
std::optional<confmap::ConfMap> rootConfMap;  // guarded by rootConfMutex

std::string ErrnoText(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// mkdir -p with the hub's directory mode for every level it creates.
std::expected<void, std::string> MakeDirs(const std::filesystem::path& dir) {
  // Grows by one component per round: "/a/b" tries "/", then "/a", then "/a/b". Levels that
  // already exist answer EEXIST and are passed over.
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return std::unexpected(ErrnoText("mkdir", built, errno));
    }
  }
  // EEXIST also comes back for a regular file, so the loop alone does not prove that the last
  // component is a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("mkdir " + dir.string() + ": not a directory");
  }
  return {};
}

bool CanExamine(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::string, std::string> DirFS::ReadFile(std::string_view name) const {
  auto file = path_ / name;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(ErrnoText("open", file, errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected("read " + file.string() + ": I/O error");
  return out.str();
}

std::expected<void, std::string> DirFS::WriteFile(std::string_view name, std::string_view bytes) const {
  if (!CanExamine(path_)) {
    if (auto made = MakeDirs(path_); !made) return made;
  }
  auto file = path_ / name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(ErrnoText("open", file, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoText("write", file, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(ErrnoText("close", file, errno));
  return {};
}

std::string GetKeldPath() {
  if (const char* v = std::getenv("KELDPATH"); v != nullptr && *v != '\0') return v;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Dropping the program's file name turns /opt/hub/hubd into /opt/hub. The working directory is
  // used only when the link cannot be read.
  std::string root = ec ? std::filesystem::current_path().string() : exe.parent_path().string();
  ::setenv("KELDPATH", root.c_str(), 1);
  return root;
}

Dir NewDir(std::string_view module) {
  std::filesystem::path root(GetKeldPath());
  auto make = [&](const char* kind) {
    auto p = root / kind;
    // Appending an empty component would leave a trailing separator, "tmp/" instead of "tmp".
    if (!module.empty()) p /= module;
    return DirFS(p.lexically_normal());
  };
  Dir dir{make("tmp"), make("conf"), make("default"), make("secrets"), make("log"), make("run")};
  for (const DirFS* d : {&dir.TmpDir, &dir.ConfDir, &dir.LogDir}) {
    if (CanExamine(d->Path())) continue;
    if (auto made = MakeDirs(d->Path()); !made) throw std::runtime_error(made.error());
  }
  return dir;
}

void Init() {
  auto& paths = GlobalPaths();
  paths.rootConfig = std::filesystem::path(GetKeldPath()) / ".confmap.json";
  paths.root = NewDir("");
  paths.debugMarker = paths.root.TmpDir.Path() / ".debug";
}

const Dir& RootDir() { return GlobalPaths().root; }
std::filesystem::path DebugMarkerPath() { return GlobalPaths().debugMarker; }
std::filesystem::path RootConfigPath() { return GlobalPaths().rootConfig; }

std::expected<void, std::string> SetDebugMode() {
  auto marker = DebugMarkerPath();
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(ErrnoText("open", marker, errno));
  ::close(fd);
  return {};
}

confmap::ConfMap GetRootConfMap() {
  std::lock_guard lock(rootConfMutex);
  if (rootConfMap) return *rootConfMap;
  auto path = RootConfigPath();
  // The absence is not remembered, so a file that appears later is picked up by the next call.
  if (!CanExamine(path)) return confmap::ConfMap();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A failed open leaves the stream in a failed state, so a file that exists but cannot be opened
  // throws instead of passing for an empty one.
  if (!in || in.bad()) throw std::runtime_error("read " + path.string() + ": cannot read root configuration");
  rootConfMap.emplace(text.str());
  return *rootConfMap;
}

}  // namespace hub::env
