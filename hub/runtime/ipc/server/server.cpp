#include "hub/runtime/ipc/server/server.hpp"

#include <openssl/crypto.h>

#include "common/mqtt/broker.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/ipc/server/hook.hpp"

namespace hub::ipc::server {

namespace {

constexpr const char* kDefaultAddr = "127.0.0.1:59001";

bool SameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

Service::Service(bootstrap::BootManager& boot, bootstrap::ServiceRootPtr root, logging::LoggerPtr logger,
                 confmap::ConfMap conf)
    : boot_(boot), root_(std::move(root)), logger_(std::move(logger)), conf_(std::move(conf)) {}

Service::~Service() = default;

std::expected<void, std::string> Service::Start() {
  Settings settings;
  if (auto bound = conf_.BindJSON(settings); !bound) {
    logger_->Errorf("invalid ipcServer settings, err: {}", bound.error());
  }
  if (settings.Addr.empty()) settings.Addr = kDefaultAddr;

  auto hook = std::make_shared<Hook>();
  common::mqtt::BrokerOptions options;
  options.listen_address = settings.Addr;
  options.observer = hook;
  // The listener is on the loopback interface, but every local user can reach
  // it: only programs that know the bus's credentials get in.
  options.authenticate = [user = settings.UserName,
                          password = settings.Password](const common::mqtt::Credentials& c) {
    return SameSecret(c.user_name.value_or(""), user) & SameSecret(c.password.value_or(""), password);
  };
  options.log = [log = logger_](common::mqtt::LogLevel level, std::string_view text) {
    switch (level) {
      case common::mqtt::LogLevel::kDebug:
        log->Debug(text);
        break;
      case common::mqtt::LogLevel::kInfo:
        log->Info(text);
        break;
      case common::mqtt::LogLevel::kWarning:
        log->Warn(text);
        break;
      case common::mqtt::LogLevel::kError:
        log->Error(text);
        break;
    }
  };
  server_ = std::make_shared<common::mqtt::Broker>(std::move(options));
  if (auto started = server_->Start(); !started) {
    logger_->Fatalf("failed to listen on {}, err: {}", settings.Addr, started.error().message);
  }
  hook->WaitReady();

  ipc::Conf context;
  context.InlineServer = server_;
  boot_.SetIPCContext(std::move(context));
  return {};
}

std::expected<void, std::string> Service::Stop() {
  if (server_) server_->Stop();
  return {};
}

bootstrap::ServiceNewFunc NewSvcFunc(bootstrap::BootManager& boot) {
  return [&boot](const bootstrap::ServiceRootPtr& root) -> bootstrap::ServicePtr {
    auto [conf, found] = root->GetConfMap().GetConfMap("ipcServer");
    (void)found;  // a missing section is an empty one
    return std::make_shared<Service>(boot, root, root->GetLogger(), std::move(conf));
  };
}

}  // namespace hub::ipc::server
