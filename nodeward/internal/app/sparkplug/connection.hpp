#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/log.hpp"
#include "nodeward/internal/app/msgqueue/msgqueue.hpp"
#include "nodeward/internal/app/sparkplug/certificate/certificate.hpp"
#include "nodeward/internal/app/sparkplug/message/topic.hpp"
#include "nodeward/pkg/common/clock.hpp"

// The host's one MQTT connection: STATE birth and death certificates, the
// node topic subscriptions, and the reconnection that renews the will.
namespace nodeward::sparkplug {

using Logger = ::common::log::Logger;

inline constexpr std::chrono::seconds kConnectWait{3};

// The pause before reconnection attempt `attempt` (1, 2, …) after a loss:
// 1 s doubling up to 5 s.
std::chrono::milliseconds DefaultReconnectPause(int attempt);

class NodewardConfig final : public message::Publisher {
 public:
  // Filled before Connect and read-only afterwards.
  std::string Broker;  // "tcp://host:port" or "tls://host:port"
  std::string CAFile, CertFile, KeyFile;  // used with "tls" only
  std::string ClientID;                   // a random UUID when empty
  std::string Username;
  std::chrono::seconds ConnectTimeout{30};
  std::chrono::seconds Keepalive{30};
  std::chrono::seconds PingTimeout{10};
  msgqueue::Queue* Queue = nullptr;
  const nodeward::common::Clock* clock = &nodeward::common::SystemClock();
  std::function<std::chrono::milliseconds(int)> ReconnectPause = DefaultReconnectPause;
  // Ends the "State Message: %s" entry; the hub's host logs it without.
  std::string StateMessageEnd = "\n";
  Logger log;  // "sparkplug-host"

  NodewardConfig();
  ~NodewardConfig() override;

  // Connects within kConnectWait; the failure's text when it cannot (the
  // program entry ends the process with it).
  std::expected<void, std::string> Connect();

  // After a first Connect that failed: the reconnection task keeps trying,
  // with ReconnectPause between attempts, for a host that must not end
  // with its broker.
  void RetryInBackground();

  void UpdateCertificate(certificate::Certificate birth, certificate::Certificate death);
  certificate::Certificate BirthCert() const;
  certificate::Certificate DeathCert() const;
  bool Connected() const;

  // "spBv1.0/STATE/<client id>"
  std::string StateTopic() const;

  bool IsConnected() const override;
  Outcome PublishAndWait(const std::string& topic, const std::string& payload, std::chrono::milliseconds wait,
                         std::string& error) override;

  // Ends the reconnection task. The connection stays open: the process end
  // closes it without DISCONNECT, so the broker publishes the will.
  void Stop();

 private:
  struct Impl;
  void onConnect();
  void onReconnecting();
  void onDisconnect(const std::string& cause);
  void ReconnectLoop(std::stop_token stop);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;  // guards birth_, death_, connected_, lost_
  std::condition_variable_any cv_;
  certificate::Certificate birth_, death_;
  bool connected_ = false;
  bool lost_ = false;
  std::jthread reconnector_;
};

}  // namespace nodeward::sparkplug
