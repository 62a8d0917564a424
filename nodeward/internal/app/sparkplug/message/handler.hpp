#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/log/log.hpp"
#include "nodeward/internal/app/event/event.hpp"
#include "nodeward/internal/app/session/session.hpp"
#include "nodeward/internal/app/sparkplug/message/topic.hpp"
#include "nodeward/internal/app/sparkplug/node/node.hpp"
#include "nodeward/pkg/common/clock.hpp"

namespace org::eclipse::tahu::protobuf {
class Payload;
}

// Node births, deaths and data, handled one at a time on the queue worker.
namespace nodeward::message {

namespace pb = org::eclipse::tahu::protobuf;
using Logger = ::common::log::Logger;

inline constexpr std::chrono::seconds kRebirthTimeout{10};
inline constexpr std::string_view kRebirthMetric = "Node Control/Rebirth";
inline constexpr std::string_view kBdSeqMetric = "bdSeq";

// What an NDEATH whose bdSeq is not the current birth's does. kIgnoreStale
// (the hub's host, which sets up no policy) keeps the node online when the
// bdSeq differs, and takes it offline when its birth carried none to compare.
enum class BdSeqPolicy { kRebirth, kIgnore, kOffline, kIgnoreStale };

// Pending rebirth time-outs, one per group and node. Expiry is checked
// against the host clock by Poll (its own task calls it every `tick`).
class RebirthManager {
 public:
  RebirthManager(Publisher* client, const nodeward::common::Clock& clock, Logger log, node::GroupNode& nodes,
                 event::Notifier& notifier, std::chrono::milliseconds tick = std::chrono::milliseconds(50));
  ~RebirthManager();

  std::expected<void, std::string> SendRebirthCommand(std::stop_token stop, std::string_view group,
                                                      std::string_view node);
  void StartRebirthTimeout(std::stop_token stop, std::string_view group, std::string_view node,
                           const event::Event& receiver, std::chrono::system_clock::duration timeout);
  void ClearRebirthTimeout(std::string_view group, std::string_view node);
  // Expires the timers whose deadline has passed.
  void Poll();
  bool Pending(std::string_view group, std::string_view node) const;

 private:
  struct Timer {
    nodeward::common::Clock::TimePoint deadline;
    std::stop_token stop;
    event::Event receiver;
    std::string group, node;
    // The node that was current when the time-out started: only that node
    // is taken offline, never one born meanwhile.
    std::weak_ptr<node::Node> target;
  };

  Publisher* client_;
  const nodeward::common::Clock& clock_;
  Logger log_;
  node::GroupNode& nodes_;
  event::Notifier& notifier_;
  mutable std::mutex mu_;  // guards timers
  std::map<std::string, Timer, std::less<>> timers;
  std::jthread ticker_;
};

struct HandlerOptions {
  node::GroupNode* nodes = nullptr;
  session::HmapSession* store = nullptr;
  event::Notifier* notifier = nullptr;
  const nodeward::common::Clock* clock = &nodeward::common::SystemClock();
  Logger log;         // "topic-dispatcher"
  Logger helpLog;     // "help"
  Logger sessionLog;  // "session"
  std::chrono::milliseconds rebirthTick{50};
  BdSeqPolicy bdSeqPolicy = BdSeqPolicy::kRebirth;  // until SetupBdSeqBehavior
  // Whether a birth's bdSeq metric gets an entry of its own; the hub's host
  // logs none.
  bool logBirthBdSeq = true;
};

class Handlers {
 public:
  explicit Handlers(HandlerOptions options);

  // Chooses the bdSeq mismatch policy from the variable's value ("1"
  // ignore, "2" offline, anything else rebirth) and makes the rebirth
  // manager with the connected client.
  void SetupBdSeqBehavior(Publisher* client, std::string_view policy);

  // Parses the topic, decodes the payload and hands it to its handler.
  void Dispatch(std::stop_token stop, const std::string& topic, const std::string& payload);
  void Dispatcher(std::stop_token stop, const Topic& topic, const std::string& payload);

  void handleNBirth(std::stop_token stop, const Topic& topic, const pb::Payload& payload, const event::Event& receiver);
  void handleNDeath(std::stop_token stop, const Topic& topic, const pb::Payload& payload, const event::Event& receiver);
  void handleNData(std::stop_token stop, const Topic& topic, const pb::Payload& payload, const event::Event& receiver);
  void handleRebirthMetric(std::stop_token stop, const Topic& topic, const pb::Payload& payload,
                           const event::Event& receiver, const std::string& payloadJSON);

  RebirthManager* rebirthMgr() { return rebirthMgr_.get(); }
  BdSeqPolicy policy() const { return policy_; }

 private:
  void handleBdSeqIgnore(std::stop_token stop, const Topic& topic, const event::Event& receiver);
  void handleBdSeqOffline(std::stop_token stop, const std::shared_ptr<node::Node>& node, const event::Event& receiver);
  void handleBdSeqRebirth(std::stop_token stop, const Topic& topic, const event::Event& receiver);

  HandlerOptions o_;
  BdSeqPolicy policy_;
  std::unique_ptr<RebirthManager> rebirthMgr_;
};

}  // namespace nodeward::message
