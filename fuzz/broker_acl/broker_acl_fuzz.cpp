// The device broker's ACL file and its topic matching on any bytes. The input
// is an ACL file text, a NUL byte, then requests, one a line: the action
// byte, the client identifier, the user name and the topic separated by TAB.
// Beyond not crashing, the splitters must agree with each other and with the
// matchers: a topic both accept has the same levels, none of them empty, and
// matches itself as a rule.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hub/pkg/quarn/plugins/auth/authfile/acl.hpp"

namespace {

using namespace hub::quarn::authfile;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

void CheckTopic(std::string_view topic) {
  auto sub = SubscribeTopicSpilt(topic);
  auto pub = PublishTopicSpilt(topic);
  for (const auto* levels : {sub ? &*sub : nullptr, pub ? &*pub : nullptr}) {
    if (levels == nullptr) continue;
    Check(!levels->empty());
    for (auto level : *levels) Check(!level.empty());
  }
  if (pub) {
    Check(sub.has_value() && *sub == *pub);
    Check(pubTopicMatch(topic, topic));
  }
  if (sub) Check(subTopicMatch(topic, topic));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view file = input.substr(0, nul);
  std::string_view requests = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  ACLConfig config;
  auto parsed = config.ParseText(file);
  if (!parsed) Check(parsed.error().ends_with("\" format is error"));
  for (const auto& rule : config.Info) {
    Check(rule.Auth == "allow" || rule.Auth == "deny");
    Check(rule.PubSub == "1" || rule.PubSub == "2" || rule.PubSub == "3");
    for (const auto& t : rule.Topics) CheckTopic(t);
  }
  for (auto line : Split(requests, '\n')) {
    if (line.empty()) continue;
    auto f = Split(line.substr(1), '\t');
    std::string_view action = line.substr(0, 1);
    std::string_view client = f.size() > 0 ? f[0] : "";
    std::string_view user = f.size() > 1 ? f[1] : "";
    std::string_view topic = f.size() > 2 ? f[2] : "";
    CheckTopic(topic);
    bool allowed = checkTopicAuth(config, action, client, user, "127.0.0.1", topic);
    // Only subscribe and publish are ever allowed.
    if (action != "1" && action != "2") Check(!allowed);
  }
  return 0;
}
