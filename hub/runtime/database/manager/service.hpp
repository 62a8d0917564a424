#pragma once

#include <memory>
#include <mutex>

#include "hub/runtime/bootstrap/service.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/runtime/database/manager/backup.hpp"

namespace hub::api {
class Context;
class Route;
}  // namespace hub::api

namespace hub::database::manager {

// The optional settings file of the `database` service, in its directory
// (<install root>/conf/runtime/database/settings.json): a JSON object whose
// values win over the built-in section runtime.database, for example
// {"driver": "postgres", "postgres": {"port": "5433"}}.
inline constexpr const char* kSettingsFile = "settings.json";

// The module's configuration section with the settings file of `dir` merged
// over its `database` sub-section; the section as it is when there is no such
// file. A file that cannot be used is reported and left out.
std::expected<confmap::ConfMap, std::string> WithDatabaseSettings(const confmap::ConfMap& moduleConf,
                                                                  const std::string& dir);

// The `database` service, first of the module runtime: it owns the process's
// DbManager, exports it for every later service's GetServiceDB, serves the
// database routes, and closes every database when it stops (last of all
// services).
class Service final : public bootstrap::Service {
 public:
  Service(bootstrap::ServiceRootPtr root, std::shared_ptr<DbManager> mgr);

  // Nothing to export when the manager could not be made; GetServiceDB of
  // later services then reports the missing manager.
  std::optional<bootstrap::Constructor> Export() override;
  // Sets the engine up, then registers GET /databases, GET /databases/backup
  // and PUT /databases/restore (none without a manager).
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override;

  void RegisterRoutes(api::Route& route);
  void getAllDB(api::Context& c);
  void backupAllDB(api::Context& c);
  void restoreAllDB(api::Context& c);

 private:
  const bootstrap::ServiceRootPtr root_;
  const logging::LoggerPtr logger_;
  const std::shared_ptr<DbManager> mgr_;  // nullptr when NewDbMgr failed
  const BackupFolders folders_;
  ArchiveLimits restoreLimits_;
  // Backups and restores share their work folders: one at a time.
  std::mutex workMutex_;
};

// The service constructor of the module table.
bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::database::manager
