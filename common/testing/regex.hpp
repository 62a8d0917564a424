#pragma once

// Regular expressions for test checks, with the standard library's
// ECMAScript grammar. The <regex> templates are heavy to compile (more so
// under the sanitizers); they are instantiated once, in regex.cpp, instead of
// in every test unit that checks a line against a pattern.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common::testing {

// A compiled pattern. A bad pattern throws std::regex_error, as std::regex does.
class Regex {
 public:
  Regex(std::string_view pattern);  // NOLINT: implicit, patterns are written in place
  Regex(const std::string& pattern) : Regex(std::string_view(pattern)) {}  // NOLINT: implicit
  Regex(const char* pattern) : Regex(std::string_view(pattern)) {}         // NOLINT: implicit
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;

  friend bool RegexMatch(std::string_view, const Regex&, std::vector<std::string>*);
  friend bool RegexSearch(std::string_view, const Regex&);
  friend std::string RegexReplace(std::string_view, const Regex&, std::string_view);
};

// Whether the whole `text` matches; `groups`, when given, receives the
// whole match and then each sub-match (empty for one that took no part).
bool RegexMatch(std::string_view text, const Regex& pattern, std::vector<std::string>* groups = nullptr);

// Whether some part of `text` matches.
bool RegexSearch(std::string_view text, const Regex& pattern);

// `text` with every match replaced by `format` ($&, $1 … as in std::regex_replace).
std::string RegexReplace(std::string_view text, const Regex& pattern, std::string_view format);

}  // namespace common::testing
