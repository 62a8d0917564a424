/*
 * Keeps topic filters in a tree with one node per level, so that filters with a common beginning
 * share nodes. Setting a filter walks or creates its path and marks the last node with the QoS;
 * removing it clears that mark and prunes the branch left bare. Matching walks the same tree by
 * the levels of a topic, following the exact child and the wildcard children side by side, and
 * keeps the highest mark it meets.
 */
#include "hub/pkg/quarn/broker/filter_index.hpp"

#include <algorithm>
#include <vector>

namespace hub::quarn::broker {

struct FilterIndex::Node {
  int qos = -1;  // a filter ends here
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;

  const Node* Child(std::string_view level) const {
    auto it = children.find(level);
    return it == children.end() ? nullptr : it->second.get();
  }
};

namespace {

// Splits at each slash and keeps empty levels: "a//c" gives "a", "" and "c", and an empty text
// gives one empty level. The result is never empty, so no filter ends at the root. The views point
// into the text, which must outlive them.
std::vector<std::string_view> Levels(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t slash = text.find('/', start);
    out.push_back(
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

FilterIndex::FilterIndex() : root_(std::make_unique<Node>()) {}
// Defined here because destroying root_ needs the whole Node type, which the header only declares.
FilterIndex::~FilterIndex() = default;
FilterIndex::FilterIndex(FilterIndex&&) noexcept = default;
FilterIndex& FilterIndex::operator=(FilterIndex&&) noexcept = default;

void FilterIndex::Set(std::string_view filter, std::uint8_t qos) {
  Node* node = root_.get();
  for (auto level : Levels(filter)) {
    auto& child = node->children[std::string(level)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->qos = qos;
}

// With "a/b/c" and "a/#" set, removing "a/b/c" erases "c" and then "b", and stops at "a", which
// still leads to "#".
void FilterIndex::Remove(std::string_view filter) {
  auto levels = Levels(filter);
  std::vector<Node*> path{root_.get()};
  for (auto level : levels) {
    auto it = path.back()->children.find(level);
    if (it == path.back()->children.end()) return;
    path.push_back(it->second.get());
  }
  path.back()->qos = -1;
  // Nodes that end no filter and lead to none go with it.
  for (std::size_t i = levels.size(); i > 0; --i) {
    Node* node = path[i];
    if (node->qos >= 0 || !node->children.empty()) break;
    auto& siblings = path[i - 1]->children;
    siblings.erase(siblings.find(levels[i - 1]));
  }
}

// Enough as a test because Remove leaves no bare branches behind.
bool FilterIndex::empty() const { return root_->children.empty(); }

int FilterIndex::Match(std::string_view topic) const {
  auto levels = Levels(topic);
  const bool system = !topic.empty() && topic.front() == '$';
  int best = -1;
  // Depth-first over the nodes that match the levels so far.
  struct Step {
    const Node* node;
    std::size_t depth;
  };
  std::vector<Step> stack{{root_.get(), 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    const bool wildcards = !(system && depth == 0);
    if (wildcards) {
      // "#" matches this level and all below, and the parent level too.
      if (const Node* hash = node->Child("#")) best = std::max(best, hash->qos);
    }
    if (depth == levels.size()) {
      best = std::max(best, node->qos);
      continue;
    }
    if (const Node* exact = node->Child(levels[depth])) stack.push_back({exact, depth + 1});
    if (wildcards) {
      if (const Node* plus = node->Child("+")) stack.push_back({plus, depth + 1});
    }
  }
  return best;
}

}  // namespace hub::quarn::broker
