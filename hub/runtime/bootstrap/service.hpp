#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "hub/runtime/bootstrap/dipool.hpp"
#include "hub/runtime/confmap/confmap.hpp"
#include "hub/runtime/env/env.hpp"
#include "hub/runtime/eventlog/client/client.hpp"
#include "hub/runtime/httpserver/conf/conf.hpp"
#include "hub/runtime/ipc/client/client.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::database {
class ServiceDB;
}

namespace hub::api {
class Route;
}

namespace hub::bootstrap {

class BootManager;

// A named function run at a point of the boot or stop.
using Hook = std::function<std::expected<void, std::string>()>;

// What every hub service implements.
class Service {
 public:
  virtual ~Service() = default;
  // A constructor of an interface for the dependency registry, or nothing.
  virtual std::optional<Constructor> Export() { return std::nullopt; }
  virtual std::expected<void, std::string> Start() = 0;
  virtual std::expected<void, std::string> Stop() = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// What every service is given at construction.
class ServiceRoot {
 public:
  virtual ~ServiceRoot() = default;
  // Ends (stop requested) when the hub begins to stop.
  virtual std::stop_token Context() const = 0;
  virtual BootManager& GetBootManager() const = 0;
  // The module's section of the configuration.
  virtual confmap::ConfMap GetConfMap() const = 0;
  // The service's logger, with the field service=<module>.<service>.
  // A new client of the hub's message bus; ends the process while the bus
  // (service ipcServer) has not started.
  virtual ipc::ClientPtr GetIPCClient() const = 0;
  // A new event-log client over a new bus client (see GetIPCClient).
  virtual eventlog::client::ClientPtr GetEventClient() const = 0;
  virtual logging::LoggerPtr GetLogger() const = 0;
  // The service's database handle, made on first use; nullptr (and an error
  // logged) while no DbManager is registered, and a later call tries again.
  virtual std::shared_ptr<database::ServiceDB> GetServiceDB() const = 0;
  virtual const env::Dir& GetWorkDir() const = 0;
  virtual void RegisterPostStartFunc(std::string name, Hook hook) = 0;
  // The hub's REST engine, seen as a Route: paths registered through it have no prefix.
  virtual std::shared_ptr<api::Route> Route() const = 0;
};
using ServiceRootPtr = std::shared_ptr<ServiceRoot>;

using ServiceNewFunc = std::function<ServicePtr(const ServiceRootPtr&)>;

// One entry of a module's service list.
struct ServiceMeta {
  std::string Name;
  ServiceNewFunc NewFunc;
  bool Disable = false;
  ServicePtr service;  // set once the boot task has constructed it; the stop uses it
};

struct Module {
  std::string Name;
  bool Disable = false;
  std::string ConfMap;  // the module's built-in defaults (a JSON text), or empty
  std::vector<ServiceMeta> Services;
  // Front-server handles the module brings along.
  httpserver::conf::ModuleConf HttpConf;
};

}  // namespace hub::bootstrap
