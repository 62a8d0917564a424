// Slow subscribers. Every outside client has one bounded queue
// (BrokerOptions::max_queued_bytes) holding what is not yet written to its
// socket plus the QoS 1 messages it has not acknowledged. A message routed to
// a client whose queue would go past the limit is dropped for that client
// alone (the first drop after the queue last emptied is logged); the
// publisher never waits and other subscribers never notice. The connection
// stays open, since QoS 0 allows loss and a client that catches up gets the
// messages that follow. QoS 1 messages are dropped the same way: their
// guarantee holds only within the limit, which also bounds what a client that
// never acknowledges can hold. Replies to the client's own packets (acknowledgements,
// PINGRESP) are never dropped; instead the broker stops reading from a client
// while more than the limit waits to be written to it, so a client that does
// not read cannot make them grow either. Such a client then sends nothing
// the broker reads, so its keep-alive, if it set one, ends the connection.
//
// Threading. Outside connections are served by an io_context run by
// BrokerOptions::io_threads threads, each connection on a strand of its own.
// A message is routed on the thread that published it: the I/O thread of the
// publishing connection, or the caller of Broker::Publish. Routing takes the
// state lock shared only to collect the matching subscribers, then releases
// it before queueing for outside clients and before calling in-process
// callbacks, so callbacks may publish and subscribe.

#include "common/mqtt/broker.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <random>

#include "common/mqtt/broker_core.hpp"
#include "common/mqtt/codec.hpp"
#include "common/mqtt/connection.hpp"
#include "common/mqtt/topic.hpp"

namespace common::mqtt {

namespace detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::expected<tcp::endpoint, Error> ParseListenAddress(std::string_view text) {
  auto invalid = [&] {
    return std::unexpected(
        Error{ErrorCode::kInvalidListenAddress, fmt::format("invalid listen address \"{}\"", text)});
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) return invalid();
  boost::system::error_code error;
  auto address = asio::ip::make_address(std::string(host), error);
  if (error) return invalid();
  return tcp::endpoint(address, port);
}

}  // namespace

BrokerCore::BrokerCore(BrokerOptions options) : options_(std::move(options)) {
  std::random_device random;
  client_id_prefix_ = (static_cast<std::uint64_t>(random()) << 32) ^ random();
}

BrokerCore::~BrokerCore() { Stop(); }

std::expected<void, Error> BrokerCore::Start() {
  {
    std::shared_lock lock(state_mutex_);
    if (started_) return std::unexpected(Error{ErrorCode::kAlreadyStarted, "broker already started"});
  }
  if (!options_.listen_address.empty()) {
    auto endpoint = ParseListenAddress(options_.listen_address);
    if (!endpoint) return std::unexpected(endpoint.error());
    acceptor_.emplace(asio::make_strand(io_));
    accept_retry_.emplace(acceptor_->get_executor());
    boost::system::error_code error;
    acceptor_->open(endpoint->protocol(), error);
    if (!error) acceptor_->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_->bind(*endpoint, error);
    if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      acceptor_.reset();
      accept_retry_.reset();
      return std::unexpected(
          Error{ErrorCode::kListenFailed,
                fmt::format("cannot listen on {}: {}", options_.listen_address, error.message())});
    }
    port_ = acceptor_->local_endpoint().port();
    DoAccept();
  }
  {
    std::unique_lock lock(state_mutex_);
    started_ = true;
  }
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < std::max(1u, options_.io_threads); ++i) {
    threads_.emplace_back([this] { Run(); });
  }
  if (!options_.listen_address.empty()) {
    Log(LogLevel::kInfo, "listening on {}", options_.listen_address);
  }
  if (auto* o = observer()) o->OnStarted();
  return {};
}

void BrokerCore::Stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::unique_lock lock(state_mutex_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    open.assign(connections_.begin(), connections_.end());
  }
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
      accept_retry_->cancel();
    });
  }
  for (const auto& connection : open) connection->Close("broker stopping", false);
  work_.reset();
  threads_.clear();
}

void BrokerCore::Run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // A callback of the embedding program threw; the other connections go on.
      Log(LogLevel::kError, "exception on a broker thread: {}", e.what());
    }
  }
}

void BrokerCore::DoAccept() {
  acceptor_->async_accept(asio::make_strand(io_),
                          [this](boost::system::error_code error, tcp::socket socket) {
                            if (error == asio::error::operation_aborted || !acceptor_->is_open()) return;
                            if (error) {
                              // Typically out of file descriptors: wait instead of spinning.
                              Log(LogLevel::kError, "accept failed: {}", error.message());
                              accept_retry_->expires_after(std::chrono::milliseconds(100));
                              accept_retry_->async_wait([this](boost::system::error_code e) {
                                if (!e && acceptor_->is_open()) DoAccept();
                              });
                              return;
                            }
                            auto connection = std::make_shared<Connection>(*this, std::move(socket));
                            {
                              std::unique_lock lock(state_mutex_);
                              if (stopping_) return;
                              connections_.insert(connection);
                            }
                            connection->Start();
                            DoAccept();
                          });
}

