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

#include "common/mqtt/codec.hpp"
#include "hub/pkg/quarn/broker/broker.hpp"
#include "hub/pkg/quarn/broker/client.hpp"
#include "hub/pkg/quarn/broker/cluster.hpp"
#include "hub/pkg/quarn/broker/lib/sessions/sessions.hpp"
#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"
#include "hub/pkg/quarn/broker/log.hpp"
#include "hub/pkg/quarn/pool/pool.hpp"

namespace common::http {
class Server;
}

namespace hub::quarn::broker {

// One I/O thread and the connections it serves. Every handler of a
// connection runs on its shard's one thread, so a connection needs no strand
// to keep its reads, writes and deadlines apart, and no timer of its own:
// the shard looks at its connections' deadlines (admission, keep-alive,
// redelivery) on every tick.
class Shard {
 public:
  // Often enough for timings of a tenth of a second; idle connections only
  // cost a look at a few of their fields.
  static constexpr std::chrono::milliseconds kTick{100};

  Shard(boost::asio::io_context& context, std::size_t maxPacketSize);

  // Shard thread: from now until it closes, the connection's deadlines are
  // looked at on every tick.
  void Watch(std::shared_ptr<Client> client);

  // The decoder a connection uses between packets, when it holds none of its
  // own: one left in the middle of a packet moves to its connection.
  common::mqtt::Decoder& Spare() { return spare_; }
  std::unique_ptr<common::mqtt::Decoder> TakeSpare();

  boost::asio::io_context& io;

 private:
  void Tick();

  common::mqtt::Decoder spare_;
  const std::size_t maxPacketSize_;
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                    boost::asio::io_context::executor_type>
      ticker_;
  bool ticking_ = false;
  std::vector<std::shared_ptr<Client>> watched_;  // until a tick finds them closed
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
  void CloseIdentity(std::string_view pskIdentity);
  // Counts the CloseIdentity calls: a connection admitted while one ran
  // asks the key lookup again (see Client::Admit).
  std::uint64_t Revocations() const { return revocations_.load(); }

  // The session of an admitted client: for CleanSession 0 the stored one
  // (present: true) or a new stored one; for CleanSession 1 a new one that
  // replaces any stored. A stored session (a connected client's included)
  // of another owner is neither taken nor replaced: kIdentifierTaken.
  std::expected<std::pair<sessions::SessionPtr, bool>, std::string> getSession(const std::string& clientID,
                                                                               bool clean,
                                                                               sessions::ConnectPtr connect,
                                                                               const std::string& owner);
  static constexpr std::string_view kIdentifierTaken = "client identifier held by another identity";
  // Ends a clean session with its connection, unless a newer connection
  // already holds a session under the identifier.
  void EndSession(const std::string& clientID, const sessions::SessionPtr& session);

  // Delivers a message to every matching subscription (one member of each
  // shared group) at the lower of the two QoS. The lists are the caller's
  // reusable scratch.
  void Fanout(const MessagePtr& message, std::vector<topics::Subscriber>& subs,
              std::vector<std::uint8_t>& qoss);
  // The same for this broker's own subscriptions only, of a message that a
  // peer broker forwarded.
  void FanoutLocal(const MessagePtr& message);
  // The online/offline notice of a client.
  void OnlineOfflineNotification(const Client& client, bool online);

  // The HTTP monitor on httpPort, and the client table as it shows it.
  void InitHTTPMoniter();
  void StopHTTPMoniter();
  std::vector<std::shared_ptr<Client>> ConnectedClients();
  std::shared_ptr<Client> FindClient(std::string_view clientID);

  Config config;
  const std::string id;
  // Links to peer brokers, when the configuration asks for a cluster.
  std::unique_ptr<Cluster> cluster;
  Logger log;
  std::optional<boost::asio::ssl::context> tlsConfig;
  // The other shards' contexts, one thread each. They go after the first:
  // an accept waiting there holds a socket of the shard it is meant for.
  std::vector<std::unique_ptr<boost::asio::io_context>> moreIo;
  // The listeners' context, which is the first shard's too.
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
  // Fanout's delivery to this broker's own subscriptions; false when the
  // subscribers could not be looked up.
  bool DeliverLocal(const MessagePtr& message, std::vector<topics::Subscriber>& subs,
                    std::vector<std::uint8_t>& qoss);

  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Shard>> shards_;  // built by Start, kept until the broker goes
  std::size_t nextShard_ = 0;                   // listeners' thread only
  std::vector<std::jthread> threads_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  bool started_ = false;

  std::atomic<std::uint64_t> revocations_{0};
  std::mutex clientsMu_;  // guards clients_
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_;

  std::mutex sessionsMu_;  // serialises finding, making and ending sessions

  std::shared_ptr<common::http::Server> monitor_;
};

// Builds the TLS server settings; errors carry the fixed texts of the design.
std::expected<boost::asio::ssl::context, Error> NewTLSConfig(const TLSInfo& info);
// The text of the key lookup's refusal for this handshake, if any.
std::string TakePskFailure(void* ssl);

}  // namespace hub::quarn::broker
