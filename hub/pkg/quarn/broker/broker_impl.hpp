#pragma once

// The broker's insides: Asio and OpenSSL types, included only by the
// package's own sources.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hub/pkg/quarn/broker/broker.hpp"
#include "hub/pkg/quarn/broker/log.hpp"
#include "hub/pkg/quarn/broker/topics.hpp"

namespace hub::quarn::broker {

// What survives a connection with CleanSession 0: its subscriptions.
struct Session {
  std::mutex mu;  // guards filters
  std::map<std::string, common::mqtt::QoS, std::less<>> filters;
};

struct Listener {
  bool tls = false;
  std::string host;
  std::string port;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> retry;
  std::chrono::milliseconds backoff{1000};
  std::atomic<std::uint16_t> bound{0};
};

class BrokerImpl : public std::enable_shared_from_this<BrokerImpl> {
 public:
  explicit BrokerImpl(Config config);
  ~BrokerImpl();

  void Start();
  void Stop();

  // Plug-in hooks.
  bool CheckConnectAuth(std::string_view clientID, std::string_view username,
                        std::string_view password) const;
  bool CheckTopicAuth(std::string_view action, std::string_view clientID, std::string_view username,
                      std::string_view ip, std::string_view topic) const;
  bool Publish(const Elements& e) const;
  bool HasBridge() const { return static_cast<bool>(config.Plugin.Bridge); }
  void BridgeEvent(std::string_view action, std::string_view clientID, std::string_view username,
                   std::string_view topic = {}, std::string_view payload = {}) const;

  // Client table: the entry of a client identifier, replaced by a newer
  // connection; returns the one replaced.
  std::shared_ptr<Client> Register(const std::shared_ptr<Client>& client);
  // Removes the entry only while it is still this connection's.
  void removeClient(const Client* client);

  // Sessions of clients with CleanSession 0.
  std::shared_ptr<Session> FindSession(const std::string& clientID);
  std::shared_ptr<Session> NewSession(const std::string& clientID, bool keep);
  void EndSession(const std::string& clientID, const std::shared_ptr<Session>& session);

  // Delivers a message to every matching subscription at the lower of the
  // two QoS. `direct`: notices and wills, which every subscriber gets (no
  // shared-subscription choice). `scratch` is the caller's reusable list.
  void Fanout(const MessagePtr& message, bool fromClient, bool direct, std::vector<Subscription>& scratch);
  // The online/offline notice of a client.
  void OnlineOfflineNotification(const Client& client, bool online);

  std::size_t PickShared(std::size_t n);

  Config config;
  const std::string id;
  Logger log;
  Topics topicsMgr;
  std::optional<boost::asio::ssl::context> tlsConfig;
  boost::asio::io_context io;

  std::uint16_t ListenerPort(bool tls) const {
    for (const auto& l : listeners_) {
      if (l->tls == tls) return l->bound.load();
    }
    return 0;
  }

 private:
  void Listen(Listener& listener);
  void Accept(Listener& listener);

  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::jthread> threads_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  bool started_ = false;

  std::mutex clientsMu_;  // guards clients_
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_;

  std::mutex sessionsMu_;  // guards sessions_
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;

  std::mutex randMu_;  // guards rand_
  std::minstd_rand rand_;
};

// Builds the TLS server settings; errors carry the fixed texts of the design.
std::expected<boost::asio::ssl::context, Error> NewTLSConfig(const TLSInfo& info);
// The text of the key lookup's refusal for this handshake, if any.
std::string TakePskFailure(void* ssl);

}  // namespace hub::quarn::broker
