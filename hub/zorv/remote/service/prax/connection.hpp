#pragma once

// The hub's MQTT client connection to the device broker, shared by the job
// sender and the receiver.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::remote::prax {

class Connection {
 public:
  // Runs on the client's one delivery task, one message at a time, in
  // arrival order.
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  virtual ~Connection() = default;
  // Publishes at QoS 2, not retained, and waits until the exchange with the
  // broker is complete; an error when it fails or does not complete in time.
  virtual std::expected<void, std::string> Publish(const std::string& topic, const std::string& payload) = 0;
  // Subscribes to the filters at QoS 0 with `handler`. The subscriptions are
  // made again on every (re)connection, as the broker forgets them with the
  // clean session.
  virtual void Subscribe(std::vector<std::string> filters, MessageHandler handler) = 0;
};

struct ConnectOptions {
  std::string address;   // host:port, plain TCP
  std::string clientId;  // as given
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds connectTimeout{30};
  // How long a publish may wait for its QoS 2 exchange.
  std::chrono::milliseconds publishTimeout{10'000};
  // Pauses between attempts after a failed first connection (and Paho's own
  // after a lost one): from the first, doubling, at most the last.
  std::chrono::milliseconds minRetry{1'000};
  std::chrono::milliseconds maxRetry{10 * 60'000};
};

struct Connected {
  // Never null: after a failed first attempt it keeps trying in the background.
  std::shared_ptr<Connection> connection;
  // Why the first attempt failed.
  std::optional<std::string> error;
};

// Makes the client and waits for the first connection attempt.
Connected Connect(const ConnectOptions& options);

// Makes the client and makes every attempt, the first included, in the
// background: a caller that must not wait (the boot) gets the client at
// once; `onFirstError` hears why the first attempt failed, if it did.
std::shared_ptr<Connection> ConnectInBackground(const ConnectOptions& options,
                                                std::function<void(const std::string&)> onFirstError);

}  // namespace hub::remote::prax
