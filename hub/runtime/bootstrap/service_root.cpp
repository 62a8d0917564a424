#include "hub/runtime/bootstrap/service_root.hpp"

namespace hub::bootstrap {

ServiceRootImpl::ServiceRootImpl(std::string module, std::string name, BootManager& boot, env::Dir dir,
                                 confmap::ConfMap confMap)
    : module_(std::move(module)),
      name_(std::move(name)),
      boot_(boot),
      dir_(std::move(dir)),
      confMap_(std::move(confMap)) {}

std::stop_token ServiceRootImpl::Context() const { return boot_.Context(); }

confmap::ConfMap ServiceRootImpl::GetConfMap() const {
  auto [section, found] = confMap_.GetConfMap(module_);
  if (!found) {
    GetLogger()->Errorf("failed to get confmap for module:{}", module_);
    return confmap::ConfMap();
  }
  return section;
}

logging::LoggerPtr ServiceRootImpl::GetLogger() const {
  std::lock_guard lock(mutex_);
  if (!log_) log_ = boot_.ServiceRootLogger()->WithField("service", module_ + "." + name_);
  return log_;
}

void ServiceRootImpl::RegisterPostStartFunc(std::string name, Hook hook) {
  boot_.RegisterPostStartFunc(std::move(name), std::move(hook));
}

void ServiceRootImpl::RegisterPreStopFunc(std::string name, Hook hook) {
  boot_.RegisterPreStopFunc(std::move(name), std::move(hook));
}

}  // namespace hub::bootstrap
