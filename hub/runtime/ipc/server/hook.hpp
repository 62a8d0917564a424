#pragma once

#include <future>
#include <mutex>

#include "common/mqtt/broker.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::ipc::server {

// Logs what passes through the bus (never a payload's content) and tells the
// service when the broker has started.
class Hook final : public ::common::mqtt::BrokerObserver {
 public:
  Hook();

  // Waits up to 5 s for the broker's start.
  void WaitReady();

  void OnStarted() override;
  void OnConnect(std::string_view clientId) override;
  void OnDisconnect(std::string_view clientId, std::string_view error, bool expire) override;
  void OnSubscribed(std::string_view clientId, std::span<const ::common::mqtt::TopicSubscription> requested,
                    std::span<const std::uint8_t> returnCodes) override;
  void OnUnsubscribed(std::string_view clientId, std::span<const std::string> filters) override;
  void OnPublish(std::string_view clientId, std::string_view topic,
                 const ::common::mqtt::Payload& payload) override;
  void OnPublished(std::string_view clientId, std::string_view topic,
                   const ::common::mqtt::Payload& payload) override;

 private:
  void PayloadLine(const ::common::mqtt::Payload& payload);

  logging::LoggerPtr logger_;
  const bool logPayloadSize_;  // DEBUG set to anything: also log each payload's length
  std::once_flag startedOnce_;
  std::promise<void> started_;
  std::future<void> startedFuture_;
};

}  // namespace hub::ipc::server
