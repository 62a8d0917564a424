#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hub/pkg/quarn/broker/config.hpp"

namespace hub::quarn::authfile {

// One rule of the ACL file.
struct AuthInfo {
  std::string Auth;    // "allow" or "deny"
  std::string Typ;     // "ip", "clientid" or "username"
  std::string Val;     // the value compared with, or "*"
  std::string PubSub;  // "1" subscribe, "2" publish, "3" both
  std::vector<std::string> Topics;

  // Whether one of the rule's topics matched and, if so, whether the action
  // is allowed. Each applies when the rule's value is "*" or equals the given
  // one; %c and %u in the topics stand for the client identifier and the user
  // name.
  std::pair<bool, bool> checkWithIP(std::string_view action, std::string_view ip,
                                    std::string_view topic) const;
  std::pair<bool, bool> checkWithClientID(std::string_view action, std::string_view clientID,
                                          std::string_view topic) const;
  std::pair<bool, bool> checkWithUsername(std::string_view action, std::string_view username,
                                          std::string_view topic) const;
  // Whether the rule allows the action ("1" subscribe, "2" publish).
  bool checkAuth(std::string_view action) const;
};

struct ACLConfig {
  std::string File;
  std::vector<AuthInfo> Info;

  // Reads the rules of File; errors carry the open error or the offending
  // line, quoted, followed by " format is error".
  std::expected<void, std::string> Parse();
  // The same over text already read.
  std::expected<void, std::string> ParseText(std::string_view text);
};

std::expected<ACLConfig, std::string> AclConfigLoad(const std::string& path);

// The first rule with a matching topic decides; with none, denied.
bool checkTopicAuth(const ACLConfig& config, std::string_view action, std::string_view clientID,
                    std::string_view username, std::string_view ip, std::string_view topic);

// Levels of a subscribe filter or a rule topic, and of a publish topic; an
// empty first or last level becomes "/".
std::expected<std::vector<std::string_view>, std::string> SubscribeTopicSpilt(std::string_view topic);
std::expected<std::vector<std::string_view>, std::string> PublishTopicSpilt(std::string_view topic);

// Whether a rule topic covers a publish topic or a subscribe filter (the rule
// acts as a prefix).
bool pubTopicMatch(std::string_view topic, std::string_view ruleTopic);
bool subTopicMatch(std::string_view filter, std::string_view ruleTopic);

// The plug-in over the rules: connections are always admitted, publishing
// and subscribing go by the rules.
class aclAuth final : public broker::Auth {
 public:
  explicit aclAuth(ACLConfig config) : config_(std::move(config)) {}
  bool CheckConnect(std::string_view clientID, std::string_view username, std::string_view password) override;
  bool CheckACL(std::string_view action, std::string_view clientID, std::string_view username,
                std::string_view ip, std::string_view topic) override;

 private:
  const ACLConfig config_;
};

}  // namespace hub::quarn::authfile