std::string BrokerCore::NewClientId() {
  return fmt::format("auto-{:016x}-{}", client_id_prefix_, ++next_client_number_);
}

// ---------------------------------------------------------------- routing

void BrokerCore::Route(std::string_view origin, const std::shared_ptr<const Message>& message) {
  auto* o = observer();
  if (o) o->OnPublish(origin, message->topic, message->payload);
  if (message->retain) Retain(message);

  boost::container::small_vector<std::pair<std::shared_ptr<Session>, QoS>, 16> remote;
  boost::container::small_vector<std::shared_ptr<const SubscribeCallback>, 8> local;
  {
    std::shared_lock lock(state_mutex_);
    remote_.Match(message->topic, [&](const Session*, const RemoteSubscription& subscription) {
      remote.emplace_back(subscription.session, subscription.qos);
    });
    local_.Match(message->topic,
                 [&](std::uint32_t, const std::shared_ptr<const SubscribeCallback>& callback) {
                   local.push_back(callback);
                 });
  }
  if (remote.size() > 1) {
    // Overlapping filters of one client: one copy at the highest QoS granted.
    std::sort(remote.begin(), remote.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < remote.size(); ++i) {
      if (kept > 0 && remote[kept - 1].first == remote[i].first) {
        remote[kept - 1].second = std::max(remote[kept - 1].second, remote[i].second);
      } else {
        remote[kept++] = std::move(remote[i]);
      }
    }
    remote.resize(kept);
  }
  for (const auto& [session, qos] : remote) Deliver(*session, message, std::min(qos, message->qos), false);
  for (const auto& callback : local) {
    (*callback)(message->topic, message->payload);
    if (o) o->OnPublished(kInProcessClientId, message->topic, message->payload);
  }
}

void BrokerCore::Deliver(Session& session, const std::shared_ptr<const Message>& message, QoS qos,
                         bool retain) {
  switch (session.Enqueue(message, qos, retain)) {
    case Delivery::kQueued:
      if (auto* o = observer()) o->OnPublished(session.client_id(), message->topic, message->payload);
      break;
    case Delivery::kDropStarted:
      Log(LogLevel::kWarning,
          "client {} does not keep up: its queue of {} bytes is full, dropping its messages",
          session.client_id(), options_.max_queued_bytes);
      break;
    case Delivery::kOffline:
    case Delivery::kDropped:
      break;
  }
}

void BrokerCore::Retain(const std::shared_ptr<const Message>& message) {
  std::lock_guard lock(retained_mutex_);
  if (message->payload.empty()) {
    if (auto it = retained_.find(message->topic); it != retained_.end()) retained_.erase(it);
  } else {
    retained_.insert_or_assign(message->topic, message);
  }
}

std::vector<std::shared_ptr<const Message>> BrokerCore::RetainedFor(std::string_view filter) const {
  std::vector<std::shared_ptr<const Message>> found;
  std::lock_guard lock(retained_mutex_);
  if (filter.find_first_of("+#") == std::string_view::npos) {
    if (auto it = retained_.find(filter); it != retained_.end()) found.push_back(it->second);
    return found;
  }
  for (const auto& [topic, message] : retained_) {
    if (TopicMatches(filter, topic)) found.push_back(message);
  }
  return found;
}

// ---------------------------------------------------------------- sessions

std::optional<BrokerCore::OpenedSession> BrokerCore::OpenSession(const std::string& client_id, bool clean) {
  std::unique_lock lock(state_mutex_);
  if (stopping_) return std::nullopt;
  OpenedSession opened;
  if (auto it = sessions_.find(client_id); it != sessions_.end()) {
    std::shared_ptr<Session> existing = it->second;
    opened.previous = existing->connection();
    if (!clean && !existing->clean()) {
      opened.session = existing;
      opened.present = true;
    } else {
      DiscardLocked(existing);
    }
  }
  if (!opened.session) {
    opened.session = std::make_shared<Session>(client_id, clean, options_.max_queued_bytes);
    sessions_.insert_or_assign(client_id, opened.session);
  }
  return opened;
}

