/*
 * Holds what one service is given at start: its names, work directory, configuration and a
 * reference to the boot manager. Identity and configuration are const and can be read without a
 * lock, while the logger and database handle sit behind a mutex. GetInterface goes from the
 * abstract root back to this class to reach the boot manager's container.
 */
#pragma once

#include <mutex>

#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service.hpp"

namespace hub::bootstrap {

// The service root the boot manager gives each constructed service.
class ServiceRootImpl final : public ServiceRoot {
 public:
  ServiceRootImpl(std::string module, std::string name, BootManager& boot, env::Dir dir,
                  confmap::ConfMap confMap);

  std::stop_token Context() const override;
  BootManager& GetBootManager() const override { return boot_; }
  confmap::ConfMap GetConfMap() const override;
  logging::LoggerPtr GetLogger() const override;
  std::shared_ptr<database::ServiceDB> GetServiceDB() const override;
  ipc::ClientPtr GetIPCClient() const override;
  eventlog::client::ClientPtr GetEventClient() const override;
  const env::Dir& GetWorkDir() const override { return dir_; }
  void RegisterPostStartFunc(std::string name, Hook hook) override;
  std::shared_ptr<api::Route> Route() const override;
  void RegisterPreStopFunc(std::string name, Hook hook);

  const std::string& ModuleName() const { return module_; }
  const std::string& Name() const { return name_; }

 private:
  const std::string module_;
  const std::string name_;
  // Not owned: the boot manager must outlive each root that refers to it.
  BootManager& boot_;
  const env::Dir dir_;
  const confmap::ConfMap confMap_;  // the whole configuration at construction time

  // Mutable, like the two members it guards, so that const getters can lock it and fill them.
  mutable std::mutex mutex_;  // guards the lazily made members below
  mutable logging::LoggerPtr log_;
  mutable std::shared_ptr<database::ServiceDB> db_;
};

// Resolves an interface registered in the dependency registry.
template <typename T>
std::expected<std::shared_ptr<T>, std::string> GetInterface(const ServiceRoot& root) {
  // The pointer form of the cast yields null for another ServiceRoot implementation, which becomes
  // an error result instead of an exception.
  auto* impl = dynamic_cast<const ServiceRootImpl*>(&root);
  if (impl == nullptr) return std::unexpected("invalid service root");
  auto value = impl->GetBootManager().Container().Resolve<T>();
  if (!value) return std::unexpected("interface not found" + value.error());
  return *value;
}

}  // namespace hub::bootstrap
