/*
 * Keeps the current state of Sparkplug edge nodes on two levels: a registry maps group and node
 * ids to shared nodes, and a node maps metric names to records, with its own state under the key
 * "$status". A birth fills a node through Online and SetMetric, and SetNode makes it findable;
 * data then passes UpdateSeq and UpdateMetric, which answers with an event. Info is handed out as
 * copies made under the node's lock, so a reader never sees a half-written record.
 */
#include "nodeward/internal/app/sparkplug/node/node.hpp"

#include <ctime>
#include <unordered_map>

#include "common/json/encode.hpp"
#include "nodeward/internal/app/sparkplug/help/convert.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::node {

using help::Object;
using help::TypedValue;

// Splits the value into whole seconds, formatted as UTC, and the remaining milliseconds:
// 1700000000123 gives 1700000000 and 123, so "2023-11-14T22:13:20.123Z". gmtime_r fills the local
// tm, so concurrent calls share no buffer.
std::string MillisText(std::uint64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

namespace {

Object MetadataRecord(const pb::Payload_MetaData& md) {
  return Object{
      {"contentType", md.content_type()}, {"description", md.description()},
      {"fileName", md.file_name()},       {"fileType", md.file_type()},
      {"md5", md.md5()},                  {"isMultiPart", md.is_multi_part()},
      {"seq", std::uint64_t(md.seq())},   {"size", std::uint64_t(md.size())},
  };
}

// The type is passed in because a data metric may omit it and inherit the stored one. It is kept
// as a uint32, the exact type UpdateMetric asks for when reading it back.
void SetFlags(Object& record, const pb::Payload_Metric& m, std::uint32_t type) {
  record["dataType"] = TypedValue(type);
  record["isHistorical"] = TypedValue(m.is_historical());
  record["isTransient"] = TypedValue(m.is_transient());
  record["isNull"] = TypedValue(m.is_null());
}

}  // namespace

Node::Node(std::shared_ptr<const Context> context) : context_(std::move(context)) {}

void Node::Init() {
  std::lock_guard lock(m_);
  info_ = Object();
}

// Replaces the status only; metrics already in the info stay. The seq is stored as uint64, which
// UpdateSeq requires when it reads it back.
void Node::Online(std::uint64_t seq) {
  std::lock_guard lock(m_);
  if (!info_) info_ = Object();
  (*info_)["$status"] = TypedValue(Object{{"online", true},
                                          {"timestamp", nodeward::common::UnixMillis(context_->clock->Now())},
                                          {"seq", seq}});
}

// The new status has no "seq", so UpdateSeq refuses data until Online is called again. Metric
// records stay readable.
void Node::Offline() {
  std::lock_guard lock(m_);
  if (!info_ || info_->empty()) info_ = Object();
  (*info_)["$status"] =
      TypedValue(Object{{"online", false}, {"timestamp", nodeward::common::UnixMillis(context_->clock->Now())}});
}

std::optional<Object> Node::GetInfo() const {
  std::lock_guard lock(m_);
  return info_;
}

std::optional<help::TypedValue> Node::GetMember(std::string_view name) const {
  std::lock_guard lock(m_);
  if (!info_) return std::nullopt;
  auto it = info_->find(name);
  if (it == info_->end()) return std::nullopt;
  return it->second;
}

// Checks each step because "$status" shares the map with metrics: a metric of that name replaces
// the status with a record lacking "online", and the node then counts as offline.
bool Node::IsOnline() const {
  std::lock_guard lock(m_);
  if (!info_) return false;
  auto it = info_->find("$status");
  if (it == info_->end()) return false;
  const Object* status = it->second.Get<Object>();
  if (!status) return false;
  auto on = status->find("online");
  if (on == status->end()) return false;
  const bool* b = on->second.Get<bool>();
  return b && *b;
}

bool Node::UpdateSeq(std::uint64_t seq) {
  std::lock_guard lock(m_);
  if (!info_) return false;
  auto it = info_->find("$status");
  if (it == info_->end()) return false;
  Object* status = it->second.Get<Object>();
  if (!status) return false;
  auto s = status->find("seq");
  if (s == status->end()) return false;
  const std::uint64_t* stored = s->second.Get<std::uint64_t>();
  if (!stored) return false;
  // Sequence numbers run from 0 to 255 and wrap, so after 255 any number is taken; otherwise the
  // number must not fall. With 7 stored, 7 and 200 pass, while 5 is refused and leaves 7 in place.
  // A forward gap is accepted.
  if (*stored == 255 || seq >= *stored) {
    s->second = TypedValue(seq);
    context_->log.Infof("update seq: {}", seq);
    return true;
  }
  context_->log.Warn("the seq was bounced");
  return false;
}

// Builds the record before taking the lock, so the conversion does not hold up readers. The key is
// name, not m.name(), and a record already there is replaced whole.
void Node::SetMetric(std::string_view name, const pb::Payload_Metric& m) {
  Object record;
  record["value"] = help::GetMetricValueInterface(m, context_->helpLog, context_->typing);
  SetFlags(record, m, m.has_datatype() ? m.datatype() : 0);
  record["timestamp"] = TypedValue(std::uint64_t(m.timestamp()));
  if (m.has_metadata()) record["metadata"] = TypedValue(MetadataRecord(m.metadata()));
  if (m.has_properties()) {
    auto props = help::ToPropertyJSON(&m.properties(), context_->helpLog, context_->typing);
    // Properties that do not convert, such as a key without a value, are stored as null, so the
    // record still has the member.
    record["property"] = props ? TypedValue(std::move(*props)) : TypedValue();
  }
  std::lock_guard lock(m_);
  if (!info_ || info_->empty()) info_ = Object();
  info_->insert_or_assign(std::string(name), TypedValue(std::move(record)));
}

// Builds a fresh record and swaps it in at the end, so metadata or properties the data metric
// leaves out are gone afterwards. A name without a stored record yields an empty event and creates
// nothing. The lock covers the whole call because stored points into the map.
event::Metric Node::UpdateMetric(std::string_view name, const pb::Payload_Metric& m) {
  const Logger& log = context_->log;
  std::lock_guard lock(m_);
  auto it = info_ ? info_->find(name) : decltype(info_->find(name)){};
  if (!info_ || it == info_->end()) {
    log.Warnf("update metric {} not exist in birth metric", name);
    return event::Metric{};
  }
  const Object* stored = it->second.Get<Object>();
  std::uint64_t ts = m.timestamp();
  std::string updated = MillisText(ts);
  Object record;
  record["timestamp"] = TypedValue(ts);

  // A data metric may leave its data type out (Sparkplug B asks data
  // messages to): it then converts as its birth declared, instead of
  // erasing the stored value.
  std::uint32_t type = 0;
  if (m.has_datatype()) {
    type = m.datatype();
  } else if (stored) {
    if (auto dt = stored->find("dataType"); dt != stored->end()) {
      if (const std::uint32_t* t = dt->second.Get<std::uint32_t>()) type = *t;
    }
  }
  TypedValue value = help::GetMetricValueAs(m, type, context_->helpLog, context_->typing);
  // A null value leaves "value", "dataType" and the flags out of the new record.
  if (!value.IsNull()) {
    std::string shown = help::ToJSON(value).value_or("?");
    record["value"] = value;
    SetFlags(record, m, type);
    log.Infof("update metrics [{}] value, value: {}, ts: {}", name, shown, ts);
  }
  if (m.has_metadata()) record["metadata"] = TypedValue(MetadataRecord(m.metadata()));

  std::optional<Object> newProperty;
  if (m.has_properties()) {
    const auto& set = m.properties();
    if (set.keys_size() != set.values_size()) {
      log.Warnf("{}'s properties not good, key value not a pair", m.name());
      // Leaves before the swap: the event carries the new value while the stored record stays
      // unchanged.
      return event::Metric{std::string(name), value, updated, std::nullopt};
    }
    Object props;
    const TypedValue* storedProperty = nullptr;
    if (stored) {
      if (auto p = stored->find("property"); p != stored->end()) storedProperty = &p->second;
    }
    if (storedProperty) {
      if (const Object* birthProps = storedProperty->Get<Object>()) {
        // First occurrence of each key the data metric carries.
        std::unordered_map<std::string_view, int> first;
        // Walks backwards so that the lowest index is written last: keys a, b, a end with a at 0.
        // The views point into m, which outlives the map.
        for (int i = set.keys_size() - 1; i >= 0; --i) first[set.keys(i)] = i;
        // The stored keys decide the result: stored taskId and code with data taskId and extra
        // give taskId updated and code carried over, while extra is dropped.
        for (const auto& [key, entry] : *birthProps) {
          auto hit = first.find(key);
          int found = hit == first.end() ? -1 : hit->second;
          if (found >= 0) {
            const auto& v = set.values(found);
            TypedValue value = help::GetPropertyValueInterface(v, context_->helpLog, context_->typing);
            std::uint32_t propType = v.has_type() ? v.type() : 0;
            props[key] = TypedValue(Object{{"dataType", propType}, {"value", std::move(value)}});
          } else {
            props[key] = entry;
          }
        }
      }
    } else {
      log.Infof("The metric: {} property is not found in birth property, do not update property", name);
    }
    for (const auto& key : set.keys()) {
      if (!props.contains(key)) {
        log.Infof("The metric: [{}], property key: [{}] is not found in birth property", name, key);
      }
    }
    if (!props.empty()) {
      record["property"] = TypedValue(props);
      newProperty = std::move(props);
    }
  }
  TypedValue eventValue;
  if (auto v = record.find("value"); v != record.end()) eventValue = v->second;
  // Ends the life of what stored and storedProperty point to, so nothing may read them below; the
  // event value is copied out before record is moved.
  it->second = TypedValue(std::move(record));
  return event::Metric{std::string(name), std::move(eventValue), std::move(updated), std::move(newProperty)};
}

GroupNode::GroupNode(Context context) : context_(std::make_shared<const Context>(std::move(context))) {}

std::shared_ptr<Node> GroupNode::NewNode() const { return std::make_shared<Node>(context_); }

Hierarchy GroupNode::GetHierarchy() const {
  std::lock_guard lock(m_);
  Hierarchy h;
  if (nodes_.empty()) return h;
  h.groups.emplace();
  for (const auto& [group, nodes] : nodes_) {
    HierarchyGroup g{group, {}};
    for (const auto& [id, node] : nodes) g.nodes.push_back({id});
    h.groups->push_back(std::move(g));
  }
  return h;
}

std::string HierarchyJSON(const Hierarchy& h) {
  if (!h.groups) return R"({"groups":null})";
  // The entries are records, written in their members' order ("id" before
  // "devices"), not in the key order of maps.
  std::string out = R"({"groups":[)";
  for (std::size_t i = 0; i < h.groups->size(); ++i) {
    const auto& g = (*h.groups)[i];
    if (i) out += ',';
    out += R"({"id":)";
    ::common::json::EncodeTextTo(out, g.id);
    out += R"(,"nodes":[)";
    for (std::size_t j = 0; j < g.nodes.size(); ++j) {
      if (j) out += ',';
      out += R"({"id":)";
      ::common::json::EncodeTextTo(out, g.nodes[j].id);
      out += R"(,"devices":null})";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Takes each node's lock while holding the registry's. Node methods do not reach back into the
// registry, so the two locks are not taken in the opposite order.
std::optional<std::vector<NodeEntry>> GroupNode::GetGroupNodes(std::string_view group) const {
  std::lock_guard lock(m_);
  auto g = nodes_.find(group);
  if (g == nodes_.end()) return std::nullopt;
  std::vector<NodeEntry> out;
  for (const auto& [id, node] : g->second) out.push_back({id, node->IsOnline() ? "online" : "offline"});
  return out;
}

std::optional<std::vector<HierarchyNode>> GroupNode::GetGroupNodeIds(std::string_view group) const {
  std::lock_guard lock(m_);
  auto g = nodes_.find(group);
  if (g == nodes_.end()) return std::nullopt;
  std::vector<HierarchyNode> out;
  out.reserve(g->second.size());
  for (const auto& entry : g->second) out.push_back({entry.first});
  return out;
}

std::optional<Object> GroupNode::GetNodeInfo(std::string_view group, std::string_view node) const {
  std::lock_guard lock(m_);
  auto g = nodes_.find(group);
  if (g == nodes_.end()) return std::nullopt;
  auto n = g->second.find(node);
  if (n == g->second.end()) return std::nullopt;
  auto info = n->second->GetInfo();
  if (!info || info->empty()) return std::nullopt;
  return info;
}

std::shared_ptr<Node> GroupNode::GetNode(std::string_view group, std::string_view node) const {
  std::lock_guard lock(m_);
  auto g = nodes_.find(group);
  if (g == nodes_.end()) return nullptr;
  auto n = g->second.find(node);
  if (n == g->second.end()) return nullptr;
  return n->second;
}

// Replaces a node of the same id whole, without merging metrics. The value must not be null, since
// the listing and info methods dereference it.
void GroupNode::SetNode(std::string_view group, std::string_view node, std::shared_ptr<Node> value) {
  std::lock_guard lock(m_);
  auto g = nodes_.find(group);
  if (g == nodes_.end()) g = nodes_.emplace(std::string(group), decltype(nodes_)::mapped_type()).first;
  g->second.insert_or_assign(std::string(node), std::move(value));
}

}  // namespace nodeward::node
