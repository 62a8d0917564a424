#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.hpp"
#include "nodeward/internal/app/event/event.hpp"
#include "nodeward/internal/app/sparkplug/help/typed_value.hpp"
#include "nodeward/pkg/common/clock.hpp"

namespace org::eclipse::tahu::protobuf {
class Payload_Metric;
}

// What the host knows of every edge node: its status and one record per
// metric of its last birth, kept current by data messages. In memory only.
namespace nodeward::node {

namespace pb = org::eclipse::tahu::protobuf;
using Logger = ::common::log::Logger;

// What every node of one registry logs with and reads the time from.
struct Context {
  const nodeward::common::Clock* clock = &nodeward::common::SystemClock();
  Logger log;      // package "sparkplug-node"
  Logger helpLog;  // package "help"
  help::Typing typing = help::Typing::kNodeward;
};

class Node {
 public:
  explicit Node(std::shared_ptr<const Context> context);

  void Init();
  void Online(std::uint64_t seq);
  void Offline();
  // A deep copy of the info; nothing before Init or Online.
  std::optional<help::Object> GetInfo() const;
  // A copy of one record of the info (a metric by name, or "$status"): a
  // command needs its metric's birth only, and copying a birth of many
  // metrics under the lock would hold up the node's messages meanwhile.
  std::optional<help::TypedValue> GetMember(std::string_view name) const;
  bool UpdateSeq(std::uint64_t seq);
  event::Metric UpdateMetric(std::string_view name, const pb::Payload_Metric& metric);
  void SetMetric(std::string_view name, const pb::Payload_Metric& metric);

  // "online" when "$status" holds the boolean true in "online".
  bool IsOnline() const;

 private:
  std::shared_ptr<const Context> context_;
  mutable std::mutex m_;  // guards info_
  std::optional<help::Object> info_;
};

struct NodeEntry {
  std::string id;
  std::string status;  // "online" or "offline"
};

struct HierarchyNode {
  std::string id;
};
struct HierarchyGroup {
  std::string id;
  std::vector<HierarchyNode> nodes;
};
// "groups" is null when no group is known.
struct Hierarchy {
  std::optional<std::vector<HierarchyGroup>> groups;
};
// {"groups":[{"id":…,"nodes":[{"id":…,"devices":null}]}]} or {"groups":null}
std::string HierarchyJSON(const Hierarchy& h);

class GroupNode {
 public:
  explicit GroupNode(Context context);

  Hierarchy GetHierarchy() const;
  std::optional<std::vector<NodeEntry>> GetGroupNodes(std::string_view group) const;
  // The hub's node list: ids only, the nodes' info is not read. None when
  // the group is unknown.
  std::optional<std::vector<HierarchyNode>> GetGroupNodeIds(std::string_view group) const;
  help::Typing typing() const { return context_->typing; }
  std::optional<help::Object> GetNodeInfo(std::string_view group, std::string_view node) const;
  std::shared_ptr<Node> GetNode(std::string_view group, std::string_view node) const;
  void SetNode(std::string_view group, std::string_view node, std::shared_ptr<Node> value);

  // A new node that logs and keeps time as this registry does.
  std::shared_ptr<Node> NewNode() const;

 private:
  std::shared_ptr<const Context> context_;
  mutable std::mutex m_;  // guards nodes_; taken before any node's lock
  std::map<std::string, std::map<std::string, std::shared_ptr<Node>, std::less<>>, std::less<>> nodes_;
};

// "2006-01-02T15:04:05.000Z" of Unix milliseconds.
std::string MillisText(std::uint64_t ms);

}  // namespace nodeward::node
