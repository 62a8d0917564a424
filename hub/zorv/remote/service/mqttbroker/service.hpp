#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/pkg/quarn/broker/config.hpp"
#include "hub/runtime/bootstrap/service.hpp"

namespace hub::quarn::broker {
class Broker;
}

namespace hub::remote::mqttbroker {

// How long Start waits for the broker to take an MQTT connection: a pause
// between attempts and an upper bound, after which Start fails rather than
// holding the boot for ever (a plain port held by a program that never
// answers MQTT would otherwise hang the hub).
// The broker runs in this process and takes connections within milliseconds
// of its start, so a few seconds are ample.
struct ReadinessWait {
  std::chrono::milliseconds pause{200};
  std::chrono::milliseconds bound{10'000};
  // One attempt: the TCP connect and the CONNACK.
  std::chrono::milliseconds attempt{2'000};
};

// Service `mqttBroker` of module `remoteDeviceHub`: runs the hub's
// device-facing MQTT broker, plain MQTT on mqtt.broker.port and TLS-PSK on
// mqtt.broker.tlsPort, each device's key looked up through the provisioning
// service.
class Service final : public bootstrap::Service {
 public:
  // Throws (a panic) when a port setting is missing.
  explicit Service(bootstrap::ServiceRootPtr root, ReadinessWait wait = {});
  ~Service() override;

  std::optional<bootstrap::Constructor> Export() override { return std::nullopt; }
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override;

  // The key lookup through the provisioning service, or none when it
  // cannot be resolved.
  quarn::broker::PSKLookup getDevicePSK() const;

  const quarn::broker::Config& secureConfig() const { return *secureConfig_; }

 private:
  std::expected<void, std::string> WaitReady();

  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr logger_;
  // The broker package's own default, kept beside the one that runs.
  std::shared_ptr<const quarn::broker::Config> config_;
  std::shared_ptr<quarn::broker::Config> secureConfig_;
  std::shared_ptr<quarn::broker::Broker> broker_;  // never set
  std::shared_ptr<quarn::broker::Broker> secureBroker_;
  ReadinessWait wait_;
};

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

// True when a TCP connection to "host:port" succeeds (it is closed at once).
bool isPortOpen(std::string_view address);

// One MQTT 3.1.1 connection attempt (clean session, keep-alive 30 s, no
// client identifier) to "host:port"; an error text unless the broker
// accepted it. The connection is closed with DISCONNECT.
std::expected<void, std::string> TryMqttConnect(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace hub::remote::mqttbroker
