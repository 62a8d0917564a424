#pragma once

#include <expected>
#include <memory>
#include <string>

#include "hub/runtime/bootstrap/service.hpp"

namespace common::mqtt {
class Broker;
}

namespace hub::ipc::server {

// The bus settings of runtime.ipcServer.
struct Settings {
  std::string Addr = "127.0.0.1:59001";
  // What an outside program must present at CONNECT; in-process clients need
  // none. A password left at the built-in one, or empty, is replaced by a
  // random one of this process (see ipc::ProcessBusCredentials).
  std::string UserName;
  std::string Password;
  static auto Binding() {
    using namespace confmap::binding;
    return Record(Field("addr", &Settings::Addr), Field("userName", &Settings::UserName),
                  Field("password", &Settings::Password));
  }
};

// The operator's file in the service's configuration folder
// (conf/runtime/ipcServer/settings.json under the install root) whose keys
// win over runtime.ipcServer: how an install sets a bus password of its own.
inline constexpr const char* kSettingsFile = "settings.json";

// `section` with `dir`/settings.json laid over it; `section` itself when the
// file does not exist. An error when the file cannot be read, is larger than
// 64 KiB or is not a JSON object.
std::expected<confmap::ConfMap, std::string> WithSettingsFile(const confmap::ConfMap& section,
                                                              const std::string& dir);

// A random bus password (64 hexadecimal digits); empty when the system's
// random source fails.
std::string NewBusPassword();

// The service ipcServer: the hub's message bus, an MQTT broker inside the
// process with a TCP listener on the loopback interface for programs on the
// same host.
class Service final : public bootstrap::Service {
 public:
  Service(bootstrap::BootManager& boot, bootstrap::ServiceRootPtr root, logging::LoggerPtr logger,
          confmap::ConfMap conf);
  ~Service() override;

  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override;

 private:
  bootstrap::BootManager& boot_;
  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr logger_;
  confmap::ConfMap conf_;
  std::shared_ptr<::common::mqtt::Broker> server_;
};

// The constructor the module table registers for ipcServer.
bootstrap::ServiceNewFunc NewSvcFunc(bootstrap::BootManager& boot);

}  // namespace hub::ipc::server
