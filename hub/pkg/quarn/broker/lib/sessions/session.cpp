/*
 * Holds the state of one client's session: its connect message, will, retained message,
 * subscriptions and owner. Init fills it once from the connect message, and Update swaps in a
 * later one. Subscriptions can be changed or listed only after Init. One mutex guards the fields,
 * and getters hand out copies or shared pointers, so a caller never touches them without the lock.
 */
#include <fmt/format.h>

#include "common/mqtt/packet.hpp"
#include "hub/pkg/quarn/broker/lib/sessions/sessions.hpp"

namespace hub::quarn::sessions {

namespace {

constexpr std::string_view kNotInitialized = "Session not yet initialized";

}  // namespace

std::expected<void, std::string> Session::Init(ConnectPtr msg) {
  if (!msg) return std::unexpected("Connect message cannot be nil");
  PublishPtr will;
  if (msg->will) {
    // The will is built as a ready publish message before the lock is taken, which keeps the
    // allocation and copying outside it.
    auto publish = std::make_shared<common::mqtt::Publish>();
    publish->topic = msg->will->topic;
    publish->payload = msg->will->payload;  // shares the bytes
    publish->qos = msg->will->qos;
    publish->retain = msg->will->retain;
    will = std::move(publish);
  }
  std::lock_guard lock(mu_);
  if (initted_) return std::unexpected("Session already initialized");
  // The flag and the id are read before msg is moved away in the next step.
  willFlag_ = msg->will.has_value();
  id_ = msg->client_id;
  cmsg_ = std::move(msg);
  will_ = std::move(will);
  topics_.reset();
  initted_ = true;
  return {};
}

std::expected<void, std::string> Session::Update(ConnectPtr msg) {
  if (!msg) return std::unexpected("Connect message cannot be nil");
  ConnectPtr old;  // released after the lock
  std::lock_guard lock(mu_);
  willFlag_ = msg->will.has_value();
  old = std::exchange(cmsg_, std::move(msg));
  return {};
}

std::expected<void, std::string> Session::RetainMessage(PublishPtr msg) {
  std::lock_guard lock(mu_);
  // After the swap the parameter holds the earlier message, which is released after the lock,
  // since parameters outlive locals. A null message clears the retained one.
  retained_.swap(msg);
  return {};
}

std::expected<void, std::string> Session::AddTopic(std::string_view topic, std::uint8_t qos) {
  if (qos > 2) return std::unexpected(fmt::format("Invalid QoS {}", qos));
  std::lock_guard lock(mu_);
  if (!initted_) return std::unexpected(std::string(kNotInitialized));
  // The map exists only while there are subscriptions; a null pointer means none.
  if (!topics_) topics_ = std::make_unique<std::map<std::string, std::uint8_t, std::less<>>>();
  // Subscribing again to the same topic only changes its QoS. The lookup takes the view, so a
  // string is made just for a new topic.
  if (auto it = topics_->find(topic); it != topics_->end()) {
    it->second = qos;
  } else {
    topics_->emplace(std::string(topic), qos);
  }
  return {};
}

std::expected<void, std::string> Session::RemoveTopic(std::string_view topic) {
  std::lock_guard lock(mu_);
  if (!initted_) return std::unexpected(std::string(kNotInitialized));
  // Removing a topic that is not there counts as success.
  if (!topics_) return {};
  if (auto it = topics_->find(topic); it != topics_->end()) topics_->erase(it);
  if (topics_->empty()) topics_.reset();
  return {};
}

// The two lists run in parallel, the QoS at an index belonging to the topic at the same index, in
// the map's sorted order. No subscriptions gives two empty lists, not an error.
std::expected<std::pair<std::vector<std::string>, std::vector<std::uint8_t>>, std::string> Session::Topics()
    const {
  std::lock_guard lock(mu_);
  if (!initted_) return std::unexpected(std::string(kNotInitialized));
  std::pair<std::vector<std::string>, std::vector<std::uint8_t>> out;
  if (!topics_) return out;
  out.first.reserve(topics_->size());
  out.second.reserve(topics_->size());
  for (const auto& [topic, qos] : *topics_) {
    out.first.push_back(topic);
    out.second.push_back(qos);
  }
  return out;
}

// Taken from the current connect message, so it follows Update, whereas Id below keeps the value
// from Init. Both are empty before a message is set.
std::string Session::ID() const {
  std::lock_guard lock(mu_);
  return cmsg_ ? cmsg_->client_id : std::string();
}

std::string Session::Id() const {
  std::lock_guard lock(mu_);
  return id_;
}

ConnectPtr Session::Cmsg() const {
  std::lock_guard lock(mu_);
  // The copied pointer keeps the message alive even if Update replaces it meanwhile.
  return cmsg_;
}

PublishPtr Session::Will() const {
  std::lock_guard lock(mu_);
  return will_;
}

PublishPtr Session::Retained() const {
  std::lock_guard lock(mu_);
  return retained_;
}

bool Session::WillFlag() const {
  std::lock_guard lock(mu_);
  return cmsg_ && willFlag_;
}

bool Session::CleanSession() const {
  std::lock_guard lock(mu_);
  return cmsg_ && cmsg_->clean_session;
}

void Session::SetWillFlag(bool flag) {
  std::lock_guard lock(mu_);
  // Without a connect message the call does nothing, in line with WillFlag, which then answers
  // false.
  if (cmsg_) willFlag_ = flag;
}

void Session::SetOwner(std::string owner) {
  std::lock_guard lock(mu_);
  owner_ = std::move(owner);
}

std::string Session::Owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

}  // namespace hub::quarn::sessions
