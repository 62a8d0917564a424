/*
 * Gives one service its view of the boot manager: most calls are forwarded, with the module and
 * service names added where they matter. The logger and the database handle are made on first use
 * and kept under one mutex. That mutex is not recursive, so no method may call GetLogger while
 * holding it.
 */
#include "hub/runtime/bootstrap/service_root.hpp"

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/database/database.hpp"
#include "hub/runtime/database/dbclient/service_db.hpp"

namespace hub::bootstrap {

// The boot manager is not copyable and is held by reference, so it must outlive this root.
ServiceRootImpl::ServiceRootImpl(std::string module, std::string name, BootManager& boot, env::Dir dir,
                                 confmap::ConfMap confMap)
    : module_(std::move(module)),
      name_(std::move(name)),
      boot_(boot),
      dir_(std::move(dir)),
      confMap_(std::move(confMap)) {}

std::stop_token ServiceRootImpl::Context() const { return boot_.Context(); }

confmap::ConfMap ServiceRootImpl::GetConfMap() const {
  // confMap_ is searched by module name, so all services of a module read the same section.
  auto [section, found] = confMap_.GetConfMap(module_);
  if (!found) {
    GetLogger()->Errorf("failed to get confmap for module:{}", module_);
    return confmap::ConfMap();
  }
  return section;
}

ipc::ClientPtr ServiceRootImpl::GetIPCClient() const { return boot_.GetIPCClient(); }

eventlog::client::ClientPtr ServiceRootImpl::GetEventClient() const {
  return eventlog::client::New(GetIPCClient());
}

logging::LoggerPtr ServiceRootImpl::GetLogger() const {
  std::lock_guard lock(mutex_);
  // For module m and service svc the field reads service=m.svc.
  if (!log_) log_ = boot_.ServiceRootLogger()->WithField("service", module_ + "." + name_);
  return log_;
}

std::shared_ptr<database::ServiceDB> ServiceRootImpl::GetServiceDB() const {
  {
    std::lock_guard lock(mutex_);
    if (db_) return db_;
  }
  // Resolved and logged without the lock: GetLogger takes it too.
  auto manager = GetInterface<database::DbManager>(*this);
  if (!manager) {
    GetLogger()->Errorf("failed to get db manager: {}", manager.error());
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  // Checked again because two callers may both have found db_ empty above; the later one then
  // returns the handle the earlier one stored.
  if (!db_) {
    db_ = database::dbclient::NewServiceDB(module_, name_, *manager,
                                           dir_.DefaultDir.Path().lexically_normal().string());
  }
  return db_;
}

std::shared_ptr<api::Route> ServiceRootImpl::Route() const { return boot_.Engine(); }

void ServiceRootImpl::RegisterPostStartFunc(std::string name, Hook hook) {
  boot_.RegisterPostStartFunc(std::move(name), std::move(hook));
}

// Not part of the ServiceRoot interface, so it can be called only through a ServiceRootImpl.
void ServiceRootImpl::RegisterPreStopFunc(std::string name, Hook hook) {
  boot_.RegisterPreStopFunc(std::move(name), std::move(hook));
}

}  // namespace hub::bootstrap
