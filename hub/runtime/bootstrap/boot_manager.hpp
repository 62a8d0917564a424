#pragma once

#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/runtime/bootstrap/dipool.hpp"
#include "hub/runtime/bootstrap/service.hpp"
#include "hub/runtime/confmap/confmap.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/eventlog/client/client.hpp"
#include "hub/runtime/ipc/client/client.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::api {
class Engine;
}

namespace hub::bootstrap {

// The one boot manager of the hub process: it owns the module table, the
// configuration, the dependency registry and the hooks; Boot constructs and
// starts every service in table order, waits for SIGINT, SIGTERM or SIGHUP,
// and then stops everything in reverse order.
class BootManager {
 public:
  BootManager();
  ~BootManager();
  BootManager(const BootManager&) = delete;
  BootManager& operator=(const BootManager&) = delete;

  void SetOverrideConfMap(std::string_view text);
  const confmap::ConfMap& GetConfMap() const { return confMap_; }
  void AddModule(Module module);
  void AddModules(std::vector<Module> modules);
  // The handle lists of the modules that brought front-server handles, in module order.
  const std::vector<httpserver::conf::ModuleConf>& GetHttpConfs() const { return httpConfs_; }
  void SetLogo(std::string name, std::string logo);
  void SetState(std::string state);
  // The state, and the run state derived from it.
  std::pair<std::string, std::string> GetState() const;

  // Where every service's bus client connects; set by the bus service at its start.
  void SetIPCContext(ipc::Conf context);
  // A new client of the bus per call. Fatal (the process ends with status 1)
  // while no context is set: a service asked before the bus started.
  ipc::ClientPtr GetIPCClient();
  // A new event-log client over a new bus client.
  eventlog::client::ClientPtr GetEventClient();

  void RegisterPostStartFunc(std::string name, Hook hook);
  void RegisterPreStopFunc(std::string name, Hook hook);
  void RegisterReadyFunc(std::string name, Hook hook);

  // The root context: stop is requested when the stop begins.
  std::stop_token Context() const { return stopSource_.get_token(); }
  const logging::LoggerPtr& GetLogger() const { return logger_; }
  const logging::LoggerPtr& ServiceRootLogger() const { return svcRootLogger_; }
  // The one REST engine of the process, on which every service registers its routes.
  const std::shared_ptr<api::Engine>& Engine() const { return engine_; }
  const env::Dir& GetWorkDir() const { return dir_; }
  DIPool& Container() { return container_; }
  // The service constructed under that name, or nullptr.
  ServicePtr GetSvc(std::string_view name) const;

  // Boots, runs until a quit or reload signal, and stops in order. Fails when
  // the boot was aborted by a fatal error (everything is stopped all the same).
  std::expected<void, std::string> Boot();
  // The orderly stop; `panic` is a fatal error caught on the main task, if any.
  std::expected<void, std::string> Stop(std::optional<std::string> panic = std::nullopt);

 private:
  enum class Wake { Quit, Reload };

  void RunBootTask();
  void BootModules();
  void RunHooks(const char* kind, const std::map<std::string, Hook>& hooks);
  void ModuleBanner(const std::string& name, size_t pos, size_t count, const char* status) const;
  void SignalLoop(std::stop_token stop);
  void PushQuit();
  Wake WaitForWake();
  void StopModules();
  void DumpPanic(const std::string& what) const;

  std::string name_;
  std::string logo_;
  std::stop_source stopSource_;
  std::vector<Module> modules_;  // written only by the boot task before the stop reads it
  std::vector<httpserver::conf::ModuleConf> httpConfs_;  // filled before Boot, read-only afterwards
  DIPool container_;
  env::Dir dir_;
  confmap::ConfMap confMap_;  // merged before Boot, read-only afterwards
  logging::LoggerPtr logger_;
  logging::LoggerPtr svcRootLogger_;
  std::shared_ptr<api::Engine> engine_;  // made with the root logger, right after it

  mutable std::mutex mutex_;  // guards the hook tables, state_, rstate_ and ipcContext_
  std::optional<ipc::Conf> ipcContext_;
  std::map<std::string, Hook> postStarts_;
  std::map<std::string, Hook> preStops_;
  std::map<std::string, Hook> readys_;
  std::string state_ = "normal";
  std::string rstate_;

  std::mutex wakeMutex_;  // guards quit_, reload_, bootError_
  std::condition_variable wakeCv_;
  bool quit_ = false;  // each a queue of capacity one: a second signal is dropped
  bool reload_ = false;
  std::optional<std::string> bootError_;

  std::jthread rotatorTask_;
  std::jthread signalTask_;
  std::jthread bootTask_;
};

}  // namespace hub::bootstrap
