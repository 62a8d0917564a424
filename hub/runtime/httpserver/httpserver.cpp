/*
 * Binds the section httpServer, registers a post-start hook and, when the hook runs, brings the
 * front server up. PostStart goes from certificate to handles to configuration text, then hands
 * the text to a thread of its own. New must come first, since it builds the service that the hook
 * later locks.
 */
#include "hub/runtime/httpserver/httpserver.hpp"

#include "hub/internal/file/file.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/bootstrap/boot_manager.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/env/env.hpp"

namespace hub::httpserver {

Service::Service(bootstrap::ServiceRootPtr root, std::shared_ptr<api::Engine> engine, logging::LoggerPtr log,
                 conf::ServerConf conf)
    : root_(std::move(root)), engine_(std::move(engine)), log_(std::move(log)), conf_(std::move(conf)) {}

// Destroying front_ requests a stop and joins, so the destructor waits until FrontServer::start
// returns.
Service::~Service() = default;

std::expected<void, std::string> Service::PostStart() {
  if (auto made = ensureTLSCertExists(CertFile(), KeyFile()); !made) {
    log_->Panicln("failed to create TLS certificate, err:", made.error());
  }
  std::vector<conf::ModuleConf> lists = root_->GetBootManager().GetHttpConfs();
  // The section's own handles come last, behind those of the modules.
  lists.push_back(conf::ModuleConf{conf_.Handles});
  conf_.Cert = CertFile().string();
  conf_.Key = KeyFile().string();
  std::string text =
      GenerateServerConfig(lists, conf_.Enabled, conf_.Address, conf_.Port, conf_.Cert, conf_.Key, conf_.Handles);
  if (file::FileExists(env::DebugMarkerPath())) {
    // Only a copy to look at: the server runs on the text in memory.
    (void)root_->GetWorkDir().TmpDir.WriteFile(kDebugConfigName, text);
  }
  // The text is moved into the thread's closure, so the debug copy above has to be written first.
  front_ = std::jthread([server = FrontServer{std::move(text)}](std::stop_token stop) { server.start(stop); });
  return {};
}

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root) {
  auto log = root->GetLogger();
  conf::ServerConf conf;
  auto section = root->GetConfMap().GetConfMap("httpServer").first;
  if (auto bound = section.BindJSON(conf); !bound) log->Panicln("failed to unmarshal config, err:", bound.error());
  auto engine = bootstrap::GetInterface<api::Engine>(*root);
  if (!engine) log->Panicln("failed to get engine, err:", engine.error());
  auto service = std::make_shared<Service>(root, *engine, log, std::move(conf));
  // A weak pointer keeps the registered hook from holding the service alive.
  root->RegisterPostStartFunc("httpServer", [weak = std::weak_ptr<Service>(service)] {
    auto self = weak.lock();
    if (!self) return std::expected<void, std::string>(std::unexpected("service gone"));
    return self->PostStart();
  });
  return service;
}

}  // namespace hub::httpserver
