#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common::mqtt {
struct Publish;
}

namespace hub::quarn::topics {

// The caller's own record of one subscription, compared by identity: the tree
// keeps a reference and hands it back to whoever publishes on a matching topic.
using Subscriber = std::shared_ptr<void>;
// A retained PUBLISH, shared with the broker rather than copied.
using PublishPtr = std::shared_ptr<const common::mqtt::Publish>;

// Where the broker keeps its subscriptions and retained messages.
//
// Filters and topic names follow MQTT 3.1.1 (section 4.7): every "/" separates
// two levels, so "a//b" has an empty middle level and "a/" an empty last one;
// "+" and "#" at the first level do not match topics that begin with "$".
//
// A subscription may belong to a shared-subscription group (the "$share/g/f"
// form, already split by the broker into group g and filter f). All members of
// one group under one filter together receive each matching message once: one
// of them, picked at random, is listed for it.
class TopicsProvider {
 public:
  virtual ~TopicsProvider() = default;

  virtual std::expected<void, std::string> Close() = 0;
  // A non-empty payload becomes the retained message of its topic; an empty
  // one removes it.
  virtual std::expected<void, std::string> Retain(PublishPtr msg) = 0;
  // Appends the retained messages whose topics match `filter`.
  virtual std::expected<void, std::string> Retained(std::string_view filter,
                                                    std::vector<PublishPtr>& msgs) = 0;
  // The granted QoS; on an error the SUBACK's code is 0x80.
  virtual std::expected<std::uint8_t, std::string> Subscribe(std::string_view filter, std::uint8_t qos,
                                                             Subscriber subscriber,
                                                             std::string_view group) = 0;
  // Empties both lists, then lists each subscription matching `topic` (a
  // subscriber once per matching filter) with the QoS it is delivered at: the
  // lower of `qos` and the QoS it subscribed with.
  virtual std::expected<void, std::string> Subscribers(std::string_view topic, std::uint8_t qos,
                                                       std::vector<Subscriber>& subs,
                                                       std::vector<std::uint8_t>& qoss) = 0;
  // Without a subscriber, removes every subscription of that filter and group.
  virtual std::expected<void, std::string> Unsubscribe(std::string_view filter, const Subscriber& subscriber,
                                                       std::string_view group) = 0;
};

using ProviderFactory = std::function<std::unique_ptr<TopicsProvider>()>;

// Adds a provider under `name` (the process starts with "mem"); a name given
// twice is a fault of the program and throws std::logic_error.
void Register(const std::string& name, ProviderFactory factory);

// One broker's topic trees over a provider of its own, so that two brokers in
// one process never see each other's subscriptions.
class Manager {
 public:
  explicit Manager(std::unique_ptr<TopicsProvider> p) : p_(std::move(p)) {}

  std::expected<void, std::string> Close() { return p_->Close(); }
  std::expected<void, std::string> Retain(PublishPtr msg) { return p_->Retain(std::move(msg)); }
  std::expected<void, std::string> Retained(std::string_view filter, std::vector<PublishPtr>& msgs) {
    return p_->Retained(filter, msgs);
  }
  std::expected<std::uint8_t, std::string> Subscribe(std::string_view filter, std::uint8_t qos,
                                                     Subscriber subscriber, std::string_view group = {}) {
    return p_->Subscribe(filter, qos, std::move(subscriber), group);
  }
  std::expected<void, std::string> Subscribers(std::string_view topic, std::uint8_t qos,
                                               std::vector<Subscriber>& subs,
                                               std::vector<std::uint8_t>& qoss) {
    return p_->Subscribers(topic, qos, subs, qoss);
  }
  std::expected<void, std::string> Unsubscribe(std::string_view filter, const Subscriber& subscriber,
                                               std::string_view group = {}) {
    return p_->Unsubscribe(filter, subscriber, group);
  }

 private:
  std::unique_ptr<TopicsProvider> p_;
};

// A manager over a new provider of the registered name; an unknown name
// gives "topics: unknown provider" and the name in quotes.
std::expected<Manager, std::string> NewManager(std::string_view providerName);

}  // namespace hub::quarn::topics
