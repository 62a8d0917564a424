#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mqtt/subscription_tree.hpp"
#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"

namespace hub::quarn::topics {

// The provider "mem": both trees in memory, each behind a read-write lock of
// its own, so publishers of different clients look receivers up side by side
// and only subscribing and retaining take a tree for themselves. No operation
// holds both locks, and none calls out while holding one.
class memTopics final : public TopicsProvider {
 public:
  memTopics();
  ~memTopics() override;

  std::expected<void, std::string> Close() override;
  std::expected<void, std::string> Retain(PublishPtr msg) override;
  std::expected<void, std::string> Retained(std::string_view filter, std::vector<PublishPtr>& msgs) override;
  std::expected<std::uint8_t, std::string> Subscribe(std::string_view filter, std::uint8_t qos,
                                                     Subscriber subscriber, std::string_view group) override;
  std::expected<void, std::string> Subscribers(std::string_view topic, std::uint8_t qos,
                                               std::vector<Subscriber>& subs,
                                               std::vector<std::uint8_t>& qoss) override;
  std::expected<void, std::string> Unsubscribe(std::string_view filter, const Subscriber& subscriber,
                                               std::string_view group) override;

 private:
  // One entry of a filter: a subscriber of its own, or a shared-subscription
  // group (null subscriber, group name).
  struct SubKey {
    const void* subscriber = nullptr;
    std::string group;
    bool operator==(const SubKey&) const = default;
  };
  struct Member {
    Subscriber subscriber;
    std::uint8_t qos = 0;
  };
  struct SubValue {
    Member own;                   // a subscriber of its own
    std::vector<Member> members;  // a group, in order of first subscription
  };

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct rnode {
    PublishPtr msg;
    std::unordered_map<std::string, std::unique_ptr<rnode>, StringHash, std::equal_to<>> rnodes;
  };

  static void DestroyRetained(std::unique_ptr<rnode> root);

  std::shared_mutex smu_;  // guards sroot_
  common::mqtt::SubscriptionTree<SubKey, SubValue> sroot_;
  std::shared_mutex rmu_;  // guards rroot_
  std::unique_ptr<rnode> rroot_;
};

}  // namespace hub::quarn::topics
