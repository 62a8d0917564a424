/*
 * Stores subscriptions in one tree and retained messages in another, and answers lookups from
 * both. Subscribe and Unsubscribe maintain entries keyed by subscriber or by group, and
 * Subscribers matches a topic against them, drawing one member per matching group. Retain builds
 * and prunes a tree with one node per topic level, which Retained walks with a filter. Input is
 * checked before a lock is taken, and walks of the retained tree use explicit stacks or loops, so
 * depth does not consume the call stack.
 */
#include "hub/pkg/quarn/broker/lib/topics/mem_topics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "common/mqtt/packet.hpp"
#include "hub/pkg/quarn/broker/lib/topics/levels.hpp"

namespace hub::quarn::topics {

namespace {

constexpr auto npos = std::string_view::npos;

// The level that starts at `pos` and where the one after it starts (npos: it
// is the last).
std::pair<std::string_view, std::size_t> LevelAt(std::string_view text, std::size_t pos) {
  // "a//b" yields "a" with next 2, then an empty level with next 3, then "b" with npos. For "a/"
  // the second call starts at the end of the text and yields an empty last level.
  std::size_t end = text.find('/', pos);
  if (end == npos) return {text.substr(pos), npos};
  return {text.substr(pos, end - pos), end + 1};
}

// Picks the receiver of a shared subscription. Each worker thread draws from
// a generator of its own, so publishers never meet on a shared one.
std::size_t PickIndex(std::size_t n) {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device() ^ 0x9E3779B97F4A7C15ULL;
  }();
  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // n must not be zero; Unsubscribe guarantees this by erasing a group once its last member
  // leaves.
  return static_cast<std::size_t>(z % n);
}

std::expected<void, std::string> CheckQoS(std::uint8_t qos) {
  if (qos > 2) return std::unexpected(fmt::format("Invalid QoS {}", qos));
  return {};
}

}  // namespace

memTopics::memTopics() : rroot_(std::make_unique<rnode>()) {}

memTopics::~memTopics() { DestroyRetained(std::move(rroot_)); }

std::expected<void, std::string> memTopics::Close() {
  std::unique_ptr<rnode> retained;
  {
    std::unique_lock lock(smu_);
    sroot_.Clear();
  }
  {
    std::unique_lock lock(rmu_);
    // The old tree is only detached under the lock and is destroyed after it, so a large tree does
    // not hold up other callers. The fresh root keeps the provider usable after Close.
    retained = std::exchange(rroot_, std::make_unique<rnode>());
  }
  DestroyRetained(std::move(retained));
  return {};
}

std::expected<std::uint8_t, std::string> memTopics::Subscribe(std::string_view filter, std::uint8_t qos,
                                                              Subscriber subscriber, std::string_view group) {
  if (auto valid = CheckQoS(qos); !valid) return std::unexpected(valid.error());
  if (!subscriber) return std::unexpected("Subscriber cannot be nil");
  if (auto valid = CheckFilter(filter); !valid) return std::unexpected(valid.error());
  std::unique_lock lock(smu_);
  if (group.empty()) {
    // The key holds a bare address. It cannot be reused by another subscriber while the entry
    // exists, because the entry's own Member holds a reference.
    SubKey key{subscriber.get(), {}};
    if (SubValue* value = sroot_.Find(filter, key)) {
      // Subscribing again with the same filter changes the QoS in place, so a subscriber is never
      // listed twice for one filter.
      value->own.qos = qos;
    } else {
      sroot_.Insert(filter, key, SubValue{Member{std::move(subscriber), qos}, {}});
    }
    return qos;
  }
  // The null subscriber keeps group entries apart from individual ones: one subscriber may hold
  // the same filter both on its own and as a group member.
  SubKey key{nullptr, std::string(group)};
  if (SubValue* value = sroot_.Find(filter, key)) {
    auto& members = value->members;
    // Members are compared by address too, so a repeated subscription updates the QoS and does not
    // raise that member's chance of being picked.
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const Member& m) { return m.subscriber.get() == subscriber.get(); });
    if (it != members.end()) {
      it->qos = qos;
    } else {
      members.push_back(Member{std::move(subscriber), qos});
    }
    return qos;
  }
  SubValue value;
  value.members.push_back(Member{std::move(subscriber), qos});
  sroot_.Insert(filter, std::move(key), std::move(value));
  return qos;
}

