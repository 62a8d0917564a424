#pragma once

#include <memory>

#include "hub/runtime/bootstrap/service.hpp"
#include "hub/runtime/database/database.hpp"

namespace hub::database::manager {

// The `database` service, first of the module runtime: it owns the process's
// DbManager, exports it for every later service's GetServiceDB, and closes
// every database when it stops (last of all services).
class Service final : public bootstrap::Service {
 public:
  Service(bootstrap::ServiceRootPtr root, std::shared_ptr<DbManager> mgr);

  // Nothing to export when the manager could not be made; GetServiceDB of
  // later services then reports the missing manager.
  std::optional<bootstrap::Constructor> Export() override;
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override;

 private:
  const bootstrap::ServiceRootPtr root_;
  const logging::LoggerPtr logger_;
  const std::shared_ptr<DbManager> mgr_;  // nullptr when NewDbMgr failed
};

// The service constructor of the module table.
bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::database::manager
