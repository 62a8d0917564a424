#include "hub/runtime/ipc/client/client.hpp"

#include <mutex>

#include "hub/runtime/ipc/client/external_client.hpp"
#include "hub/runtime/ipc/client/inline_client.hpp"

namespace hub::ipc {

namespace {
std::mutex busCredentialsMutex;  // guards busCredentials
BusCredentials busCredentials;
}  // namespace

BusCredentials ProcessBusCredentials() {
  std::lock_guard lock(busCredentialsMutex);
  return busCredentials;
}

void SetProcessBusCredentials(BusCredentials credentials) {
  std::lock_guard lock(busCredentialsMutex);
  busCredentials = std::move(credentials);
}

ClientPtr New(const logging::LoggerPtr& logger, const Conf& conf) {
  if (!conf.InlineServer) return ExternalClient::Connect(logger, conf);
  return std::make_shared<InlineClient>(conf.InlineServer, logger);
}

}  // namespace hub::ipc
