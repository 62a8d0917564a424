#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace common::mqtt {

// Subscriptions of many subscribers keyed by topic filter level by level, so
// that finding the receivers of a message costs the topic's levels rather than
// the number of subscriptions. Each filter holds at most one entry per `Key`.
// Filters must be valid (ValidateTopicFilter). Not synchronised: the owner
// guards it with its own lock.
//
// Every walk is iterative, since a filter or topic may have tens of thousands
// of levels.
template <class Key, class Value>
class SubscriptionTree {
 public:
  SubscriptionTree() : root_(std::make_unique<Node>()) {}
  ~SubscriptionTree() { Destroy(std::move(root_)); }
  SubscriptionTree(const SubscriptionTree&) = delete;
  SubscriptionTree& operator=(const SubscriptionTree&) = delete;

  // Adds the entry of `key` under `filter`, or replaces its value; true when
  // the entry is new.
  bool Insert(std::string_view filter, const Key& key, Value value) {
    Node* node = root_.get();
    ForEachLevel(filter, [&](std::string_view level) {
      std::unique_ptr<Node>* slot = ChildSlot(*node, level);
      if (slot == nullptr) {
        slot = &node->children.emplace(std::string(level), nullptr).first->second;
      }
      if (!*slot) *slot = std::make_unique<Node>();
      node = slot->get();
    });
    for (auto& entry : node->entries) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return false;
      }
    }
    node->entries.emplace_back(key, std::move(value));
    ++size_;
    return true;
  }

  // Removes the entry of `key` under `filter`, and every node left empty;
  // false when there was none.
  bool Erase(std::string_view filter, const Key& key) {
    bool done = false;
    return EraseIf(filter, [&](const Key& k, const Value&) {
             if (done || !(k == key)) return false;
             done = true;
             return true;
           }) > 0;
  }

  // Removes every entry under `filter` for which pred(key, value) holds, and
  // every node left empty; the number removed. The others keep their order.
  template <class Pred>
  std::size_t EraseIf(std::string_view filter, Pred&& pred) {
    struct Step {
      Node* parent;
      std::string_view level;
    };
    std::vector<Step> path;
    Node* node = root_.get();
    bool found = true;
    ForEachLevel(filter, [&](std::string_view level) {
      if (!found) return;
      std::unique_ptr<Node>* slot = ChildSlot(*node, level);
      if (slot == nullptr || !*slot) {
        found = false;
        return;
      }
      path.push_back({node, level});
      node = slot->get();
    });
    if (!found) return 0;
    auto& entries = node->entries;
    std::size_t before = entries.size();
    std::erase_if(entries, [&](const auto& entry) { return pred(entry.first, entry.second); });
    std::size_t removed = before - entries.size();
    if (removed == 0) return 0;
    size_ -= removed;
    for (auto step = path.rbegin(); step != path.rend(); ++step) {
      std::unique_ptr<Node>* slot = ChildSlot(*step->parent, step->level);
      if (!(*slot)->Empty()) break;
      if (step->level == "+") {
        step->parent->plus.reset();
      } else if (step->level == "#") {
        step->parent->hash.reset();
      } else {
        step->parent->children.erase(step->parent->children.find(step->level));
      }
    }
    return removed;
  }

  // The value of `key` under `filter`, or nullptr.
  const Value* Find(std::string_view filter, const Key& key) const {
    return const_cast<SubscriptionTree*>(this)->Find(filter, key);
  }
  Value* Find(std::string_view filter, const Key& key) {
    Node* node = root_.get();
    bool found = true;
    ForEachLevel(filter, [&](std::string_view level) {
      if (!found) return;
      std::unique_ptr<Node>* slot = ChildSlot(*node, level);
      node = slot == nullptr ? nullptr : slot->get();
      found = node != nullptr;
    });
    if (!found) return nullptr;
    for (auto& entry : node->entries) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }

  // Calls fn(key, value) for the entry of every filter that matches the topic
  // name, once per matching filter.
  template <class Fn>
  void Match(std::string_view topic, Fn&& fn) const {
    constexpr auto npos = std::string_view::npos;
    struct Frame {
      const Node* node;
      std::size_t pos;  // where the next level begins; npos: no level left
    };
    boost::container::small_vector<Frame, 16> stack;
    stack.push_back({root_.get(), 0});
    auto emit = [&](const Node& node) {
      for (const auto& entry : node.entries) fn(entry.first, entry.second);
    };
    while (!stack.empty()) {
      Frame frame = stack.back();
      stack.pop_back();
      const Node& node = *frame.node;
      if (frame.pos == npos) {
        emit(node);
        // "a/#" also matches its parent level "a".
        if (node.hash) emit(*node.hash);
        continue;
      }
      std::size_t end = topic.find('/', frame.pos);
      std::string_view level = topic.substr(frame.pos, end == npos ? npos : end - frame.pos);
      std::size_t next = end == npos ? npos : end + 1;
      bool wildcards = !(frame.pos == 0 && !level.empty() && level.front() == '$');
      if (wildcards && node.hash) emit(*node.hash);
      if (wildcards && node.plus) stack.push_back({node.plus.get(), next});
      if (auto it = node.children.find(level); it != node.children.end()) {
        stack.push_back({it->second.get(), next});
      }
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Clear() {
    Destroy(std::move(root_));
    root_ = std::make_unique<Node>();
    size_ = 0;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> children;
    std::unique_ptr<Node> plus;
    std::unique_ptr<Node> hash;
    std::vector<std::pair<Key, Value>> entries;

    bool Empty() const { return entries.empty() && children.empty() && !plus && !hash; }
  };

  template <class Fn>
  static void ForEachLevel(std::string_view filter, Fn&& fn) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t end = filter.find('/', pos);
      if (end == std::string_view::npos) {
        fn(filter.substr(pos));
        return;
      }
      fn(filter.substr(pos, end - pos));
      pos = end + 1;
    }
  }

  // The slot of the child for `level`; nullptr when a plain level has none.
  static std::unique_ptr<Node>* ChildSlot(Node& node, std::string_view level) {
    if (level == "+") return &node.plus;
    if (level == "#") return &node.hash;
    auto it = node.children.find(level);
    return it == node.children.end() ? nullptr : &it->second;
  }

  // Tears a subtree down without recursing once per level.
  static void Destroy(std::unique_ptr<Node> root) {
    std::vector<std::unique_ptr<Node>> pending;
    if (root) pending.push_back(std::move(root));
    while (!pending.empty()) {
      std::unique_ptr<Node> node = std::move(pending.back());
      pending.pop_back();
      for (auto& [level, child] : node->children) {
        if (child) pending.push_back(std::move(child));
      }
      if (node->plus) pending.push_back(std::move(node->plus));
      if (node->hash) pending.push_back(std::move(node->hash));
    }
  }

  std::unique_ptr<Node> root_;
  std::size_t size_ = 0;
};

}  // namespace common::mqtt
