/*
 * Stores model keys character by character and finds the best key for a name in one walk,
 * remembering the last wildcard passed.
 */
#include "hub/zorv/device/collection/trie.hpp"

namespace hub::device::collection {

void Trie::Insert(std::string_view key) {
  TrieNode* node = root_.get();
  for (char ch : key) {
    auto& child = node->children[ch];
    if (!child) child = std::make_unique<TrieNode>();
    node = child.get();
  }
  // A non-empty value marks the end of a key; nodes that are mere prefixes keep it empty.
  node->value = "*";
}

std::optional<Trie::Match> Trie::Search(std::string_view name) const {
  const TrieNode* node = root_.get();
  std::optional<Match> wildcard;
  auto noteWildcard = [&](const TrieNode* at, size_t consumed) {
    auto star = at->children.find('*');
    if (star != at->children.end() && !star->second->value.empty()) {
      wildcard = Match{std::string(name.substr(0, consumed)) + "*", star->second->value};
    }
  };
  noteWildcard(node, 0);
  for (size_t i = 0; i < name.size(); ++i) {
    auto it = node->children.find(name[i]);
    if (it == node->children.end()) break;
    node = it->second.get();
    if (i + 1 == name.size() && !node->value.empty()) return Match{std::string(name), node->value};
    // Deeper wildcards overwrite shallower ones: with "AB*" and "ABC*", the name "ABCD" ends with
    // "ABC*". The name "ABC" matches it too.
    noteWildcard(node, i + 1);
  }
  return wildcard;
}

}  // namespace hub::device::collection
