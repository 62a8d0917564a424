/*
 * Builds the table from which the daemon is booted: each module pairs its default configuration
 * with the functions that create its services. No service is created here; the table carries the
 * New functions for the boot manager to use. RunDaemon passes the result to AddModules before it
 * calls Boot.
 */
#include "hub/products/prax/cmd/prax/modules.hpp"

#include "hub/internal/ntp/service.hpp"
#include "hub/products/prax/cmd/prax/config_texts.hpp"
#include "hub/products/prax/cmd/prax/product_service.hpp"
#include "hub/runtime/auth/service/service.hpp"
#include "hub/runtime/database/manager/service.hpp"
#include "hub/runtime/eventlog/service.hpp"
#include "hub/runtime/httpserver/httpserver.hpp"
#include "hub/runtime/ipc/server/server.hpp"
#include "hub/runtime/server/api_server.hpp"
#include "hub/zorv/device/collection/service.hpp"
#include "hub/zorv/device/manager/manager.hpp"
#include "hub/zorv/remote/service/dps/service.hpp"
#include "hub/zorv/remote/service/mqttbroker/service.hpp"
#include "hub/zorv/remote/service/prax/service.hpp"
#include "hub/zorv/remote/service/sparkplugb/service.hpp"

namespace hub::prax {

// boot is needed for ipcServer alone, whose NewSvcFunc is called while the table is built and
// returns the function to store; the other entries name their New function directly.
std::vector<bootstrap::Module> Modules(bootstrap::BootManager& boot) {
  using bootstrap::Module;
  using bootstrap::ServiceMeta;
  // Product comes last because its service looks up the provisioning, prax and device manager
  // interfaces in Start. A failed lookup there is only logged, so placed earlier it would start
  // without them and answer 500 to requests that need them. Product has no defaults of its own,
  // hence no ConfMap.
  return {
      Module{.Name = "runtime",
             .ConfMap = std::string(kRuntimeDefaults),
             .Services = {ServiceMeta{.Name = "database", .NewFunc = database::manager::New},
                          ServiceMeta{.Name = "authManager", .NewFunc = auth::New},
                          ServiceMeta{.Name = "ipcServer", .NewFunc = ipc::server::NewSvcFunc(boot)},
                          ServiceMeta{.Name = "apiServer", .NewFunc = runtime::server::New},
                          ServiceMeta{.Name = "eventMgr", .NewFunc = eventlog::New},
                          ServiceMeta{.Name = "httpServer", .NewFunc = httpserver::New}}},
      Module{.Name = "devicemgr",
             .ConfMap = std::string(kDevicemgrDefaults),
             .Services = {ServiceMeta{.Name = "device-collection", .NewFunc = device::collection::New},
                          ServiceMeta{.Name = "devicemgr", .NewFunc = device::manager::New}}},
      Module{.Name = "remoteDeviceHub",
             .ConfMap = std::string(kRemoteDeviceHubDefaults),
             .Services = {ServiceMeta{.Name = "device provision service", .NewFunc = remote::dps::New},
                          ServiceMeta{.Name = "mqttBroker", .NewFunc = remote::mqttbroker::New},
                          ServiceMeta{.Name = "ntp-server", .NewFunc = ntp::New},
                          ServiceMeta{.Name = "prax-receiver", .NewFunc = remote::prax::New},
                          ServiceMeta{.Name = "sparkplugb", .NewFunc = remote::sparkplugb::New}}},
      Module{.Name = "Product",
             .Services = {ServiceMeta{.Name = "prax service", .NewFunc = prax::product::New}}},
  };
}

}  // namespace hub::prax
