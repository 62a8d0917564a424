#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace hub::database::manager {

// The passwords of the PostgreSQL login roles the hub creates, one per
// database: a JSON object (role to password) in a file of mode 0600 that
// only the hub's user reads and writes, replaced whole on every change.
class RolePasswords {
 public:
  explicit RolePasswords(std::filesystem::path file) : file_(std::move(file)) {}

  // The stored password of the role, or why there is none.
  std::expected<std::string, std::string> Get(const std::string& role) const;
  // The stored password, or a new random one stored first.
  std::expected<std::string, std::string> GetOrCreate(const std::string& role);

  const std::filesystem::path& File() const { return file_; }

 private:
  std::expected<std::map<std::string, std::string>, std::string> Load() const;
  std::expected<void, std::string> Store(const std::map<std::string, std::string>& roles) const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;  // serialises reading and replacing file_
};

// A password of 32 random bytes from the secure random source, as hex.
std::expected<std::string, std::string> RandomPassword();

// The SCRAM-SHA-256 verifier PostgreSQL stores for `password` (4096
// iterations, a random salt): sent in place of the password, so that the
// password itself never reaches the server, its log or its catalogue.
std::expected<std::string, std::string> ScramVerifier(const std::string& password);

}  // namespace hub::database::manager
