/*
 * Asks a node to publish its birth again and marks it offline if it does not do so in time. A
 * caller first sends the command with SendRebirthCommand and then, if that succeeded, starts a
 * timer with StartRebirthTimeout. A birth removes the timer through ClearRebirthTimeout; otherwise
 * Poll finds it past its deadline, takes the node offline and notifies the receiver. The timers
 * are shared between the message handling and the optional ticker thread, so they are used only
 * under mu_.
 */
#include "nodeward/internal/app/sparkplug/help/convert.hpp"
#include "nodeward/internal/app/sparkplug/message/handler.hpp"
#include "nodeward/internal/app/sparkplug/proto/sparkplug_b.pb.h"

namespace nodeward::message {

RebirthManager::RebirthManager(Publisher* client, const nodeward::common::Clock& clock, Logger log,
                               node::GroupNode& nodes, event::Notifier& notifier, std::chrono::milliseconds tick)
    : client_(client), clock_(clock), log_(std::move(log)), nodes_(nodes), notifier_(notifier) {
  // With a tick of zero no thread is started, and timers expire only when someone calls Poll.
  if (tick.count() > 0) {
    ticker_ = std::jthread([this, tick](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        {
          std::unique_lock lock(m);
          // Nobody notifies this condition variable. The wait ends after one tick or as soon as a
          // stop is requested, so destruction need not sit out a long tick; the false predicate
          // keeps spurious wake-ups from shortening it.
          cv.wait_for(lock, stop, tick, [] { return false; });
        }
        if (stop.stop_requested()) return;
        Poll();
      }
    });
  }
}

// The thread calls Poll on this object, so it must have ended before the members are destroyed.
// Without a ticker, joinable() is false and nothing is waited for.
RebirthManager::~RebirthManager() {
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
}

std::expected<void, std::string> RebirthManager::SendRebirthCommand(std::stop_token stop, std::string_view group,
                                                                   std::string_view node) {
  if (stop.stop_requested()) return std::unexpected(std::string("context canceled"));
  std::uint64_t now = nodeward::common::UnixMillis(clock_.Now());
  pb::Payload payload;
  payload.set_timestamp(now);
  payload.set_seq(0);
  auto* m = payload.add_metrics();
  m->set_name(std::string(kRebirthMetric));
  m->set_timestamp(now);
  m->set_datatype(help::kBoolean);
  m->set_boolean_value(true);
  std::string bytes;
  if (!payload.SerializeToString(&bytes)) {
    return std::unexpected(std::string("failed to marshal rebirth command: cannot encode the payload"));
  }
  Topic topic{"spBv1.0", std::string(group), "NCMD", std::string(node), ""};
  if (auto r = Publish(topic, client_, bytes, log_); !r) {
    log_.Errorf("publish rebirth failed: {}", r.error());
    return std::unexpected(fmt::format("failed to send rebirth command to node {}/{}: {}", group, node, r.error()));
  }
  log_.Infof("Sent rebirth command to node {}/{}", group, node);
  return {};
}

void RebirthManager::StartRebirthTimeout(std::stop_token stop, std::string_view group, std::string_view node,
                                         const event::Event& receiver, std::chrono::system_clock::duration timeout) {
  std::string key = fmt::format("{}/{}", group, node);
  std::lock_guard lock(mu_);
  // The first timer wins. With a 10s time-out, deaths at 0s and 8s still expire at 10s, so
  // repeated deaths cannot put off the offline mark.
  if (timers.contains(key)) {
    log_.Infof("Rebirth timeout already exists for node {}/{}", group, node);
    return;
  }
  log_.Infof("Starting rebirth timeout for node {}/{}", group, node);
  // Remembers which node object was meant, so that Poll can tell it from one born later under the
  // same name.
  timers.emplace(key, Timer{clock_.Now() + timeout, stop, receiver, std::string(group), std::string(node),
                            nodes_.GetNode(group, node)});
}

void RebirthManager::ClearRebirthTimeout(std::string_view group, std::string_view node) {
  std::string key = fmt::format("{}/{}", group, node);
  std::lock_guard lock(mu_);
  auto it = timers.find(key);
  if (it == timers.end()) return;
  timers.erase(it);
  log_.Infof("Cleared rebirth timeout for node {}/{}", group, node);
}

bool RebirthManager::Pending(std::string_view group, std::string_view node) const {
  std::lock_guard lock(mu_);
  return timers.contains(fmt::format("{}/{}", group, node));
}

void RebirthManager::Poll() {
  auto now = clock_.Now();
  // Expiry runs under the manager lock, so a birth's ClearRebirthTimeout
  // either removed the timer before or waits until the node is offline and
  // then replaces it with the newly born one.
  std::lock_guard lock(mu_);
  for (auto it = timers.begin(); it != timers.end();) {
    Timer& t = it->second;
    if (t.stop.stop_requested()) {
      log_.Infof("Rebirth timeout for node {}/{} cancelled by context", t.group, t.node);
      it = timers.erase(it);
      continue;
    }
    if (t.deadline > now) {
      ++it;
      continue;
    }
    auto current = nodes_.GetNode(t.group, t.node);
    // Compares object identity, not names. The null check matters: with no current node and an
    // expired target, both sides would be null and compare equal.
    if (current && current == t.target.lock()) {
      current->Offline();
      notifier_.Notify(t.receiver, {event::Metric{"online", help::TypedValue(false), "", std::nullopt}});
      log_.Warnf("Rebirth timeout expired for node {}/{}, marking as offline (no response to rebirth command)",
                 t.group, t.node);
    } else {
      log_.Debugf("Rebirth timeout expired for node {}/{}, but node was already removed", t.group, t.node);
    }
    it = timers.erase(it);
  }
}

}  // namespace nodeward::message
