/*
 * Turns Sparkplug messages into node state, notifications and session results. Dispatch splits the
 * topic, Dispatcher decodes the payload and picks a handler by message type; a birth stores a new
 * node, data updates it, and a death is weighed against the bdSeq kept from the birth.
 * SetupBdSeqBehavior makes the rebirth manager; until it has run, births clear no time-out and
 * rebirth commands are skipped. Each handler checks the stop token on entry, and the loops over a
 * birth's or data message's metrics check it again for every metric.
 */
#include "nodeward/internal/app/sparkplug/message/handler.hpp"

#include "nodeward/internal/app/sparkplug/help/convert.hpp"
#include "nodeward/internal/app/sparkplug/help/payload_json.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::message {

using help::TypedValue;

namespace {

// A metric's 64-bit integer: its long value when it carries one.
std::uint64_t LongOf(const pb::Payload_Metric& m) {
  // A number carried in another value field, such as int_value, reads as 0 here.
  return m.value_case() == pb::Payload_Metric::kLongValue ? m.long_value() : 0;
}

event::Metric Online(bool online) { return event::Metric{"online", TypedValue(online), "", std::nullopt}; }

}  // namespace

// The policy is read from o_ because options has been moved from by then; this relies on o_ being
// declared before policy_.
Handlers::Handlers(HandlerOptions options) : o_(std::move(options)), policy_(o_.bdSeqPolicy) {}

// Any text but "1" and "2", the empty one included, selects rebirth. kIgnoreStale can't be chosen
// here, only through the options.
void Handlers::SetupBdSeqBehavior(Publisher* client, std::string_view policy) {
  if (policy == "1") {
    policy_ = BdSeqPolicy::kIgnore;
    o_.log.Info("BDSEQ MISMATCH BEHAVIOR: ignore NDEATH, keep node online");
  } else if (policy == "2") {
    policy_ = BdSeqPolicy::kOffline;
    o_.log.Info("BDSEQ MISMATCH BEHAVIOR: set node offline");
  } else {
    policy_ = BdSeqPolicy::kRebirth;
    o_.log.Info("BDSEQ MISMATCH BEHAVIOR: send rebirth command");
  }
  // The clock, nodes and notifier pointers are dereferenced here, so they must be set. A repeated
  // call destroys the previous manager along with its pending time-outs.
  rebirthMgr_ = std::make_unique<RebirthManager>(client, *o_.clock, o_.log, *o_.nodes, *o_.notifier, o_.rebirthTick);
}

void Handlers::Dispatch(std::stop_token stop, const std::string& topic, const std::string& payload) {
  auto t = TopicSplitor(topic);
  if (!t) {
    o_.log.Warnf("Dropping message with unknown topic: {}", topic);
    return;
  }
  // The level is tested first so that the topic's parts are not handed over for formatting when
  // debug entries are off.
  if (o_.log.Enabled(::common::log::Level::Debug)) {
    o_.log.Debugf("Processing message for node: {{{} {} {} {} {}}}", t->Namespace, t->GroupID, t->MessageType,
                  t->NodeID, t->DeviceID);
  }
  Dispatcher(stop, *t, payload);
}

// The payload is decoded before the message type is looked at, so malformed bytes are reported as
// such even for a type that would be ignored.
void Handlers::Dispatcher(std::stop_token stop, const Topic& topic, const std::string& bytes) {
  if (stop.stop_requested()) {
    o_.log.Info("Dispatcher cancelled, shutting down");
    return;
  }
  event::Event receiver{topic.GroupID, topic.NodeID, {}};
  pb::Payload payload;
  if (!payload.ParseFromString(bytes)) {
    o_.log.Warn("proto unmarshal failed, error: cannot parse invalid wire-format data");
    return;
  }
  if (topic.MessageType == "NDATA") {
    handleNData(stop, topic, payload, receiver);
  } else if (topic.MessageType == "NBIRTH") {
    handleNBirth(stop, topic, payload, receiver);
  } else if (topic.MessageType == "NDEATH") {
    handleNDeath(stop, topic, payload, receiver);
  } else {
    o_.log.Infof("ignore the unused message type: {}", topic.MessageType);
  }
}

