#pragma once

// The front server's configuration language, read into a tree of directives.
//
//   # a comment runs to the end of the line
//   name arg "quoted arg" {     <- a block opens with "{" as the line's last word
//       inner directive
//   }                           <- and closes with "}" alone on its line
//
// A directive is one line of words; a word is a run of non-blank characters
// or a double-quoted text in which \" \\ \n \t and \r are escapes (so any
// value, line breaks included, can be written on one line). A lone "{" or "}"
// is a brace; "{host}" is an ordinary word. What the directives mean is the
// adapter's business (config.hpp).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace common::front {

struct Directive {
  std::string name;
  std::vector<std::string> args;
  bool hasBlock = false;
  std::vector<Directive> block;
  int line = 0;  // where the directive starts, from 1
};

// Bounds of what the parser accepts; a configuration is written by a program
// or a person, never this big.
inline constexpr std::size_t kMaxConfigSize = 1 << 20;
inline constexpr int kMaxNesting = 16;

// The directives of a text, or "line N: what is wrong".
std::expected<std::vector<Directive>, std::string> ParseSyntax(std::string_view text);

// A word as the language writes it: bare when it can be, else quoted with escapes.
std::string QuoteWord(std::string_view word);

}  // namespace common::front
