#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hub::device::collection {

// A character trie of the index's model keys. A key ends on a node whose
// value is "*"; a wildcard key "ABC*" is the path A, B, C, '*'.
struct TrieNode {
  std::map<char, std::unique_ptr<TrieNode>> children;
  std::string value;
};

class Trie {
 public:
  Trie() : root_(std::make_unique<TrieNode>()) {}
  void Insert(std::string_view key);

  struct Match {
    std::string key;
    std::string value;
  };
  // The key equal to the whole name when there is one, else the longest
  // wildcard key whose prefix the name begins with, else nothing.
  std::optional<Match> Search(std::string_view name) const;

 private:
  std::unique_ptr<TrieNode> root_;
};

}  // namespace hub::device::collection