void Handlers::handleNBirth(std::stop_token stop, const Topic& topic, const pb::Payload& payload,
                            const event::Event& receiver) {
  if (stop.stop_requested()) {
    o_.log.Info("handleNBirth cancelled");
    return;
  }
  // A birth is what a rebirth command waits for, so the pending time-out is dropped before the
  // metrics are read.
  if (rebirthMgr_) rebirthMgr_->ClearRebirthTimeout(topic.GroupID, topic.NodeID);
  // The new node is filled apart from the stored ones and becomes visible only through SetNode
  // below. A birth that is stopped halfway thus leaves the node stored before it in place.
  auto node = o_.nodes->NewNode();
  // A birth without a seq starts the node at 0, the same default that data messages use.
  node->Online(payload.has_seq() ? payload.seq() : 0);
  o_.log.Infof("node: {} online, metrics count: {}", topic.NodeID, payload.metrics_size());
  for (const auto& m : payload.metrics()) {
    // A payload may hold millions of metrics: a stop ends the birth here,
    // unstored, so that shutdown never waits for the rest.
    if (stop.stop_requested()) {
      o_.log.Info("handleNBirth cancelled");
      return;
    }
    if (o_.logBirthBdSeq && m.name() == kBdSeqMetric)
      o_.log.Infof("node: {} online, bdSeq: {}", topic.NodeID, LongOf(m));
    node->SetMetric(m.name(), m);
  }
  o_.nodes->SetNode(topic.GroupID, topic.NodeID, node);
  o_.notifier->Notify(receiver, {Online(true)});
}

void Handlers::handleNDeath(std::stop_token stop, const Topic& topic, const pb::Payload& payload,
                            const event::Event& receiver) {
  if (stop.stop_requested()) {
    o_.log.Info("handleNDeath cancelled");
    return;
  }
  auto node = o_.nodes->GetNode(topic.GroupID, topic.NodeID);
  if (!node) {
    o_.log.Infof("the device {} not found, NDEATH", topic.NodeID);
    return;
  }
  o_.log.Infof("node: {} NDEATH received, metrics count: {}", topic.NodeID, payload.metrics_size());
  // Both stay 0 when the payload has no bdSeq metric; only the first such metric counts.
  std::uint64_t deathSeq = 0, deathTs = 0;
  for (const auto& m : payload.metrics()) {
    if (m.name() == kBdSeqMetric) {
      deathSeq = LongOf(m);
      deathTs = m.timestamp();
      o_.log.Infof("node: {} NDEATH bdseq: {}, timestamp: {}", topic.NodeID, deathSeq, deathTs);
      break;
    }
  }
  // Tells a birth that carried no bdSeq from one whose bdSeq was 0, which birthSeq alone could
  // not.
  bool hasBirthSeq = false;
  std::uint64_t birthSeq = 0, birthTs = 0;
  if (auto info = node->GetInfo()) {
    if (auto it = info->find(kBdSeqMetric); it != info->end()) {
      if (const help::Object* rec = it->second.Get<help::Object>()) {
        hasBirthSeq = true;
        if (auto v = rec->find("value"); v != rec->end()) {
          // The stored number may be signed or unsigned, so both kinds are tried and brought to
          // unsigned for the comparison. Any other kind leaves birthSeq at 0.
          if (auto* s = v->second.Get<std::int64_t>()) birthSeq = static_cast<std::uint64_t>(*s);
          if (auto* u = v->second.Get<std::uint64_t>()) birthSeq = *u;
        }
        if (auto ts = rec->find("timestamp"); ts != rec->end()) {
          if (auto* u = ts->second.Get<std::uint64_t>()) birthTs = *u;
        }
      }
    }
  }
  o_.log.Infof("node: {} hasBirthSeq: {}", topic.NodeID, hasBirthSeq);
  o_.log.Infof("node: {} comparing NDEATH bdseq: {} (ts: {}) with NBIRTH bdseq: {} (ts: {})", topic.NodeID, deathSeq,
               deathTs, birthSeq, birthTs);
  // With a birth of 3, a death of 3 ends the current session and takes the node offline. A death
  // of 2 belongs to an earlier session and is left to the policy below.
  if (hasBirthSeq && deathSeq == birthSeq) {
    o_.log.Infof("node: {} bdSeq matches current NBIRTH, marking offline", topic.NodeID);
    node->Offline();
    o_.notifier->Notify(receiver, {Online(false)});
    return;
  }
  o_.log.Infof("node: {} bdSeq mismatch or missing birth info. Death: {}, Birth: {}", topic.NodeID, deathSeq,
               birthSeq);
  if (policy_ == BdSeqPolicy::kIgnoreStale && !hasBirthSeq) {
    // Nothing to tell a stale will from the current one: the death counts.
    handleBdSeqOffline(stop, node, receiver);
    return;
  }
  // kIgnoreStale gets here only when the birth did carry a bdSeq, and then acts as kIgnore. The
  // other policies also handle a birth without one here.
  switch (policy_) {
    case BdSeqPolicy::kIgnoreStale:
    case BdSeqPolicy::kIgnore: handleBdSeqIgnore(stop, topic, receiver); break;
    case BdSeqPolicy::kOffline: handleBdSeqOffline(stop, node, receiver); break;
    case BdSeqPolicy::kRebirth: handleBdSeqRebirth(stop, topic, receiver); break;
  }
}

