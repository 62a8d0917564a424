/*
 * Keeps a secret in a file inside a private temporary folder for as long as the returned object
 * lives, and formats a PostgreSQL password file line. The object exists as soon as the folder
 * does, so a later failure in Make cleans up through the destructor. RemoveStaleSecretFolders
 * clears folders whose destructor did not run, found by their prefix.
 */
#include "hub/runtime/database/manager/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace hub::database::manager {

namespace fs = std::filesystem;

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::expected<std::unique_ptr<SecretFile>, std::string> SecretFile::Make(
    const fs::path& base, std::string_view prefix, std::string_view name, std::string_view content,
    const std::optional<ProgramUser>& owner) {
  // mkdtemp replaces the Xs in place and creates the folder with mode 0700.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return std::unexpected(Errno("create private folder"));
  std::unique_ptr<SecretFile> secret(new SecretFile());
  secret->folder_ = buffer.data();
  secret->file_ = secret->folder_ / std::string(name);
  if (owner && ::chown(secret->folder_.c_str(), owner->uid, owner->gid) != 0) {
    return std::unexpected(Errno("hand the private folder to " + owner->name));
  }
  int fd = ::open(secret->file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Errno("create password file"));
  std::string_view rest = content;
  std::string failure;
  // Mode and owner are settled before any of the content is written.
  if (::fchmod(fd, 0600) != 0) failure = Errno("set the password file's mode");
  if (failure.empty() && owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    failure = Errno("hand the password file to " + owner->name);
  }
  while (failure.empty() && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = Errno("write password file");
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && failure.empty()) failure = Errno("write password file");
  if (!failure.empty()) return std::unexpected(failure);
  return secret;
}

SecretFile::~SecretFile() {
  // The error_code overloads keep filesystem errors from throwing out of the destructor.
  std::error_code ec;
  fs::remove(file_, ec);
  fs::remove_all(folder_, ec);
}

// It cannot tell a live folder from a stale one, so call it before making secrets with this
// prefix. An empty prefix matches everything in base.
void RemoveStaleSecretFolders(const fs::path& base, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // Separate from ec, so one failed removal does not end the scan.
    std::error_code ignored;
    // remove_all does not follow a link; it removes the link itself.
    fs::remove_all(it->path(), ignored);
  }
}

std::string PgPassLine(std::string_view user, std::string_view password) {
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      // A colon separates fields, so a password a:b\c is written as a\:b\\c.
      if (c == ':' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  return "*:*:*:" + escaped(user) + ":" + escaped(password) + "\n";
}

}  // namespace hub::database::manager
