#pragma once

#include <expected>
#include <memory>
#include <string>

#include "hub/runtime/eventlog/events/events.hpp"
#include "hub/runtime/ipc/client/client.hpp"

namespace hub::eventlog::client {

// How a service submits an event to the event log: by its catalogue code,
// over the bus. Nothing is formed or stored here; the event log publishes
// the stored event on "events/log/<code>".
class Client {
 public:
  virtual ~Client() = default;
  // Publishes the record as JSON on "events/raw/<code>" (QoS 0, not
  // retained). Bus failures go to the bus client's log and are not returned.
  virtual std::expected<void, std::string> Post(const events::PostContext& post) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// A client publishing through `ipc`.
ClientPtr New(ipc::ClientPtr ipc);

}  // namespace hub::eventlog::client