void Handlers::handleBdSeqIgnore(std::stop_token stop, const Topic& topic, const event::Event&) {
  if (stop.stop_requested()) {
    o_.log.Info("handleBdSeqIgnore cancelled");
    return;
  }
  o_.log.Infof("node: {} bdSeq mismatch - ignoring NDEATH, keeping node online", topic.NodeID);
}

// Works on the node that handleNDeath already looked up, so the node checked and the node taken
// offline are the same.
void Handlers::handleBdSeqOffline(std::stop_token stop, const std::shared_ptr<node::Node>& node,
                                  const event::Event& receiver) {
  if (stop.stop_requested()) {
    o_.log.Info("handleBdSeqOffline cancelled");
    return;
  }
  o_.log.Infof("node: {} bdSeq mismatch - marking node offline", receiver.NodeID);
  node->Offline();
  o_.notifier->Notify(receiver, {Online(false)});
}

// The node's state is left alone for now: the command goes out first, and the time-out decides
// later if no birth comes to clear it. When sending fails, no time-out is started.
void Handlers::handleBdSeqRebirth(std::stop_token stop, const Topic& topic, const event::Event& receiver) {
  if (stop.stop_requested()) {
    o_.log.Info("handleBdSeqRebirth cancelled");
    return;
  }
  o_.log.Infof("node: {} bdSeq mismatch - sending rebirth command", topic.NodeID);
  if (!rebirthMgr_) return;
  if (auto r = rebirthMgr_->SendRebirthCommand(stop, topic.GroupID, topic.NodeID); !r) {
    o_.log.Errorf("Failed to send rebirth command to node {}: {}", topic.NodeID, r.error());
    return;
  }
  // Sending may have taken a while, so the stop is checked again before a timer is left behind.
  if (stop.stop_requested()) {
    o_.log.Info("StartRebirthTimeout cancelled");
    return;
  }
  rebirthMgr_->StartRebirthTimeout(stop, topic.GroupID, topic.NodeID, receiver, kRebirthTimeout);
}

