/*
 * Compiles a pattern once, in the constructor; matching, searching and replacing then read it
 * through a shared const pointer, so copies of a Regex cost little.
 */
#include "common/testing/regex.hpp"

#include <iterator>
#include <regex>

namespace common::testing {

struct Regex::Impl {
  std::regex re;
};

Regex::Regex(std::string_view pattern)
    : impl_(std::make_shared<const Impl>(Impl{std::regex(pattern.begin(), pattern.end())})) {}
Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

bool RegexMatch(std::string_view text, const Regex& pattern, std::vector<std::string>* groups) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, pattern.impl_->re)) return false;
  if (groups != nullptr) {
    // Reached only after a match, so a failed call leaves the caller's `groups` as they were.
    groups->clear();
    for (const auto& g : m) groups->push_back(g.str());
  }
  return true;
}

bool RegexSearch(std::string_view text, const Regex& pattern) {
  return std::regex_search(text.begin(), text.end(), pattern.impl_->re);
}

std::string RegexReplace(std::string_view text, const Regex& pattern, std::string_view format) {
  std::string out;
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), pattern.impl_->re,
                     std::string(format));
  return out;
}

}  // namespace common::testing
