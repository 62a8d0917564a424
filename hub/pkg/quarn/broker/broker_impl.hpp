#pragma once

// The broker's insides: Asio and OpenSSL types, included only by the
// package's own sources.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hub/pkg/quarn/broker/broker.hpp"
#include "hub/pkg/quarn/broker/client.hpp"
#include "hub/pkg/quarn/broker/lib/sessions/sessions.hpp"
#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"
#include "hub/pkg/quarn/broker/log.hpp"
#include "hub/pkg/quarn/pool/pool.hpp"

namespace hub::quarn::broker {

struct Listener {
  bool tls = false;
  std::string host;
  std::string port;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> retry;
  std::chrono::milliseconds backoff{1000};
  std::atomic<std::uint16_t> bound{0};
};

class BrokerImpl {
 public:
  BrokerImpl(Config config, topics::Manager topics, sessions::Manager sessions);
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

  // The session of an admitted client: for CleanSession 0 the stored one
  // (present: true) or a new stored one; for CleanSession 1 a new one that
  // replaces any stored.
  std::expected<std::pair<sessions::SessionPtr, bool>, std::string> getSession(const std::string& clientID,
                                                                               bool clean,
                                                                               sessions::ConnectPtr connect);
  // Ends a clean session with its connection, unless a newer connection
  // already holds a session under the identifier.
  void EndSession(const std::string& clientID, const sessions::SessionPtr& session);

  // Delivers a message to every matching subscription (one member of each
  // shared group) at the lower of the two QoS. The lists are the caller's
  // reusable scratch.
  void Fanout(const MessagePtr& message, std::vector<topics::Subscriber>& subs,
              std::vector<std::uint8_t>& qoss);
  // The online/offline notice of a client.
  void OnlineOfflineNotification(const Client& client, bool online);

  Config config;
  const std::string id;
  Logger log;
  std::optional<boost::asio::ssl::context> tlsConfig;
  boost::asio::io_context io;
  // Below the I/O context: they may hold the last references to connections,
  // whose sockets must go before it.
  topics::Manager topicsMgr;
  sessions::Manager sessionMgr;
  std::unique_ptr<pool::WorkerPool> wpool;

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

  std::mutex sessionsMu_;  // serialises finding, making and ending sessions
};

// Builds the TLS server settings; errors carry the fixed texts of the design.
std::expected<boost::asio::ssl::context, Error> NewTLSConfig(const TLSInfo& info);
// The text of the key lookup's refusal for this handshake, if any.
std::string TakePskFailure(void* ssl);

}  // namespace hub::quarn::broker
