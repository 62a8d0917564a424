#pragma once

// The receiver: device messages on the prax topics of every device turned
// into device record updates and messages on the hub's IPC bus.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hub/runtime/ipc/client/client.hpp"
#include "hub/runtime/logging/logger.hpp"
#include "hub/zorv/remote/service/prax/connection.hpp"

namespace hub::device::manager {
class DeviceManager;
}

namespace hub::remote::prax {

class PraxReceiver {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  PraxReceiver(std::shared_ptr<Connection> client, logging::LoggerPtr logger,
               std::shared_ptr<device::manager::DeviceManager> dmMgr, ipc::ClientPtr ipc,
               Clock clock = nullptr);
  // Waits for a delivery under way; none reaches the receiver afterwards.
  ~PraxReceiver();
  PraxReceiver(const PraxReceiver&) = delete;
  PraxReceiver& operator=(const PraxReceiver&) = delete;

  // Subscribes to the five prax filters (renewed on every reconnection).
  void init();
  void onMessageReceived(const std::string& topic, const std::string& payload);
  void parseMessage(std::string_view topic, std::string_view payload);

  void statusHandler(std::string_view payload, const std::string& deviceId);
  void telemetryHandler(std::string_view payload, const std::string& deviceId);
  void logHandler(std::string_view payload, const std::string& deviceId);
  void deviceHandler(std::string_view payload, const std::string& deviceId);

 private:
  void Relay(const std::string& topic, std::string_view payload);

  std::shared_ptr<Connection> client_;
  logging::LoggerPtr logger_;
  std::shared_ptr<device::manager::DeviceManager> dmMgr_;
  ipc::ClientPtr ipc_;
  Clock clock_;
  // The connection can outlive the receiver and may be delivering a message
  // as it goes: deliveries pass this gate, which the destructor closes.
  struct Gate {
    std::mutex mutex;
    PraxReceiver* receiver = nullptr;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace hub::remote::prax
