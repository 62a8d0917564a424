/*
 * Splits topics into levels at each slash, checks their form and compares a rule topic with a
 * topic or filter level by level. Both match functions split the rule first and treat a text of
 * bad form as no match. The levels are views into the caller's text, which must outlive them.
 */
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hub/pkg/quarn/plugins/auth/authfile/acl.hpp"

namespace hub::quarn::authfile {

namespace {

constexpr std::string_view kRoot = "/";

// There is at least one level even for an empty topic, which lets MarkEnds use front and back.
std::vector<std::string_view> SplitLevels(std::string_view topic) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) {
      levels.push_back(topic.substr(start));
      return levels;
    }
    levels.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
}

// An empty level is allowed only first or last, where it stands for the
// root and is written "/".
std::expected<void, std::string> MarkEnds(std::vector<std::string_view>& levels) {
  for (std::size_t i = 1; i + 1 < levels.size(); ++i) {
    if (levels[i].empty()) return std::unexpected("Topic format error with index of //");
  }
  if (levels.front().empty()) levels.front() = kRoot;
  if (levels.back().empty()) levels.back() = kRoot;
  return {};
}

}  // namespace

std::expected<std::vector<std::string_view>, std::string> SubscribeTopicSpilt(std::string_view topic) {
  // The search gives the first "#", so "##" fails as well as "a/#/b".
  if (auto hash = topic.find('#'); hash != std::string_view::npos && hash != topic.size() - 1) {
    return std::unexpected("Topic format error with index of #");
  }
  auto levels = SplitLevels(topic);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Tested here as well as in MarkEnds so that the leftmost bad level names the error: "b+//a"
    // reports +, "a//b+" reports //.
    if (levels[i].empty() && i != 0 && i + 1 != levels.size()) {
      return std::unexpected("Topic format error with index of //");
    }
    if (levels[i].find('+') != std::string_view::npos && levels[i] != "+") {
      return std::unexpected("Topic format error with index of +");
    }
  }
  if (auto ok = MarkEnds(levels); !ok) return std::unexpected(ok.error());
  return levels;
}

std::expected<std::vector<std::string_view>, std::string> PublishTopicSpilt(std::string_view topic) {
  if (topic.find_first_of("#+") != std::string_view::npos) {
    return std::unexpected("Publish Topic format error with + and #");
  }
  auto levels = SplitLevels(topic);
  if (auto ok = MarkEnds(levels); !ok) return std::unexpected(ok.error());
  return levels;
}

namespace {

bool MatchLevels(const std::vector<std::string_view>& asked, const std::vector<std::string_view>& rule,
                 bool askedWildcards) {
  for (std::size_t i = 0; i < rule.size(); ++i) {
    // A rule with more levels than what is asked does not cover it: "a/#" does not match "a".
    if (i >= asked.size()) return false;
    if (rule[i] == "#") return true;
    if (rule[i] == "+" || rule[i] == asked[i]) continue;
    if (askedWildcards && asked[i] == "+") continue;
    return false;
  }
  // Levels beyond the rule are not looked at, so "a/b" covers "a/b/c".
  return true;
}

}  // namespace

bool pubTopicMatch(std::string_view topic, std::string_view ruleTopic) {
  auto rule = SubscribeTopicSpilt(ruleTopic);
  if (!rule) return false;
  auto asked = PublishTopicSpilt(topic);
  if (!asked) return false;
  return MatchLevels(*asked, *rule, false);
}

bool subTopicMatch(std::string_view filter, std::string_view ruleTopic) {
  auto rule = SubscribeTopicSpilt(ruleTopic);
  if (!rule) return false;
  // MatchLevels gives a filter's "#" no special meaning, so filter "a/#" is covered by rule "a/#"
  // but not by "a/b".
  auto asked = SubscribeTopicSpilt(filter);
  if (!asked) return false;
  return MatchLevels(*asked, *rule, true);
}

}  // namespace hub::quarn::authfile
