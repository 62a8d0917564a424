#include "hub/runtime/ipc/client/client.hpp"

#include "hub/runtime/ipc/client/external_client.hpp"
#include "hub/runtime/ipc/client/inline_client.hpp"

namespace hub::ipc {

ClientPtr New(const logging::LoggerPtr& logger, const Conf& conf) {
  if (!conf.InlineServer) return ExternalClient::Connect(logger, conf);
  return std::make_shared<InlineClient>(conf.InlineServer, logger);
}

}  // namespace hub::ipc
