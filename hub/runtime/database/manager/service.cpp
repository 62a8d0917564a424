#include "hub/runtime/database/manager/service.hpp"

#include <sys/stat.h>

#include "hub/runtime/database/manager/manager.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::database::manager {

Service::Service(bootstrap::ServiceRootPtr root, std::shared_ptr<DbManager> mgr)
    : root_(std::move(root)), logger_(root_->GetLogger()), mgr_(std::move(mgr)) {}

std::optional<bootstrap::Constructor> Service::Export() {
  if (!mgr_) return std::nullopt;
  return bootstrap::MakeConstructor<DbManager>([mgr = mgr_] { return mgr; });
}

std::expected<void, std::string> Service::Start() {
  if (!mgr_) return {};
  if (auto setup = mgr_->Setup(); !setup)
    logger_->Warnf("database init start failed, err: {}", setup.error());
  return {};
}

std::expected<void, std::string> Service::Stop() {
  if (!mgr_) return {};
  (void)mgr_->CloseAllServiceDBs();
  (void)mgr_->Teardown();
  return {};
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) {
  std::string dir = (root->GetWorkDir().ConfDir.Path() / "database").string();
  ::mkdir(dir.c_str(), env::kDirMode);  // a failure shows when the engine uses the directory
  auto mgr = NewDbMgr(root->GetConfMap(), root->GetLogger(), dir);
  if (!mgr) {
    root->GetLogger()->Error("failed to create db manager, err:", mgr.error());
    return std::make_shared<Service>(root, nullptr);
  }
  return std::make_shared<Service>(root, *mgr);
}

}  // namespace hub::database::manager
