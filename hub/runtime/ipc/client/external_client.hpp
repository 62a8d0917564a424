#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/runtime/ipc/client/client.hpp"

namespace mqtt {
class async_client;
}

namespace hub::ipc {

// A client of the bus's TCP listener, for programs on the hub's host. It
// reconnects by itself, but with a clean session: subscriptions made before a
// lost connection are gone, and a program that needs them subscribes again.
class ExternalClient final : public Client {
 public:
  // Connects once; nullptr (with the failure logged) when that fails.
  static std::shared_ptr<ExternalClient> Connect(const logging::LoggerPtr& logger, const Conf& conf);
  ~ExternalClient() override;

  void Publish(std::string_view topic, Payload payload) override;
  void Subscribe(std::string_view filter, SubscribeCallback callback) override;
  void UnSubscribe(std::string_view filter) override;

  // "connected" or "disconnected".
  std::string State() const;

 private:
  struct Route {
    std::string filter;
    SubscribeCallback callback;
  };

  ExternalClient(logging::LoggerPtr logger, std::unique_ptr<mqtt::async_client> client);
  void Deliver(const std::string& topic, const Payload& payload);

  logging::LoggerPtr logger_;
  std::unique_ptr<mqtt::async_client> client_;
  std::mutex routesMutex_;  // guards routes_; never held while a callback runs
  std::vector<Route> routes_;
};

}  // namespace hub::ipc
