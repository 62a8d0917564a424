#pragma once

// The service httpServer: the hub's front HTTPS server on TCP 443. Its
// post-start hook makes sure the certificate exists, generates the front
// server's configuration from the built-in template and every module's
// handles, and starts the proxy on a task of its own, which serves until the
// process ends.

#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/front/config.hpp"
#include "hub/runtime/bootstrap/service.hpp"
#include "hub/runtime/httpserver/conf/conf.hpp"

namespace hub::api {
class Engine;
}

namespace hub::httpserver {

// The built-in template of the configuration, in the front server's language.
extern const std::string_view kServerConfigTemplate;
// The name of the debug copy of the generated configuration in the runtime
// module's tmp directory.
inline constexpr std::string_view kDebugConfigName = "front.conf";

// The certificate and key the front server uses: server.crt and server.key
// in the install root's default directory.
std::filesystem::path CertFile();
std::filesystem::path KeyFile();

// The configuration text: the template with the handles of every list (in
// order) and the port, certificate and key put in. `enabled`, `address`
// and `handles` do not enter the text.
std::string GenerateServerConfig(const std::vector<conf::ModuleConf>& moduleConfs, bool enabled,
                                 const std::string& address, int port, const std::string& cert,
                                 const std::string& key, const std::vector<conf::Handle>& handles);

// Makes a self-signed certificate for 127.0.0.1 (RSA 2048, 365 days) and its
// key (mode 0600) when the certificate is missing, and also when the key is
// missing, unreadable or not the certificate's: the server could not start
// with them.
std::expected<void, std::string> ensureTLSCertExists(const std::filesystem::path& certPath,
                                                     const std::filesystem::path& keyPath);

// Adapts the text to the proxy's own configuration, logging on standard error.
std::expected<common::front::Config, std::string> loadConfigWithLogger(std::string_view text);

// Runs the proxy for a configuration text.
struct FrontServer {
  std::string text;
  // Adapts, loads and serves until `stop` is requested. A text that cannot
  // be adapted or a server that cannot start ends the process with status 1.
  void start(std::stop_token stop) const;
};

class Service final : public bootstrap::Service {
 public:
  Service(bootstrap::ServiceRootPtr root, std::shared_ptr<api::Engine> engine, logging::LoggerPtr log,
          conf::ServerConf conf);
  ~Service() override;

  std::expected<void, std::string> Start() override { return {}; }
  // The front server is not stopped with the hub: it serves until the process ends.
  std::expected<void, std::string> Stop() override { return {}; }

  // The post-start hook "httpServer".
  std::expected<void, std::string> PostStart();

 private:
  bootstrap::ServiceRootPtr root_;
  std::shared_ptr<api::Engine> engine_;  // held, not used
  logging::LoggerPtr log_;
  conf::ServerConf conf_;
  std::jthread front_;  // written by the boot task's hook only
};

// The ServiceNewFunc of httpServer.
bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::httpserver
