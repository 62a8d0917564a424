#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "hub/runtime/ipc/client/client.hpp"

namespace hub::ipc {

// A client of the broker in this process: no connection, and subscribers are
// called on the publisher's thread before Publish returns.
class InlineClient final : public Client {
 public:
  InlineClient(std::shared_ptr<common::mqtt::Broker> broker, logging::LoggerPtr logger);

  void Publish(std::string_view topic, Payload payload) override;
  void Subscribe(std::string_view filter, SubscribeCallback callback) override;
  void UnSubscribe(std::string_view filter) override;

 private:
  std::shared_ptr<common::mqtt::Broker> broker_;
  logging::LoggerPtr logger_;
  // Subscription identifier last used per filter. Not guarded: a client
  // belongs to one service, whose subscribe calls do not overlap.
  std::map<std::string, std::uint32_t, std::less<>> record_;
};

}  // namespace hub::ipc
