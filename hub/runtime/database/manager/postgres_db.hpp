#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "hub/runtime/confmap/confmap.hpp"
#include "hub/runtime/database/manager/base_database.hpp"
#include "hub/runtime/database/manager/program.hpp"
#include "hub/runtime/database/manager/role_passwords.hpp"

namespace hub::database::manager {

// Debian's PostgreSQL 15 server programs: the default of postgres.installedBinDir.
inline constexpr const char* kDebianPostgresBinDir = "/usr/lib/postgresql/15/bin";

struct PostgresOptions {
  // initdb writes and syncs about a thousand files; slow disks need a while.
  std::chrono::seconds initdbTimeout{60};
};

// How long a server program may take for a database of that size.
std::chrono::seconds DumpTimeout(int64_t databaseBytes);
std::chrono::seconds RestoreTimeout(int64_t dumpBytes);
std::chrono::seconds ListTimeout(int64_t dumpBytes);

// The engine on a local PostgreSQL server that the hub initialises, starts and
// stops itself. Its directory is the server's data directory; one database
// and one login role of the same (lower-cased) name per registry name. The
// roles' passwords are random and kept in <data directory>-roles.json.
// When the hub runs as root, the server programs run as the postgres user.
class PostgresDb final : public BaseDatabase {
 public:
  // `conf`: the configuration section runtime.database.
  PostgresDb(std::string dir, std::shared_ptr<scheduler::Scheduler> sr, confmap::ConfMap conf,
             PostgresOptions options = {});
  ~PostgresDb() override;

  // Dumps the database in the server's custom format to <dir>/<lower name>.dump;
  // no partial dump is left behind when it fails.
  std::expected<void, std::string> BackupDB(const std::string& name, const std::string& dir) override;
  std::expected<void, std::string> Create(const std::string& name, const std::string& kind) override;
  std::string Driver() const override { return "postgres"; }
  // Every dump is checked before the first database is touched; each database
  // is then restored in one transaction, so a failing dump leaves it as it was.
  std::expected<void, std::string> RestoreDB(const std::string& dir,
                                             const std::map<std::string, InfoDatabase>& databases) override;
  std::expected<void, std::string> Setup() override;
  std::expected<void, std::string> Teardown() override;
  std::expected<std::string, std::string> ConnectionURL(const std::string& name) const override;

  const RolePasswords& Roles() const { return roles_; }

 private:
  struct Settings {
    bool binDirFound = false;
    std::string binDir;
    std::string rootUser;
    std::string rootPw;
    std::string port;
  };
  Settings ReadSettings() const;
  std::string Program(const Settings& s, const char* name) const;
  std::expected<void, std::string> InitDataDir(const Settings& s, const std::optional<ProgramUser>& user);
  void StopServer(const Settings& s, const std::optional<ProgramUser>& user);
  // Runs a client program with a password file for the superuser.
  std::expected<std::string, ProgramFailure> RunClient(const Settings& s,
                                                       const std::optional<ProgramUser>& user,
                                                       std::vector<std::string> command,
                                                       std::chrono::seconds timeout);
  std::string ConnInfo(const Settings& s, const std::string& db, const std::string& user,
                       const std::string& password) const;
  OrmPtr RootOrm() const;

  const confmap::ConfMap conf_;
  const PostgresOptions options_;
  RolePasswords roles_;
  mutable std::mutex mutex_;  // guards rootOrm_
  OrmPtr rootOrm_;            // the superuser's connection; none until Setup succeeded
};

}  // namespace hub::database::manager
