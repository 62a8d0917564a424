/*
 * Hands out one database manager shared by the whole process and picks its engine from
 * configuration. NewDbMgr fills the slot under a mutex through MakeDbMgr, which starts a scheduler
 * and passes it to the SQLite or PostgreSQL class; CurrentManager reads the same slot.
 */
#include "hub/runtime/database/manager/manager.hpp"

#include <mutex>

#include "hub/runtime/database/manager/postgres_db.hpp"
#include "hub/runtime/database/manager/sqlite_db.hpp"

namespace hub::database::manager {

namespace {

std::mutex globalMutex;                    // guards globalManager
std::shared_ptr<DbManager> globalManager;  // the process's one manager

}  // namespace

std::expected<std::shared_ptr<DbManager>, std::string> NewDbMgr(const confmap::ConfMap& moduleConf,
                                                                logging::LoggerPtr logger,
                                                                const std::string& dir) {
  // Held while the manager is made, so two first callers at once cannot each start one.
  std::lock_guard lock(globalMutex);
  if (globalManager) return globalManager;
  auto made = detail::MakeDbMgr(moduleConf, std::move(logger), dir);
  // A failure leaves the slot empty, so the next call tries again with its own arguments.
  if (made) globalManager = *made;
  return made;
}

std::shared_ptr<DbManager> CurrentManager() {
  std::lock_guard lock(globalMutex);
  return globalManager;
}

std::expected<std::shared_ptr<DbManager>, std::string> detail::MakeDbMgr(const confmap::ConfMap& moduleConf,
                                                                         logging::LoggerPtr logger,
                                                                         const std::string& dir) {
  auto sr = std::make_shared<scheduler::Scheduler>(std::move(logger));
  (void)sr->Start();
  confmap::ConfMap section = moduleConf.GetConfMap("database").first;
  // A string of its own, so moving `section` into PostgresDb below leaves it intact.
  std::string driver = section.GetString("driver").first;
  if (driver == "sqlite") return std::make_shared<SQLiteDb>(dir + "/sqlite", sr);
  if (driver == "postgres") return std::make_shared<PostgresDb>(dir + "/postgres", sr, std::move(section));
  return std::unexpected("unsupported driver: " + driver);
}

}  // namespace hub::database::manager
