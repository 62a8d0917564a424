#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hub/runtime/database/database.hpp"
#include "hub/runtime/database/manager/scheduler/scheduler.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::database::manager {

// The registry of open databases that both engines share, and the parts of
// the manager that do not depend on the engine.
class BaseDatabase : public DbManager {
 public:
  std::expected<void, std::string> ApplyMigrations(const std::string& name, const std::string& target,
                                                   const std::string& migrationDir) override;
  // Closes every registered connection (outside the registry's lock) and
  // empties the registry; failures are only logged.
  std::expected<void, std::string> CloseAllServiceDBs() override;
  std::string Dir() const override { return dir_; }
  std::map<std::string, InfoDatabase> GetAllDBsInfo() const override;
  std::expected<InfoDatabase, std::string> GetDBInfo(const std::string& name) const override;
  // Each registered connection is already a single connection whose
  // statements run one after the other (Orm), so no pool needs limiting.
  void RegisterDB(const std::string& name, InfoDatabase info) override;
  scheduler::Scheduler& RotateScheduler() override { return *sr_; }

 protected:
  BaseDatabase(std::string dir, std::shared_ptr<scheduler::Scheduler> sr);

  const std::shared_ptr<scheduler::Scheduler> sr_;

 private:
  const std::string dir_;
  mutable std::mutex lock_;  // guards serviceDBs_
  std::map<std::string, InfoDatabase> serviceDBs_;
};

}  // namespace hub::database::manager
