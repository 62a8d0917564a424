#include "hub/runtime/ipc/client/external_client.hpp"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>

#include "common/mqtt/topic.hpp"

namespace hub::ipc {

namespace {

constexpr auto kOperationTimeout = std::chrono::seconds(10);

int KeepAlive(int seconds) { return seconds < 5 ? 10 : seconds; }

}  // namespace

std::shared_ptr<ExternalClient> ExternalClient::Connect(const logging::LoggerPtr& logger, const Conf& conf) {
  auto uri = fmt::format("tcp://{}:{}", conf.Server, conf.Port);
  mqtt::create_options create(MQTTVERSION_3_1_1);
  // An empty client identifier: the broker assigns one to the clean session.
  auto client = std::make_unique<mqtt::async_client>(uri, "", create);
  std::shared_ptr<ExternalClient> self(new ExternalClient(logger, std::move(client)));

  // The built-in password from a configuration is never the bus's: the
  // process's own bus takes the secret it made at start.
  std::string user = conf.UserName;
  std::string password = conf.Password;
  if (password.empty() || password == kDefaultBusPassword) {
    auto bus = ProcessBusCredentials();
    if (!bus.Password.empty()) {
      password = std::move(bus.Password);
      if (user.empty()) user = std::move(bus.UserName);
    }
  }
  auto options = mqtt::connect_options_builder()
                     .mqtt_version(MQTTVERSION_3_1_1)
                     .clean_session(true)
                     .user_name(user)
                     .password(password)
                     .keep_alive_interval(std::chrono::seconds(KeepAlive(conf.KeepAliveSec)))
                     .connect_timeout(kOperationTimeout)
                     .automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10))
                     .finalize();

  std::weak_ptr<ExternalClient> weak = self;
  self->client_->set_connected_handler([weak](const std::string&) {
    if (auto s = weak.lock()) s->logger_->Debug("[connection callback], state: connected");
  });
  self->client_->set_connection_lost_handler([weak](const std::string&) {
    if (auto s = weak.lock()) s->logger_->Debug("[connection callback], state: disconnected");
  });
  // Paho calls this on its one delivery thread: callbacks run one at a time,
  // in arrival order.
  self->client_->set_message_callback([weak](mqtt::const_message_ptr msg) {
    if (auto s = weak.lock()) {
      const auto& bytes = msg->get_payload_ref();
      // The message owns the bytes; the payload keeps the message alive.
      Payload payload(std::shared_ptr<const void>(msg, msg.get()),
                      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      s->Deliver(msg->get_topic(), payload);
    }
  });

  try {
    self->client_->connect(options)->wait();
  } catch (const mqtt::exception& e) {
    logger->Errorf("Connect to MQTT broker failed, error: {}", e.what());
    return nullptr;
  }
  return self;
}

ExternalClient::ExternalClient(logging::LoggerPtr logger, std::unique_ptr<mqtt::async_client> client)
    : logger_(std::move(logger)), client_(std::move(client)) {}

ExternalClient::~ExternalClient() {
  try {
    client_->disable_callbacks();
    if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const mqtt::exception&) {
    // Going away anyway; the broker notices the closed connection.
  }
}

// The library's own state: its handlers run on its callback thread, so a
// flag they set could still say "disconnected" when Connect has returned.
std::string ExternalClient::State() const { return client_->is_connected() ? "connected" : "disconnected"; }

void ExternalClient::Publish(std::string_view topic, Payload payload) {
  try {
    auto token = client_->publish(std::string(topic), payload.data(), payload.size(), 0, false);
    if (!token->wait_for(kOperationTimeout)) logger_->Error("publish error: ");
  } catch (const mqtt::exception& e) {
    logger_->Errorf("publish error: {}", e.what());
  }
}

void ExternalClient::Subscribe(std::string_view filter, SubscribeCallback callback) {
  {
    // A second subscription of a filter replaces the first one's callback.
    std::lock_guard lock(routesMutex_);
    auto it =
        std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == filter; });
    if (it != routes_.end()) {
      it->callback = std::move(callback);
    } else {
      routes_.push_back({std::string(filter), std::move(callback)});
    }
  }
  try {
    auto token = client_->subscribe(std::string(filter), 1);
    if (!token->wait_for(kOperationTimeout)) {
      logger_->Error("Subscribe remote API request topic failed, error: timeout");
    }
  } catch (const mqtt::exception& e) {
    logger_->Errorf("Subscribe remote API request topic failed, error: {}", e.what());
  }
}

void ExternalClient::UnSubscribe(std::string_view filter) {
  {
    std::lock_guard lock(routesMutex_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
  }
  try {
    auto token = client_->unsubscribe(std::string(filter));
    if (!token->wait_for(kOperationTimeout)) {
      logger_->Error("Unsubscribe remote API request topic failed, error: timeout");
    }
  } catch (const mqtt::exception& e) {
    logger_->Errorf("Unsubscribe remote API request topic failed, error: {}", e.what());
  }
}

void ExternalClient::Deliver(const std::string& topic, const Payload& payload) {
  std::vector<SubscribeCallback> matching;
  {
    std::lock_guard lock(routesMutex_);
    for (const auto& r : routes_) {
      if (common::mqtt::TopicMatches(r.filter, topic)) matching.push_back(r.callback);
    }
  }
  for (const auto& callback : matching) callback(topic, payload);
}

}  // namespace hub::ipc