void Handlers::handleNData(std::stop_token stop, const Topic& topic, const pb::Payload& payload,
                           const event::Event& receiver) {
  if (stop.stop_requested()) {
    o_.log.Info("handleNData cancelled");
    return;
  }
  // Done before any state changes: a payload holding a NaN or an infinity has no JSON form and is
  // dropped whole, without touching the node or its sequence.
  auto json = help::PayloadJSON(payload);
  if (!json) {
    o_.log.Warnf("proto marshal failed, error: {}", json.error());
    return;
  }
  o_.log.Info(*json);
  o_.log.Infof("node's data: {}, metrics count: {}", topic.NodeID, payload.metrics_size());
  // A lone rebirth metric is treated as the answer to a command. It is handled before the node
  // lookup, so it needs no stored node and does not advance the sequence. The same metric among
  // others is ordinary data.
  if (payload.metrics_size() == 1 && payload.metrics(0).has_name() && payload.metrics(0).name() == kRebirthMetric) {
    handleRebirthMetric(stop, topic, payload, receiver, *json);
    return;
  }
  auto node = o_.nodes->GetNode(topic.GroupID, topic.NodeID);
  if (!node) {
    o_.log.Infof("the device {} not found, need to rebirth", topic.NodeID);
    return;
  }
  // A refused sequence number drops the message before any of its metrics is applied.
  if (!node->UpdateSeq(payload.has_seq() ? payload.seq() : 0)) {
    o_.log.Warnf("The metric sequence is bounced, node: {}", topic.NodeID);
    return;
  }
  // A stop partway keeps the metrics already applied but sends no notification.
  for (const auto& m : payload.metrics()) {
    if (stop.stop_requested()) {  // as in a birth: shutdown never waits for the rest
      o_.log.Info("handleNData cancelled");
      return;
    }
    // The event that comes back from the node's update, not the raw metric, is what the session
    // store gets.
    event::Metric updated = node->UpdateMetric(m.name(), m);
    session::UpdateSessionTask(updated, *o_.store, o_.sessionLog);
  }
  o_.notifier->NotifyWithBytes(receiver, std::move(*json));
}

// Reads payload.metrics(0), so the caller must make sure that there is at least one metric;
// handleNData checks for exactly one.
void Handlers::handleRebirthMetric(std::stop_token stop, const Topic& topic, const pb::Payload& payload,
                                   const event::Event& receiver, const std::string& payloadJSON) {
  if (stop.stop_requested()) {
    o_.log.Info("handleRebirthMetric cancelled");
    return;
  }
  const auto& metric = payload.metrics(0);
  std::uint32_t code = 0;
  std::string taskId;
  if (metric.has_properties()) {
    const auto& set = metric.properties();
    // Keys and values are separate arrays that may differ in length. With three keys and two
    // values, only the first two pairs are read.
    int n = std::min(set.keys_size(), set.values_size());
    for (int i = 0; i < n; ++i) {
      TypedValue v = help::GetPropertyValueInterface(set.values(i), o_.helpLog);
      if (set.keys(i) == "code") {
        // Only an unsigned 32-bit value counts. Another kind gives 0, which the check below takes
        // as not done. If a key occurs twice, the later one wins.
        const std::uint32_t* c = v.Get<std::uint32_t>();
        code = c ? *c : 0;
      } else if (set.keys(i) == "taskId") {
        const std::string* t = v.Get<std::string>();
        taskId = t ? *t : std::string();
      }
    }
  }
  // Leaves without notifying anyone: both a task id and a nonzero code are required.
  if (taskId.empty() || code == 0) {
    o_.log.Infof("the {} metric not done", metric.name());
    return;
  }
  if (auto task = o_.store->Get(taskId)) {
    task->Done();
    auto result = help::MetricJSON(metric);
    if (!result) {
      o_.log.Warnf("failed to marshal node:{} metric {}: {}", topic.NodeID, metric.name(), result.error());
    }
    // A metric without a JSON form still completes its task, with an empty text as the result.
    task->Update("result", TypedValue(result.value_or("")));
    o_.log.Infof("session done taskid: {}", taskId);
  } else {
    o_.log.Infof("session done taskid: {}", taskId);
    o_.log.Warnf("session taskid: {}, not found in local store session", taskId);
  }
  // Sent whether or not the task was found, so listeners also see answers to tasks that this store
  // does not hold.
  o_.notifier->NotifyWithBytes(receiver, payloadJSON);
}

}  // namespace nodeward::message