std::expected<void, std::string> memTopics::Unsubscribe(std::string_view filter, const Subscriber& subscriber,
                                                        std::string_view group) {
  if (auto valid = CheckFilter(filter); !valid) return std::unexpected(valid.error());
  std::unique_lock lock(smu_);
  std::size_t removed = 0;
  // With neither subscriber nor group, every entry of the filter goes, groups included; with a
  // group name, only that group's entry does.
  if (!subscriber) {
    removed = sroot_.EraseIf(
        filter, [&](const SubKey& key, const SubValue&) { return group.empty() || key.group == group; });
  } else if (group.empty()) {
    removed = sroot_.Erase(filter, SubKey{subscriber.get(), {}}) ? 1 : 0;
  } else {
    SubKey key{nullptr, std::string(group)};
    if (SubValue* value = sroot_.Find(filter, key)) {
      removed = std::erase_if(value->members,
                              [&](const Member& m) { return m.subscriber.get() == subscriber.get(); });
      // An empty group must not stay in the tree: Subscribers would then index an empty vector and
      // PickIndex would divide by zero.
      if (value->members.empty()) sroot_.Erase(filter, key);
    }
  }
  if (removed > 0) return {};
  // Visits the filter's entries without removing any: a filter nobody holds
  // is told from one held only by others.
  bool held = false;
  sroot_.EraseIf(filter, [&](const SubKey&, const SubValue&) {
    held = true;
    return false;
  });
  return std::unexpected(held ? "No topic found for subscriber" : "No topic found");
}

std::expected<void, std::string> memTopics::Subscribers(std::string_view topic, std::uint8_t qos,
                                                        std::vector<Subscriber>& subs,
                                                        std::vector<std::uint8_t>& qoss) {
  if (auto valid = CheckQoS(qos); !valid) return std::unexpected(valid.error());
  // An invalid QoS returns before this and leaves the caller's lists as they were; an invalid
  // topic returns after it, with both empty.
  subs.clear();
  qoss.clear();
  if (auto valid = CheckTopicName(topic); !valid) return std::unexpected(valid.error());
  std::shared_lock lock(smu_);
  sroot_.Match(topic, [&](const SubKey& key, const SubValue& value) {
    // A non-null key marks an individual subscription, so `own` is filled; otherwise the entry is
    // a group, and one member stands for all of it.
    const Member& member =
        key.subscriber != nullptr ? value.own : value.members[PickIndex(value.members.size())];
    subs.push_back(member.subscriber);
    // Published at 2 and subscribed at 1 gives 1; published at 0 and subscribed at 2 gives 0. Both
    // lists grow together, so positions correspond.
    qoss.push_back(std::min(qos, member.qos));
  });
  return {};
}

