#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mqtt/broker.hpp"
#include "common/mqtt/session.hpp"
#include "common/mqtt/subscription_tree.hpp"

namespace common::mqtt::detail {

class Connection;

// What Broker hides: the listener, the sessions, the subscription trees and
// the retained messages.
class BrokerCore {
 public:
  explicit BrokerCore(BrokerOptions options);
  ~BrokerCore();

  std::expected<void, Error> Start();
  void Stop();
  std::uint16_t Port() const { return port_.load(); }

  std::expected<void, Error> Publish(std::string_view topic, Payload payload);
  std::expected<void, Error> Subscribe(std::string_view filter, std::uint32_t id, SubscribeCallback callback);
  std::expected<void, Error> Unsubscribe(std::string_view filter, std::uint32_t id);

  // For connections.
  const BrokerOptions& options() const { return options_; }
  BrokerObserver* observer() const { return options_.observer.get(); }
  template <class... Args>
  void Log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
    if (options_.log) options_.log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  // Hands a message to every matching subscriber.
  void Route(std::string_view origin, const std::shared_ptr<const Message>& message);
  // Queues a message for one outside subscriber.
  void Deliver(Session& session, const std::shared_ptr<const Message>& message, QoS qos, bool retain);

  struct OpenedSession {
    std::shared_ptr<Session> session;
    bool present = false;
    std::shared_ptr<Connection> previous;  // the connection it takes over
  };
  // Finds or makes the session of an accepted CONNECT; nothing once stopping.
  std::optional<OpenedSession> OpenSession(const std::string& client_id, bool clean);
  std::vector<std::uint8_t> SubscribeSession(const std::shared_ptr<Session>& session,
                                             std::span<const TopicSubscription> subscriptions);
  void UnsubscribeSession(const std::shared_ptr<Session>& session, std::span<const std::string> filters);
  std::vector<std::shared_ptr<const Message>> RetainedFor(std::string_view filter) const;
  void ConnectionClosed(const std::shared_ptr<Connection>& connection,
                        const std::shared_ptr<Session>& session);
  std::string NewClientId();

 private:
  struct RemoteSubscription {
    std::shared_ptr<Session> session;
    QoS qos;
  };

  void Run();
  void DoAccept();
  void Retain(const std::shared_ptr<const Message>& message);
  void DiscardLocked(const std::shared_ptr<Session>& session);

  const BrokerOptions options_;
  // Declared first so that it goes last: sockets and handlers still queued
  // in it need it while they are destroyed.
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> accept_retry_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::jthread> threads_;
  std::atomic<std::uint16_t> port_ = 0;
  std::atomic<std::uint64_t> next_client_number_ = 0;
  std::uint64_t client_id_prefix_;

  // Guards sessions_, connections_, both trees, started_, stopping_, and the
  // `subscriptions` and `discarded` members of every Session. Taken before a
  // Session's own lock, never after it.
  mutable std::shared_mutex state_mutex_;
  bool started_ = false;
  bool stopping_ = false;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  SubscriptionTree<const Session*, RemoteSubscription> remote_;
  SubscriptionTree<std::uint32_t, std::shared_ptr<const SubscribeCallback>> local_;

  mutable std::mutex retained_mutex_;  // guards retained_
  std::map<std::string, std::shared_ptr<const Message>, std::less<>> retained_;
};

}  // namespace common::mqtt::detail
