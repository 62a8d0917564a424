/*
 * Turns an event into one JSON message on the bus; code 10004 goes out on events/raw/10004.
 */
#include "hub/runtime/eventlog/client/client.hpp"

namespace hub::eventlog::client {

namespace {

class clientImpl final : public Client {
 public:
  explicit clientImpl(ipc::ClientPtr ipc) : ipc_(std::move(ipc)) {}

  std::expected<void, std::string> Post(const events::PostContext& post) override {
    if (!ipc_) return std::unexpected("no bus client");
    ipc_->Publish("events/raw/" + std::to_string(post.Code), ipc::Payload(events::EncodePostContext(post)));
    // Success means that the message was handed to the bus client, not that the event was stored.
    return {};
  }

 private:
  const ipc::ClientPtr ipc_;
};

}  // namespace

ClientPtr New(ipc::ClientPtr ipc) { return std::make_shared<clientImpl>(std::move(ipc)); }

}  // namespace hub::eventlog::client