std::expected<void, std::string> memTopics::Retain(PublishPtr msg) {
  if (!msg) return std::unexpected("Message cannot be nil");
  // This view points into the message and stays valid throughout: the message is held by `msg` or,
  // once moved, by its node.
  std::string_view topic = msg->topic;
  if (auto valid = CheckTopicName(topic); !valid) return std::unexpected(valid.error());
  std::unique_lock lock(rmu_);
  if (!msg->payload.empty()) {
    rnode* node = rroot_.get();
    for (std::size_t pos = 0; pos != npos;) {
      auto [level, next] = LevelAt(topic, pos);
      auto it = node->rnodes.find(level);
      if (it == node->rnodes.end())
        it = node->rnodes.emplace(std::string(level), std::make_unique<rnode>()).first;
      node = it->second.get();
      pos = next;
    }
    // The message it replaces is released after the lock.
    PublishPtr old = std::exchange(node->msg, std::move(msg));
    lock.unlock();
    return {};
  }
  struct Step {
    rnode* parent;
    std::string_view level;
  };
  std::vector<Step> path;
  rnode* node = rroot_.get();
  for (std::size_t pos = 0; pos != npos;) {
    auto [level, next] = LevelAt(topic, pos);
    auto it = node->rnodes.find(level);
    // Only a missing node is an error. With just "a/b" retained, clearing "a/c" fails here, while
    // clearing "a" succeeds and changes nothing.
    if (it == node->rnodes.end()) return std::unexpected("No topic found");
    path.push_back({node, level});
    node = it->second.get();
    pos = next;
  }
  PublishPtr old = std::move(node->msg);
  // Prunes from the last level upwards and stops at the first node still needed. With "a" and
  // "a/b/c" retained, clearing "a/b/c" erases c, then b, and keeps a because it has a message.
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    auto it = step->parent->rnodes.find(step->level);
    if (it->second->msg || !it->second->rnodes.empty()) break;
    step->parent->rnodes.erase(it);
  }
  // `old` was declared after `lock` and would be destroyed first, so only this explicit unlock
  // lets the message go outside the lock.
  lock.unlock();
  return {};
}

std::expected<void, std::string> memTopics::Retained(std::string_view filter, std::vector<PublishPtr>& msgs) {
  if (auto valid = CheckFilter(filter); !valid) return std::unexpected(valid.error());
  struct Frame {
    const rnode* node;
    std::size_t pos;  // where the next filter level starts; npos: none left
  };
  // Each frame pairs a node with the rest of the filter. A node has a single path from the root,
  // so no message is appended twice; the order follows the hash maps and is unspecified.
  std::vector<Frame> stack;
  std::vector<const rnode*> below;
  // Wildcards at the first level leave out the topics that begin with "$".
  auto skip = [](std::size_t pos, std::string_view key) {
    return pos == 0 && !key.empty() && key.front() == '$';
  };
  std::shared_lock lock(rmu_);
  stack.push_back({rroot_.get(), 0});
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    const rnode& node = *frame.node;
    if (frame.pos == npos) {
      // Nodes that exist only as a step to deeper topics have no message and are passed over.
      if (node.msg) msgs.push_back(node.msg);
      continue;
    }
    auto [level, next] = LevelAt(filter, frame.pos);
    if (level == "#") {
      // "a/#" takes a itself and everything below it.
      if (node.msg) msgs.push_back(node.msg);
      for (const auto& [key, child] : node.rnodes) {
        if (!skip(frame.pos, key)) below.push_back(child.get());
      }
      while (!below.empty()) {
        const rnode* n = below.back();
        below.pop_back();
        if (n->msg) msgs.push_back(n->msg);
        // No "$" test here: these nodes lie below the level that "#" stands for, and only a
        // topic's first level is special.
        for (const auto& [key, child] : n->rnodes) below.push_back(child.get());
      }
    } else if (level == "+") {
      for (const auto& [key, child] : node.rnodes) {
        if (!skip(frame.pos, key)) stack.push_back({child.get(), next});
      }
    } else if (auto it = node.rnodes.find(level); it != node.rnodes.end()) {
      stack.push_back({it->second.get(), next});
    }
  }
  return {};
}

void memTopics::DestroyRetained(std::unique_ptr<rnode> root) {
  // Iterative: a topic may have tens of thousands of levels.
  std::vector<std::unique_ptr<rnode>> pending;
  if (root) pending.push_back(std::move(root));
  while (!pending.empty()) {
    std::unique_ptr<rnode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& [key, child] : node->rnodes) {
      // Moving the children out leaves null pointers in the map, so when `node` dies at the end of
      // the round its destructor has nothing to recurse into.
      if (child) pending.push_back(std::move(child));
    }
  }
}

}  // namespace hub::quarn::topics
