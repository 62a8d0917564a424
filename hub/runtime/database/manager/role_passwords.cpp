/*
 * Keeps role passwords in a JSON file and derives the SCRAM verifier that can stand in for one.
 * Get and GetOrCreate take the mutex and load the whole file afresh, so nothing is cached between
 * calls. GetOrCreate adds a random password and replaces the whole file before returning it, so a
 * new password is handed out only once it is stored. Load and Store take no lock and rely on their
 * callers for it. Failures travel up as text in std::expected.
 */
#include "hub/runtime/database/manager/role_passwords.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/base64/base64.hpp"

namespace hub::database::manager {

namespace fs = std::filesystem;

namespace {

// 1 << 20 is 1048576 bytes; Load refuses a file with more.
constexpr size_t kMaxStoreBytes = 1 << 20;
constexpr int kScramIterations = 4096;

// Call it straight after the failing call, as a later one such as close may overwrite errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool Hmac(const unsigned char* key, size_t keySize, std::string_view message,
          std::array<unsigned char, SHA256_DIGEST_LENGTH>& out) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(keySize),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
              &length) != nullptr &&
         length == out.size();
}

}  // namespace

std::expected<std::string, std::string> RandomPassword() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected("secure random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so 0xa7 becomes "a7" and the 32 bytes become 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::expected<std::string, std::string> ScramVerifier(const std::string& password) {
  std::array<unsigned char, 16> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected("secure random source failed");
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> salted{}, clientKey{}, storedKey{}, serverKey{};
  // The order matters: both HMACs are keyed with the PBKDF2 result, and the stored key is the hash
  // of the client key. The || chain stops at the first failure, so no step works on the output of
  // a failed one.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kScramIterations, EVP_sha256(),
                        static_cast<int>(salted.size()), salted.data()) != 1 ||
      !Hmac(salted.data(), salted.size(), "Client Key", clientKey) ||
      !Hmac(salted.data(), salted.size(), "Server Key", serverKey) ||
      SHA256(clientKey.data(), clientKey.size(), storedKey.data()) == nullptr) {
    return std::unexpected("computing the SCRAM verifier failed");
  }
  // The iteration count and salt travel with the keys, because a login has to repeat the
  // derivation with the same values. The client key is left out; only its hash appears.
  return "SCRAM-SHA-256$" + std::to_string(kScramIterations) + ":" +
         common::base64::Encode({salt.data(), salt.size()}) + "$" +
         common::base64::Encode({storedKey.data(), storedKey.size()}) + ":" +
         common::base64::Encode({serverKey.data(), serverKey.size()});
}

std::expected<std::map<std::string, std::string>, std::string> RolePasswords::Load() const {
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link.
  int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file counts as an empty store, which lets the first GetOrCreate start from
    // nothing.
    if (errno == ENOENT) return std::map<std::string, std::string>{};
    return std::unexpected(Errno("read role passwords"));
  }
  std::string text;
  std::array<char, 8192> buffer;
  std::string failure;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Errno("read role passwords");
      break;
    }
    if (n == 0) break;
    // Checked before appending, so text never outgrows the limit; a file of exactly the limit
    // still passes.
    if (text.size() + static_cast<size_t>(n) > kMaxStoreBytes) {
      failure = "role passwords file too large";
      break;
    }
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // Read errors only leave the loop, so the descriptor is closed before any of them is returned.
  if (!failure.empty()) return std::unexpected(failure);
  // With exceptions off, bad syntax gives a discarded value, which is not an object. The check
  // below thus covers broken JSON, an empty file and other JSON types alike.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::unexpected("role passwords file is not a JSON object");
  std::map<std::string, std::string> roles;
  for (const auto& [role, password] : doc.items()) {
    if (password.is_string()) roles[role] = password.get<std::string>();
  }
  return roles;
}

std::expected<void, std::string> RolePasswords::Store(const std::map<std::string, std::string>& roles) const {
  std::string text = nlohmann::json(roles).dump(2) + "\n";
  // The new file lies beside the old one, since rename replaces a file in one step only within a
  // filesystem.
  fs::path temp = file_;
  temp += ".new";
  ::unlink(temp.c_str());
  // O_EXCL insists on creating the file, which is why a leftover of an earlier run is unlinked
  // first.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Errno("write role passwords"));
  std::string_view rest = text;
  std::string failure;
  // The umask can strip bits from the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) failure = Errno("write role passwords");
  while (failure.empty() && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = Errno("write role passwords");
      break;
    }
    // A write may take only part of the data; the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // On disk before it replaces the old file: a lost password locks the hub
  // out of its own database.
  if (failure.empty() && ::fsync(fd) != 0) failure = Errno("write role passwords");
  if (::close(fd) != 0 && failure.empty()) failure = Errno("write role passwords");
  // Reached only if writing, fsync and close all succeeded; until then the old file stays as it
  // was.
  if (failure.empty() && ::rename(temp.c_str(), file_.c_str()) != 0) failure = Errno("write role passwords");
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    return std::unexpected(failure);
  }
  return {};
}

std::expected<std::string, std::string> RolePasswords::Get(const std::string& role) const {
  std::lock_guard lock(mutex_);
  auto roles = Load();
  if (!roles) return std::unexpected(roles.error());
  auto it = roles->find(role);
  if (it == roles->end()) return std::unexpected("no password stored for role " + role);
  return it->second;
}

std::expected<std::string, std::string> RolePasswords::GetOrCreate(const std::string& role) {
  // Held from loading to storing, so two callers asking for the same new role get the same
  // password.
  std::lock_guard lock(mutex_);
  auto roles = Load();
  if (!roles) return std::unexpected(roles.error());
  if (auto it = roles->find(role); it != roles->end()) return it->second;
  auto password = RandomPassword();
  if (!password) return std::unexpected(password.error());
  (*roles)[role] = *password;
  if (auto stored = Store(*roles); !stored) return std::unexpected(stored.error());
  return *password;
}

}  // namespace hub::database::manager
