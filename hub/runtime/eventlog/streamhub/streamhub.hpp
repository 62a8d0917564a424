#pragma once

// The live-event hub: the event log's writer offers each batch of stored
// events (Deliver) to every registered reader whose filter they match; a
// single event may instead go to a small bounded queue that one dispatch task
// offers on (Push). Offering never waits: a reader that falls too far behind
// is closed instead, so one slow or dead reader holds up neither the others
// nor the storing of events.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "hub/runtime/eventlog/events/events.hpp"

namespace hub::eventlog::streamhub {

using events::LogPtr;
// An event's JSON as events::EncodeLog writes it, encoded once and shared by
// every reader it goes to.
using Encoded = std::shared_ptr<const std::string>;

inline constexpr size_t kQueueCapacity = 10;
// Events a reader may have waiting before it counts as too slow.
inline constexpr size_t kClientBacklog = 1024;

// Events waiting for dispatch.
class Queue {
 public:
  explicit Queue(size_t capacity = kQueueCapacity) : capacity_(capacity) {}

  // Never waits: "full" (and the event is dropped) when `capacity` wait.
  std::expected<void, std::string> Push(LogPtr item);
  // Waits for an item; nothing once stop is requested.
  std::optional<LogPtr> Pop(std::stop_token stop);
  size_t Count() const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;  // guards data_
  std::condition_variable_any ready_;
  std::deque<LogPtr> data_;
};

// Whether a reader may still read, such as "its login session still
// lives". The reader's own Wait asks it, outside every lock: at its first
// call and then at most `every` apart, also while events keep coming.
struct Liveness {
  std::function<bool()> alive;  // none: the reader may read until it leaves
  std::chrono::milliseconds every{2000};
};

// One live reader: it makes the client, registers it, takes events with
// Next until it leaves, and unregisters it.
class HubClient {
 public:
  explicit HubClient(events::Criteria criteria, size_t backlog = kClientBacklog, Liveness liveness = {})
      : criteria_(std::move(criteria)), backlog_(backlog), liveness_(std::move(liveness)) {}

  const events::Criteria& criteria() const { return criteria_; }

  enum class Status { Event, Timeout, Closed };
  struct Next {
    Status status;
    LogPtr event;  // with Status::Event
    Encoded json;  // with Status::Event: the event's JSON
  };
  // The next event, oldest first; Timeout when none came within `timeout`;
  // Closed once the client is closed (also with events still waiting), stop
  // is requested or its Liveness answers false (the client is then closed).
  // One reader calls it.
  Next Wait(std::stop_token stop, std::chrono::milliseconds timeout);

  // Ends the reader's queue: a waiting Wait returns Closed, nothing is
  // delivered afterwards. Idempotent.
  void Close();
  bool Closed() const;
  // Closed because `backlog` events were waiting when another came.
  bool Overrun() const;

 private:
  friend class StreamHub;
  struct Entry {
    LogPtr event;
    Encoded json;
  };
  // Never waits; false when the client is closed (now or before).
  bool Offer(Entry entry);
  // The events its filter matches, in order, with one wake-up of the reader.
  void OfferMatching(std::span<const LogPtr> events, std::span<const Encoded> encoded);

  const events::Criteria criteria_;
  const size_t backlog_;
  const Liveness liveness_;
  // When Wait next asks liveness_; the reader's own.
  std::chrono::steady_clock::time_point nextCheck_{};
  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable_any ready_;
  std::deque<Entry> pending_;
  bool closed_ = false;
  bool overrun_ = false;
};
using HubClientPtr = std::shared_ptr<HubClient>;

class StreamHub {
 public:
  explicit StreamHub(size_t queueCapacity = kQueueCapacity) : queue_(queueCapacity) {}
  // Stops the dispatch task.
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // Starts the dispatch task (once; later calls do nothing).
  void Run();
  // Ends the dispatch task and waits for it. Push, Register and Unregister
  // keep working; events pushed afterwards reach no one.
  void Stop();

  // Hands an event to the dispatch task without waiting; "full" when the
  // queue is full (the event then reaches no live reader).
  std::expected<void, std::string> Push(LogPtr event) { return queue_.Push(std::move(event)); }
  // Offers the events, in their order, to the matching readers on the
  // calling task; only between Run and Stop, as for pushed events. A whole
  // batch goes at once, so none is lost to a full queue. `encoded` holds
  // each event's JSON when the caller has it already (then one per event);
  // otherwise each event is encoded here once, when a reader is registered.
  void Deliver(std::span<const LogPtr> events, std::span<const Encoded> encoded = {});
  void Register(const HubClientPtr& client);
  // Removes every registration of the client and closes it: once this
  // returns, the client receives nothing more.
  void Unregister(const HubClientPtr& client);
  size_t ClientCount() const;
  size_t Waiting() const { return queue_.Count(); }

 private:
  void Dispatch(std::stop_token stop);

  Queue queue_;
  mutable std::mutex mutex_;  // guards clients_ and task_; never held while offering
  std::vector<HubClientPtr> clients_;
  std::jthread task_;
};

}  // namespace hub::eventlog::streamhub