void BrokerCore::DiscardLocked(const std::shared_ptr<Session>& session) {
  if (session->discarded) return;
  for (const auto& [filter, qos] : session->subscriptions) remote_.Erase(filter, session.get());
  session->subscriptions.clear();
  session->discarded = true;
  if (auto it = sessions_.find(session->client_id()); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
  }
}

std::vector<std::uint8_t> BrokerCore::SubscribeSession(const std::shared_ptr<Session>& session,
                                                       std::span<const TopicSubscription> subscriptions) {
  std::vector<std::uint8_t> codes;
  codes.reserve(subscriptions.size());
  std::unique_lock lock(state_mutex_);
  for (const auto& subscription : subscriptions) {
    if (session->discarded) {
      codes.push_back(kSubscriptionFailure);
      continue;
    }
    // QoS 2 is granted as QoS 1: deliveries then never need the four-step
    // handshake, which the standard allows the server to decide.
    QoS granted = std::min(subscription.qos, QoS::kAtLeastOnce);
    remote_.Insert(subscription.filter, session.get(), RemoteSubscription{session, granted});
    session->subscriptions.insert_or_assign(subscription.filter, granted);
    codes.push_back(static_cast<std::uint8_t>(granted));
  }
  return codes;
}

void BrokerCore::UnsubscribeSession(const std::shared_ptr<Session>& session,
                                    std::span<const std::string> filters) {
  std::unique_lock lock(state_mutex_);
  for (const auto& filter : filters) {
    if (session->subscriptions.erase(filter) > 0) remote_.Erase(filter, session.get());
  }
}

void BrokerCore::ConnectionClosed(const std::shared_ptr<Connection>& connection,
                                  const std::shared_ptr<Session>& session) {
  std::unique_lock lock(state_mutex_);
  connections_.erase(connection);
  if (session && session->clean()) DiscardLocked(session);
}

// ---------------------------------------------------------------- in-process client

std::expected<void, Error> BrokerCore::Publish(std::string_view topic, Payload payload) {
  if (auto ok = ValidateTopicName(topic); !ok) return ok;
  if (PublishPacketSize(topic.size(), QoS::kAtMostOnce, payload.size()) > kMaxRemainingLength + 5) {
    return std::unexpected(
        Error{ErrorCode::kPacketTooLarge, "payload is larger than an MQTT packet can carry"});
  }
  auto message = std::make_shared<const Message>(Message{std::string(topic), std::move(payload)});
  Route(kInProcessClientId, message);
  return {};
}

std::expected<void, Error> BrokerCore::Subscribe(std::string_view filter, std::uint32_t id,
                                                 SubscribeCallback callback) {
  if (auto ok = ValidateTopicFilter(filter); !ok) return ok;
  auto shared = std::make_shared<const SubscribeCallback>(std::move(callback));
  {
    std::unique_lock lock(state_mutex_);
    local_.Insert(filter, id, shared);
  }
  auto* o = observer();
  if (o) {
    TopicSubscription requested{std::string(filter), QoS::kAtMostOnce};
    std::uint8_t granted = 0;
    o->OnSubscribed(kInProcessClientId, std::span(&requested, 1), std::span(&granted, 1));
  }
  for (const auto& message : RetainedFor(filter)) {
    (*shared)(message->topic, message->payload);
    if (o) o->OnPublished(kInProcessClientId, message->topic, message->payload);
  }
  return {};
}

std::expected<void, Error> BrokerCore::Unsubscribe(std::string_view filter, std::uint32_t id) {
  if (auto ok = ValidateTopicFilter(filter); !ok) return ok;
  {
    std::unique_lock lock(state_mutex_);
    local_.Erase(filter, id);
  }
  if (auto* o = observer()) {
    std::string removed(filter);
    o->OnUnsubscribed(kInProcessClientId, std::span(&removed, 1));
  }
  return {};
}

}  // namespace detail

Broker::Broker(BrokerOptions options) : core_(std::make_unique<detail::BrokerCore>(std::move(options))) {}

Broker::~Broker() = default;

std::expected<void, Error> Broker::Start() { return core_->Start(); }

void Broker::Stop() { core_->Stop(); }

std::uint16_t Broker::Port() const { return core_->Port(); }

std::expected<void, Error> Broker::Publish(std::string_view topic, Payload payload) {
  return core_->Publish(topic, std::move(payload));
}

std::expected<void, Error> Broker::Subscribe(std::string_view filter, std::uint32_t subscription_id,
                                             SubscribeCallback callback) {
  return core_->Subscribe(filter, subscription_id, std::move(callback));
}

std::expected<void, Error> Broker::Unsubscribe(std::string_view filter, std::uint32_t subscription_id) {
  return core_->Unsubscribe(filter, subscription_id);
}

}  // namespace common::mqtt
