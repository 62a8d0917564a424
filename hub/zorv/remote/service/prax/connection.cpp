/*
 * Keeps an MQTT client connected over plain TCP and hides reconnecting from its users. The first
 * connection is sought by Connect or by a retry thread that ends once it succeeds; later drops are
 * left to the client's automatic reconnect. Sessions are clean, so the broker forgets
 * subscriptions, and the connected handler sends the stored filters again after each connection.
 */
#include "hub/zorv/remote/service/prax/connection.hpp"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace hub::remote::prax {

namespace {

// Has to be owned by a shared_ptr, and Init called before the first attempt: weak_from_this yields
// nothing inside the constructor, and handlers set later could miss the first connection.
class PahoConnection final : public Connection, public std::enable_shared_from_this<PahoConnection> {
 public:
  explicit PahoConnection(ConnectOptions options)
      : options_(std::move(options)),
        client_(fmt::format("tcp://{}", options_.address), options_.clientId,
                mqtt::create_options(MQTTVERSION_3_1_1)) {}

  ~PahoConnection() override {
    // Comes before the disconnect, or the retry task could connect again behind it.
    retry_ = std::jthread();  // stops and joins the retry task
    // An exception leaving a destructor would end the process, so a failed disconnect is dropped.
    try {
      if (client_.is_connected()) client_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }

  void Init() {
    // The handlers live in client_, a member of this object; a strong pointer in them would keep
    // the object alive for ever.
    std::weak_ptr<PahoConnection> weak = weak_from_this();
    client_.set_connected_handler([weak](const std::string&) {
      if (auto self = weak.lock()) self->Resubscribe();
    });
    client_.set_message_callback([weak](mqtt::const_message_ptr msg) {
      auto self = weak.lock();
      if (!self) return;
      MessageHandler handler;
      {
        std::lock_guard lock(self->mutex_);
        // Copied and then called without the lock, so a handler may itself call Subscribe.
        handler = self->handler_;
      }
      if (handler) handler(msg->get_topic(), msg->get_payload_str());
    });
  }

  mqtt::connect_options Options() const {
    // Despite its name this gives whole seconds, rounded down: 1500 ms becomes 1 s, and 500 ms
    // becomes 0, which the max below lifts to 1 s.
    auto ms = [](std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d); };
    return mqtt::connect_options_builder()
        .mqtt_version(MQTTVERSION_3_1_1)
        .clean_session(true)
        .keep_alive_interval(options_.keepAlive)
        .connect_timeout(options_.connectTimeout)
        .automatic_reconnect(std::max(std::chrono::seconds(1), ms(options_.minRetry)),
                             std::max(std::chrono::seconds(1), ms(options_.maxRetry)))
        .finalize();
  }

  // One attempt; a stop requested meanwhile ends the wait (the attempt is
  // then dropped with the client).
  std::optional<std::string> TryConnect(std::stop_token stop = {}) {
    try {
      auto token = client_.connect(Options());
      // Waits in slices of 100 ms so that a stop is noticed soon. A failed attempt surfaces as an
      // exception from the wait, and an empty result means connected. The default stop token never
      // asks to stop.
      while (!token->wait_for(std::chrono::milliseconds(100))) {
        if (stop.stop_requested()) return std::string("stopped");
      }
      return std::nullopt;
    } catch (const mqtt::exception& e) {
      return std::string(e.what());
    }
  }

  // Keeps trying until connected or stopped, with a growing pause; the
  // first attempt at once when `first` is set, whose failure it reports.
  void RetryInBackground(bool first = false, std::function<void(const std::string&)> onFirstError = nullptr) {
    // The destructor stops and joins this task before anything it uses goes.
    retry_ = std::jthread([this, first, onFirstError = std::move(onFirstError), min = options_.minRetry,
                           max = options_.maxRetry](std::stop_token stop) {
      if (first) {
        auto error = TryConnect(stop);
        if (!error || stop.stop_requested()) return;
        if (onFirstError) onFirstError(*error);
      }
      std::mutex m;
      std::condition_variable_any wake;
      // Doubles after each failure up to the maximum: with 1 s and 5 s the pauses are 1, 2, 4, 5,
      // 5 s.
      auto pause = min;
      while (!stop.stop_requested()) {
        {
          std::unique_lock lock(m);
          if (wake.wait_for(lock, stop, pause, [] { return false; }) || stop.stop_requested()) return;
        }
        if (client_.is_connected() || !TryConnect(stop)) return;
        pause = std::min(pause * 2, max);
      }
    });
  }

  std::expected<void, std::string> Publish(const std::string& topic, const std::string& payload) override {
    try {
      // Quality of service 2, not retained. The time-out ends the wait but does not withdraw the
      // message, which may still arrive after an error was returned.
      auto token = client_.publish(topic, payload.data(), payload.size(), 2, false);
      if (!token->wait_for(options_.publishTimeout)) {
        return std::unexpected(
            fmt::format("publish on {} not completed within {} ms", topic, options_.publishTimeout.count()));
      }
      return {};
    } catch (const mqtt::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  // Replaces the stored filters and handler. They are stored before the connection is checked, so
  // a connection made in between finds them; at worst a filter is sent twice.
  void Subscribe(std::vector<std::string> filters, MessageHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      filters_ = std::move(filters);
      handler_ = std::move(handler);
    }
    if (client_.is_connected()) Resubscribe();
  }

 private:
  void Resubscribe() {
    std::vector<std::string> filters;
    {
      std::lock_guard lock(mutex_);
      filters = filters_;
    }
    for (const auto& filter : filters) {
      try {
        // Not waited for, since this also runs inside the client's own callback, where blocking
        // would hold up the completion.
        client_.subscribe(filter, 0);
      } catch (const mqtt::exception&) {
        // The next connection subscribes again.
      }
    }
  }

  // The order matters: client_ is built from options_, and retry_, declared last, is destroyed
  // first.
  const ConnectOptions options_;
  mqtt::async_client client_;
  std::mutex mutex_;  // guards filters_ and handler_
  std::vector<std::string> filters_;
  MessageHandler handler_;
  std::jthread retry_;
};

}  // namespace

// Returns before any connection exists; Subscribe may be called at once, and onFirstError runs on
// the retry thread.
std::shared_ptr<Connection> ConnectInBackground(const ConnectOptions& options,
                                                std::function<void(const std::string&)> onFirstError) {
  auto connection = std::make_shared<PahoConnection>(options);
  connection->Init();
  connection->RetryInBackground(true, std::move(onFirstError));
  return connection;
}

// Blocks for one attempt. The connection is returned even with an error, and is then retried after
// minRetry.
Connected Connect(const ConnectOptions& options) {
  auto connection = std::make_shared<PahoConnection>(options);
  connection->Init();
  Connected out{connection, connection->TryConnect()};
  if (out.error) connection->RetryInBackground();
  return out;
}

}  // namespace hub::remote::prax
