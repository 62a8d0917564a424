/*
 * Turns the text of an ACL file into an ordered list of rules and answers publish and subscribe
 * questions from it. AclConfigLoad reads the file through Parse and ParseText; after that aclAuth
 * hands each question to checkTopicAuth, which walks the rules in file order until one both fits
 * the client and covers the topic. The order of lines in the file is therefore part of its
 * meaning. Comparing topics level by level is left to pubTopicMatch and subTopicMatch.
 */
#include "hub/pkg/quarn/plugins/auth/authfile/acl.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hub::quarn::authfile {

namespace {

// The CR is in the set so that lines ending in CR LF parse like plain ones.
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The fields are views into the line; ParseText copies them into the rule.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    std::size_t end = line.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

bool IsComment(std::string_view line) {
  return line.starts_with("#") || line.starts_with(";") || line.starts_with("//") || line.starts_with("*");
}

// Empty items are kept: "a,,b" gives three topics, the middle one empty.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// The text looked for must not be empty, or the search would match at the same place forever;
// MatchTopics calls this only with a placeholder. Text put in is not searched again, so a client
// named "%c" stays "%c".
std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
}

// Whether `value` may stand in a rule topic: with a wildcard or a level
// separator a client could make its own identifier or user name widen the
// rule to other clients' topics.
bool SafeInTopic(std::string_view value) { return value.find_first_of("+#/") == std::string_view::npos; }

std::pair<bool, bool> MatchTopics(const AuthInfo& rule, std::string_view action, std::string_view topic,
                                  std::string_view placeholder, std::string_view value) {
  // Any other action matches no rule, so checkTopicAuth ends in a denial.
  if (action != "1" && action != "2") return {false, false};
  bool substitute = !placeholder.empty();
  // One topic with the placeholder sets the whole rule aside, its plain topics included, and the
  // search goes on with the next rule.
  if (substitute && !SafeInTopic(value)) {
    for (const auto& t : rule.Topics) {
      if (t.find(placeholder) != std::string::npos) return {false, false};
    }
  }
  for (const auto& t : rule.Topics) {
    bool matched;
    if (substitute && t.find(placeholder) != std::string::npos) {
      std::string expanded = Replace(t, placeholder, value);
      matched = action == "2" ? pubTopicMatch(topic, expanded) : subTopicMatch(topic, expanded);
    } else {
      matched = action == "2" ? pubTopicMatch(topic, t) : subTopicMatch(topic, t);
    }
    if (matched) return {true, rule.checkAuth(action)};
  }
  return {false, false};
}

}  // namespace

// An "allow" rule with "2" asked about "1" gives false; a "deny" rule with "1" asked about "2"
// gives true.
bool AuthInfo::checkAuth(std::string_view action) const {
  bool allow = Auth == "allow";
  bool covers = PubSub == "3" || (PubSub == "1" && action == "1") || (PubSub == "2" && action == "2");
  // A rule decides the action it names; for the other one it says the opposite.
  return covers ? allow : !allow;
}

std::pair<bool, bool> AuthInfo::checkWithIP(std::string_view action, std::string_view ip,
                                            std::string_view topic) const {
  if (Val != "*" && Val != ip) return {false, false};
  // With no placeholder given, %c or %u in an ip rule is compared as plain text.
  return MatchTopics(*this, action, topic, {}, {});
}

std::pair<bool, bool> AuthInfo::checkWithClientID(std::string_view action, std::string_view clientID,
                                                  std::string_view topic) const {
  if (Val != "*" && Val != clientID) return {false, false};
  return MatchTopics(*this, action, topic, "%c", clientID);
}

std::pair<bool, bool> AuthInfo::checkWithUsername(std::string_view action, std::string_view username,
                                                  std::string_view topic) const {
  if (Val != "*" && Val != username) return {false, false};
  return MatchTopics(*this, action, topic, "%u", username);
}

std::expected<void, std::string> ACLConfig::ParseText(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    // On a last line without an LF this passes the end of the text, which stops the loop.
    pos = end + 1;
    if (IsComment(line)) continue;
    // The rules end at the first empty line.
    if (line.empty()) return {};
    auto f = Fields(line);
    // The size is tested first because the other tests index the fields. Exactly five fields means
    // that a topic list cannot hold spaces.
    bool ok = f.size() == 5 && (f[0] == "allow" || f[0] == "deny") &&
              (f[1] == "ip" || f[1] == "clientid" || f[1] == "username") &&
              (f[3] == "1" || f[3] == "2" || f[3] == "3");
    // Rules of earlier lines stay in Info when this fails; AclConfigLoad then drops the whole
    // config.
    if (!ok) return std::unexpected(fmt::format("\"{}\" format is error", line));
    Info.push_back(AuthInfo{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                            SplitComma(f[4])});
  }
  return {};
}

std::expected<void, std::string> ACLConfig::Parse() {
  std::ifstream in(File, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: {}", File, std::strerror(errno)));
  std::ostringstream text;
  // An empty file marks only the output stream as failed, so it passes the check below and gives
  // no rules, which denies every topic.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("read {}: {}", File, std::strerror(errno)));
  return ParseText(text.view());
}

std::expected<ACLConfig, std::string> AclConfigLoad(const std::string& path) {
  ACLConfig config{path, {}};
  if (auto parsed = config.Parse(); !parsed) return std::unexpected(parsed.error());
  return config;
}

bool checkTopicAuth(const ACLConfig& config, std::string_view action, std::string_view clientID,
                    std::string_view username, std::string_view ip, std::string_view topic) {
  for (const auto& rule : config.Info) {
    std::pair<bool, bool> r{false, false};
    if (rule.Typ == "ip") {
      r = rule.checkWithIP(action, ip, topic);
    } else if (rule.Typ == "clientid") {
      r = rule.checkWithClientID(action, clientID, topic);
    } else if (rule.Typ == "username") {
      r = rule.checkWithUsername(action, username, topic);
    }
    if (r.first) return r.second;
  }
  return false;
}

bool aclAuth::CheckConnect(std::string_view, std::string_view, std::string_view) { return true; }

// config_ is const and only read here, so calls from several threads need no lock.
bool aclAuth::CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                       std::string_view ip, std::string_view topic) {
  return checkTopicAuth(config_, action, clientID, username, ip, topic);
}

}  // namespace hub::quarn::authfile
