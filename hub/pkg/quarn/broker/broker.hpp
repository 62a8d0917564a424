#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/pkg/quarn/broker/config.hpp"

namespace hub::quarn::broker {

class BrokerImpl;

struct Error {
  std::string message;
};

// The hub's device-facing MQTT 3.1.1 broker: plain TCP and TLS-PSK
// listeners, QoS 0-2, retained messages, wills, and an online/offline notice
// per client on "$SYS/broker/connection/clients/<client id>".
class Broker {
 public:
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Opens the listeners the configuration asks for and starts serving. A port
  // that cannot be bound is tried again every second.
  void Start();
  // Closes the listeners and every connection (no wills) and waits for the
  // broker's threads.
  void Stop();

  // The bound ports (useful with port "0"); 0 while not listening.
  std::uint16_t PlainPort() const;
  std::uint16_t TlsPort() const;

  const std::string& id() const;

  // Closes every connection admitted under the PSK identity (compared as a
  // UUID when it is one), and any such connection still being admitted,
  // once its key has been withdrawn: the key lookup only refuses new
  // handshakes. Any thread.
  void CloseIdentity(std::string_view pskIdentity);

  // The plug-in hooks.
  bool CheckConnectAuth(std::string_view clientID, std::string_view username,
                        std::string_view password) const;
  bool CheckTopicAuth(std::string_view action, std::string_view clientID, std::string_view username,
                      std::string_view ip, std::string_view topic) const;
  bool Publish(const Elements& e) const;

 private:
  friend std::expected<std::unique_ptr<Broker>, Error> NewBroker(std::optional<Config> config);
  explicit Broker(std::shared_ptr<BrokerImpl> impl);
  std::shared_ptr<BrokerImpl> impl_;
};

// Builds a broker (no listener yet); without a configuration, DefaultConfig().
std::expected<std::unique_ptr<Broker>, Error> NewBroker(std::optional<Config> config = std::nullopt);

// A random version-4 UUID in canonical text.
std::string GenUniqueId();

}  // namespace hub::quarn::broker
