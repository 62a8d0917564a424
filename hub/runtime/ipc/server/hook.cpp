/*
 * Turns broker events into log lines and lets the thread that starts the broker wait until it is
 * up. OnStarted fulfils a promise whose future WaitReady watches, so the two may run on different
 * threads and in either order. The message callbacks share one helper, which adds the payload's
 * length if DEBUG was set when the hook was constructed.
 */
#include "hub/runtime/ipc/server/hook.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace hub::ipc::server {

namespace {

// An empty DEBUG counts as unset, but DEBUG=0 counts as set, since the value itself is not
// interpreted.
bool DebugSet() {
  const char* v = std::getenv("DEBUG");
  return v != nullptr && *v != '\0';
}

}  // namespace

Hook::Hook()
    : logger_(logging::NewWithField("origin", "ipcServer")),
      logPayloadSize_(DebugSet()),
      startedFuture_(started_.get_future()) {
  logger_->Debug("initialised");
}

void Hook::WaitReady() {
  // Waiting does not consume the future, so a later call is valid. A timeout is only logged: the
  // caller gets no result and carries on.
  if (startedFuture_.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    logger_->Info("started");
  } else {
    logger_->Error("start timeout");
  }
}

void Hook::OnStarted() {
  // A second set_value on the same promise would throw std::future_error; with call_once a
  // repeated start event reaches only the log line.
  std::call_once(startedOnce_, [this] { started_.set_value(); });
  logger_->Debug("start event received");
}

void Hook::OnConnect(std::string_view clientId) { logger_->Debugln("client connected", "client", clientId); }

void Hook::OnDisconnect(std::string_view clientId, std::string_view error, bool expire) {
  if (error.empty()) {
    logger_->Debugln("client disconnected", "client", clientId, "expire", expire);
  } else {
    logger_->Debugln("client disconnected", "client", clientId, "expire", expire, "error", error);
  }
}

void Hook::OnSubscribed(std::string_view clientId, std::span<const ::common::mqtt::TopicSubscription> requested,
                        std::span<const std::uint8_t> returnCodes) {
  std::vector<std::string_view> filters;
  for (const auto& s : requested) filters.push_back(s.filter);
  // The codes print as numbers, so 0 and 1 give "qos=[0 1]".
  logger_->Debugln(fmt::format("subscribed qos=[{}]", fmt::join(returnCodes, " ")), "client", clientId,
                   "filters", fmt::format("[{}]", fmt::join(filters, " ")));
}

void Hook::OnUnsubscribed(std::string_view clientId, std::span<const std::string> filters) {
  logger_->Debugln("unsubscribed", "client", clientId, "filters",
                   fmt::format("[{}]", fmt::join(filters, " ")));
}

void Hook::OnPublish(std::string_view clientId, std::string_view topic,
                     const ::common::mqtt::Payload& payload) {
  logger_->Debugln("received from client:", clientId, "topic:", topic);
  PayloadLine(payload);
}

void Hook::OnPublished(std::string_view clientId, std::string_view topic,
                       const ::common::mqtt::Payload& payload) {
  logger_->Debugln("published to client:", clientId, "topic:", topic);
  PayloadLine(payload);
}

void Hook::PayloadLine(const ::common::mqtt::Payload& payload) {
  // Only the length: payloads may carry anything, credentials included.
  if (logPayloadSize_) logger_->Debugln("\t", "payload", payload.size());
}

}  // namespace hub::ipc::server
