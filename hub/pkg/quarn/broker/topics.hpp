#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/mqtt/packet.hpp"
#include "common/mqtt/subscription_tree.hpp"

namespace hub::quarn::broker {

class Client;

// A published message as every receiver shares it: one allocation per
// publish, the payload still in the buffer it was read into.
struct Message {
  std::string topic;
  common::mqtt::Payload payload;
  common::mqtt::QoS qos = common::mqtt::QoS::kAtMostOnce;
  bool retain = false;
};
using MessagePtr = std::shared_ptr<const Message>;

struct Subscription {
  std::shared_ptr<Client> client;
  common::mqtt::QoS qos = common::mqtt::QoS::kAtMostOnce;
  bool share = false;
};

// Subscriptions by filter and retained messages by topic. Each has its own
// read-write lock, held only while the tree or map is read or changed.
class Topics {
 public:
  void Subscribe(std::string_view filter, const Client* key, Subscription sub);
  void Unsubscribe(std::string_view filter, const Client* key);
  // Appends the subscriptions whose filters match the topic name.
  void Subscribers(std::string_view topic, std::vector<Subscription>& out) const;

  // A non-empty payload becomes the topic's retained message; an empty one
  // removes it.
  void Retain(const MessagePtr& message);
  // Appends the retained messages whose topics match the filter.
  void Retained(std::string_view filter, std::vector<MessagePtr>& out) const;

 private:
  mutable std::shared_mutex subsMu_;  // guards subs_
  common::mqtt::SubscriptionTree<const Client*, Subscription> subs_;
  mutable std::shared_mutex retainedMu_;  // guards retained_
  std::map<std::string, MessagePtr, std::less<>> retained_;
};

}  // namespace hub::quarn::broker
