#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/mqtt/packet.hpp"

namespace common::mqtt {

namespace detail {
class BrokerCore;
}

// The client identifier under which the broker reports what its in-process
// clients do.
inline constexpr std::string_view kInProcessClientId = "inline";

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// What a CONNECT presents; the views last for the call only.
struct Credentials {
  std::string_view client_id;
  std::optional<std::string_view> user_name;
  std::optional<std::string_view> password;
};

// Told what passes through the broker. Methods are called from the broker's
// I/O threads and from the threads of in-process publishers, concurrently and
// never under a broker lock; they must not block for long, and must not call
// Broker::Stop.
class BrokerObserver {
 public:
  virtual ~BrokerObserver() = default;
  virtual void OnStarted() {}
  virtual void OnConnect(std::string_view /*client_id*/) {}
  // `error` is empty when the client sent DISCONNECT; `expire` is true when
  // the session ends with the connection (clean session).
  virtual void OnDisconnect(std::string_view /*client_id*/, std::string_view /*error*/, bool /*expire*/) {}
  virtual void OnSubscribed(std::string_view /*client_id*/, std::span<const TopicSubscription> /*requested*/,
                            std::span<const std::uint8_t> /*return_codes*/) {}
  virtual void OnUnsubscribed(std::string_view /*client_id*/, std::span<const std::string> /*filters*/) {}
  // A message a client published (a will included), once accepted.
  virtual void OnPublish(std::string_view /*client_id*/, std::string_view /*topic*/,
                         const Payload& /*payload*/) {}
  // A message handed to one subscriber.
  virtual void OnPublished(std::string_view /*client_id*/, std::string_view /*topic*/,
                           const Payload& /*payload*/) {}
};

struct BrokerOptions {
  // "host:port" with an IP address as host ("127.0.0.1:59001", "[::1]:1883");
  // port 0 lets the system pick one (see Broker::Port). Empty: no listener,
  // in-process clients only.
  std::string listen_address = "127.0.0.1:0";
  // Largest packet accepted from an outside client, fixed header included.
  std::size_t max_packet_size = 1 << 20;
  // Bytes held for one outside client: messages not yet written to its socket
  // and QoS 1 messages it has not acknowledged. A message that would go past
  // this (unless the queue is empty) is dropped for that client; see the
  // slow-subscriber notes in broker.cpp.
  std::size_t max_queued_bytes = 8 << 20;
  // A connection that sends no CONNECT within this time is closed.
  std::chrono::milliseconds connect_timeout{10'000};
  // Threads serving outside connections.
  unsigned io_threads = 1;
  // Decides on every CONNECT of an outside client; empty admits everyone.
  // Runs on an I/O thread.
  std::function<bool(const Credentials&)> authenticate;
  // The broker's own diagnostics; never given passwords or payloads.
  std::function<void(LogLevel, std::string_view)> log;
  std::shared_ptr<BrokerObserver> observer;
};

// Receives the concrete topic of a message and its bytes, which are shared
// with every other subscriber and must not outlive the call unless copied
// (or the Payload kept).
using SubscribeCallback = std::function<void(std::string_view topic, const Payload& payload)>;

// An MQTT 3.1.1 broker for outside clients over TCP, with in-process clients
// that publish and subscribe without a connection. In-process subscribers are
// called one after another on the publisher's thread before Publish returns
// (on the broker's I/O thread for messages of outside clients). Callbacks may
// publish, subscribe and unsubscribe.
class Broker {
 public:
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Opens the listener and starts serving; once only.
  std::expected<void, Error> Start();
  // Closes the listener and every outside connection (wills are not sent)
  // and waits for the I/O threads. In-process clients keep working.
  void Stop();
  // The listener's port once started, else 0.
  std::uint16_t Port() const;

  // Publishes as the in-process client: QoS 0, not retained.
  std::expected<void, Error> Publish(std::string_view topic, Payload payload);
  // Registers an in-process subscription; one with the same filter and
  // identifier is replaced. Retained messages matching the filter are
  // delivered at once, on the calling thread.
  std::expected<void, Error> Subscribe(std::string_view filter, std::uint32_t subscription_id,
                                       SubscribeCallback callback);
  // Removes the in-process subscription of that filter and identifier, if
  // any. A delivery already under way on another thread may still call it.
  std::expected<void, Error> Unsubscribe(std::string_view filter, std::uint32_t subscription_id);

 private:
  std::unique_ptr<detail::BrokerCore> core_;
};

}  // namespace common::mqtt
