#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/runtime/database/manager/program.hpp"

namespace hub::database::manager {

// A file holding a secret for one run of a server program: it lies alone in
// a fresh folder of mode 0700 (never the working directory), has mode 0600,
// belongs to the user the program runs as, and is removed with its folder
// when the object goes.
class SecretFile {
 public:
  // Makes <base>/<prefix>XXXXXX/<name> holding `content`.
  static std::expected<std::unique_ptr<SecretFile>, std::string> Make(
      const std::filesystem::path& base, std::string_view prefix, std::string_view name,
      std::string_view content, const std::optional<ProgramUser>& owner);
  ~SecretFile();
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;

  const std::filesystem::path& Path() const { return file_; }

 private:
  SecretFile() = default;
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// Removes folders a killed hub may have left behind: <base>/<prefix>* .
void RemoveStaleSecretFolders(const std::filesystem::path& base, std::string_view prefix);

// A libpq password file line that matches any host, port and database for
// `user` (':' and '\' escaped as the format wants).
std::string PgPassLine(std::string_view user, std::string_view password);

}  // namespace hub::database::manager
