/*
 * Keeps the host's MQTT connection: it connects through Paho, announces the host on its state
 * topic, subscribes to node births, deaths and data, and passes those messages to the queue.
 * Paho's callbacks and the reconnection thread meet in two flags under mu_. lost_ wakes the loop,
 * and connected_ tells it whether the certificates have been used and need renewing. The death
 * certificate travels as the will inside the connect options, so it has to be renewed before
 * connecting again, and the birth published afterwards must carry the same bdSeq.
 */
#include "nodeward/internal/app/sparkplug/connection.hpp"

#include <mqtt/async_client.h>

#include "common/uuid/uuid.hpp"

namespace nodeward::sparkplug {

namespace {

// Paho names the TLS scheme "ssl".
std::string PahoURI(const std::string& broker) {
  if (broker.rfind("tls://", 0) == 0) return "ssl://" + broker.substr(6);
  return broker;
}

}  // namespace

// Attempts 1, 2 and 3 pause 1, 2 and 4 seconds; from the fourth on, 8 is cut to 5. The loop stops
// doubling once past the cap, so a large attempt number cannot overflow.
std::chrono::milliseconds DefaultReconnectPause(int attempt) {
  std::chrono::milliseconds pause(1000);
  for (int i = 1; i < attempt && pause < std::chrono::seconds(5); ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(5));
}

struct NodewardConfig::Impl {
  std::unique_ptr<mqtt::async_client> client;
  mqtt::connect_options options;  // the will inside changes only on the reconnection task
};

NodewardConfig::NodewardConfig() : impl_(std::make_unique<Impl>()) {}

// The loop uses impl_, so its thread must be joined before the members are destroyed.
NodewardConfig::~NodewardConfig() { Stop(); }

// Depends on ClientID, which Connect fills when empty; the topic is settled only after that.
std::string NodewardConfig::StateTopic() const { return fmt::format("{}/{}/{}", "spBv1.0", "STATE", ClientID); }

void NodewardConfig::UpdateCertificate(certificate::Certificate birth, certificate::Certificate death) {
  if (birth.BdSeq != death.BdSeq) throw std::logic_error("birth and death certificates of different bdSeq");
  std::lock_guard lock(mu_);
  birth_ = birth;
  death_ = death;
  // Marks the new pair as not yet used. Later attempts of the same outage then keep it, and bdSeq
  // rises once per lost connection rather than once per attempt.
  connected_ = false;
}

certificate::Certificate NodewardConfig::BirthCert() const {
  std::lock_guard lock(mu_);
  return birth_;
}

certificate::Certificate NodewardConfig::DeathCert() const {
  std::lock_guard lock(mu_);
  return death_;
}

// This flag outlives the connection: it stays true after a loss until the certificates are
// renewed. IsConnected asks the client for the present state.
bool NodewardConfig::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

bool NodewardConfig::IsConnected() const { return impl_->client && impl_->client->is_connected(); }

// Needs the client that Connect creates. Messages go out with QoS 0 and not retained; error is
// written only for kFailed, and after kTimeout the message may still be sent.
message::Publisher::Outcome NodewardConfig::PublishAndWait(const std::string& topic, const std::string& payload,
                                                          std::chrono::milliseconds wait, std::string& error) {
  try {
    auto token = impl_->client->publish(topic, payload.data(), payload.size(), 0, false);
    if (!token->wait_for(wait)) return Outcome::kTimeout;
    return Outcome::kSent;
  } catch (const mqtt::exception& e) {
    error = e.what();
    return Outcome::kFailed;
  }
}

std::expected<void, std::string> NodewardConfig::Connect() {
  // NewBrokerOptional
  if (ClientID.empty()) ClientID = ::common::uuid::NewRandom();
  log.Info(std::string(64, '-'));
  log.Info("mqtt setting:");
  log.Infof("broker: {}", Broker);
  log.Infof("clientID: {}", ClientID);
  log.Infof("username: {}", Username);
  log.Infof("connect timeout: {:.6f}", static_cast<double>(ConnectTimeout.count()));
  log.Infof("ping timeout: {:.6f}", static_cast<double>(PingTimeout.count()));
  log.Infof("keepalive: {:.6f}", static_cast<double>(Keepalive.count()));
  log.Info(std::string(64, '-'));

  auto& o = impl_->options;
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  o.set_clean_session(true);
  o.set_keep_alive_interval(Keepalive);
  o.set_connect_timeout(ConnectTimeout);
  o.set_automatic_reconnect(false);  // our own loop renews the will first
  if (!Username.empty()) o.set_user_name(Username);
  if (Broker.rfind("tls://", 0) == 0) {
    mqtt::ssl_options ssl;
    ssl.set_trust_store(CAFile);
    ssl.set_key_store(CertFile);
    ssl.set_private_key(KeyFile);
    ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
    // Accepts the broker only if its certificate chains to CAFile; the verify option adds the
    // check of the host name.
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    o.set_ssl(std::move(ssl));
  }
  // QoS 1 and retained, so a subscriber that arrives after the connection dropped still learns of
  // the death.
  o.set_will(mqtt::will_options(StateTopic(), certificate::ToJSON(DeathCert()), 1, true));

  try {
    impl_->client = std::make_unique<mqtt::async_client>(PahoURI(Broker), ClientID);
  } catch (const mqtt::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto& client = *impl_->client;
  // The handlers are set before connecting, so the first connection already reaches onConnect.
  client.set_connected_handler([this](const std::string&) { onConnect(); });
  client.set_connection_lost_handler([this](const std::string& cause) { onDisconnect(cause); });
  std::string state = StateTopic();
  // Messages on the host's own state topic are only logged and never queued.
  client.set_message_callback([this, state](mqtt::const_message_ptr msg) {
    if (msg->get_topic() == state) {
      log.Infof("State Message: {}{}", msg->get_payload_str(), StateMessageEnd);
      return;
    }
    if (Queue) Queue->Enqueue(msgqueue::Message{msg->get_topic(), msg->get_payload_str()});
  });

  // Started before the first connect, so the loop is still waiting when that fails and
  // RetryInBackground can wake it.
  reconnector_ = std::jthread([this](std::stop_token stop) { ReconnectLoop(stop); });
  try {
    auto token = client.connect(o);
    if (!token->wait_for(kConnectWait)) return std::unexpected(std::string("connect to mqtt broker timeout, exit"));
  } catch (const mqtt::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void NodewardConfig::RetryInBackground() {
  std::lock_guard lock(mu_);
  lost_ = true;
  cv_.notify_all();
}

// Runs after each successful connect. A clean session keeps no subscriptions, so they are made
// anew every time.
void NodewardConfig::onConnect() {
  {
    // The lock ends with this block because BirthCert below takes mu_ itself.
    std::lock_guard lock(mu_);
    connected_ = true;
    lost_ = false;
  }
  log.Infof("Connected to the broker server: {}", Broker);
  auto& client = *impl_->client;
  try {
    auto filters = mqtt::string_collection::create(
        {fmt::format("{}/+/NBIRTH/#", "spBv1.0"), fmt::format("{}/+/NDEATH/#", "spBv1.0"),
         fmt::format("{}/+/NDATA/#", "spBv1.0")});
    client.subscribe(filters, mqtt::iasync_client::qos_collection{0, 0, 0});
    client.subscribe(StateTopic(), 1);
    // Retained on the same topic as the will, so it replaces a death message left there by the
    // previous connection.
    client.publish(StateTopic(), certificate::ToJSON(BirthCert()), 1, true);
  } catch (const mqtt::exception& e) {
    log.Fatal(e.what());
  }
}

void NodewardConfig::onDisconnect(const std::string& cause) {
  if (!cause.empty()) {
    log.Warnf("on disconnect: {}", cause);
  } else {
    log.Warn("on disconnect: connection lost");
  }
  std::lock_guard lock(mu_);
  // connected_ is deliberately untouched here: onReconnecting reads it to see that the last
  // certificates were used.
  lost_ = true;
  cv_.notify_all();
}

void NodewardConfig::onReconnecting() {
  if (Connected()) {
    std::uint8_t next = static_cast<std::uint8_t>(DeathCert().BdSeq + 1);  // 255 wraps to 0
    log.Debugf("Update Birth/Death certificate bdseq to: {}", next);
    auto [birth, death] = certificate::New(next, *clock);
    UpdateCertificate(birth, death);
    // The next connect hands this will to the broker, so its bdSeq matches the birth that
    // onConnect will publish.
    impl_->options.set_will(mqtt::will_options(StateTopic(), certificate::ToJSON(death), 1, true));
  } else {
    log.Debug("reconnecting ...");
  }
}

void NodewardConfig::ReconnectLoop(std::stop_token stop) {
  // Serves only the pause below, whose predicate is always false: the wait ends by timeout or by a
  // stop request, so Stop need not sit out the pause.
  std::mutex pauseMu;
  std::condition_variable_any pauseCv;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return lost_; })) return;
      lost_ = false;
    }
    for (int attempt = 1;; ++attempt) {
      // Comes before the connect in each round, so the renewed will is in the options in time.
      onReconnecting();
      {
        std::unique_lock lock(pauseMu);
        pauseCv.wait_for(lock, stop, ReconnectPause(attempt), [] { return false; });
      }
      if (stop.stop_requested()) return;
      // A connect still in flight (a slow first one) may have succeeded meanwhile.
      if (impl_->client->is_connected()) break;
      try {
        auto token = impl_->client->connect(impl_->options);
        if (token->wait_for(std::max<std::chrono::milliseconds>(ConnectTimeout, kConnectWait)) &&
            impl_->client->is_connected()) {
          break;
        }
      } catch (const mqtt::exception& e) {
        log.Debugf("reconnect failed: {}", e.what());
      }
    }
  }
}

// Can be called before Connect or more than once, since a thread that is not joinable is skipped.
// It must not run on the reconnection thread, which cannot join itself.
void NodewardConfig::Stop() {
  reconnector_.request_stop();
  cv_.notify_all();
  if (reconnector_.joinable()) reconnector_.join();
}

}  // namespace nodeward::sparkplug
