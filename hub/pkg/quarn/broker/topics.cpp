/*
 * Stores who listens to which filter and which message each topic retains, and answers lookups
 * both ways: from a topic name to its subscriptions, and from a filter to retained messages. The
 * two stores are locked apart, so subscribing and then reading retained messages are two separate
 * steps, not one snapshot.
 */
#include "hub/pkg/quarn/broker/topics.hpp"

#include <mutex>

#include "common/mqtt/topic.hpp"

namespace hub::quarn::broker {

void Topics::Subscribe(std::string_view filter, const Client* key, Subscription sub) {
  std::unique_lock lock(subsMu_);
  subs_.Insert(filter, key, std::move(sub));
}

void Topics::Unsubscribe(std::string_view filter, const Client* key) {
  Subscription dropped;
  {
    std::unique_lock lock(subsMu_);
    if (const auto* found = subs_.Find(filter, key)) dropped = *found;
    subs_.Erase(filter, key);
  }
  // `dropped` may hold the last reference to its client: released here,
  // outside the lock.
}

void Topics::Subscribers(std::string_view topic, std::vector<Subscription>& out) const {
  std::shared_lock lock(subsMu_);
  subs_.Match(topic, [&](const Client*, const Subscription& sub) { out.push_back(sub); });
}

void Topics::Retain(const MessagePtr& message) {
  // Declared before the lock and so destroyed after it: if this is the last reference to the
  // replaced message, it is freed with the lock already released.
  MessagePtr old;
  std::unique_lock lock(retainedMu_);
  auto it = retained_.find(message->topic);
  if (message->payload.empty()) {
    if (it != retained_.end()) {
      old = std::move(it->second);
      retained_.erase(it);
    }
  } else if (it != retained_.end()) {
    old = std::exchange(it->second, message);
  } else {
    retained_.emplace(message->topic, message);
  }
}

void Topics::Retained(std::string_view filter, std::vector<MessagePtr>& out) const {
  std::shared_lock lock(retainedMu_);
  // Without a wildcard the filter matches just the topic of the same name, so one lookup replaces
  // the walk.
  if (filter.find_first_of("+#") == std::string_view::npos) {
    if (auto it = retained_.find(filter); it != retained_.end()) out.push_back(it->second);
    return;
  }
  for (const auto& [topic, message] : retained_) {
    if (common::mqtt::TopicMatches(filter, topic)) out.push_back(message);
  }
}

}  // namespace hub::quarn::broker
