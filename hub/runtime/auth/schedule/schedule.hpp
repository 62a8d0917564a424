#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/runtime/auth/schedule/clock.hpp"
#include "hub/runtime/logging/logger.hpp"

namespace hub::auth::schedule {

// What runs when an event is due; it gets the event's data. An error ends a
// periodic event; the error of a one-shot event is dropped.
using SchEventHandler = std::function<std::expected<void, std::string>(const std::any& data)>;

class SchContext;

// One scheduled event. Callers hold it only as a handle, to cancel it.
class SchEvent {
 public:
  uint64_t ID() const { return id_; }

 private:
  friend class SchContext;
  friend class PriorityQueue;

  int index_ = -1;  // position in the heap; -1 while not in it
  uint64_t id_ = 0;
  TimePoint timeout_;
  SchEventHandler handler_;
  std::any data_;
  std::optional<Duration> period_;  // set for periodic events
  uint64_t count_ = 0;              // runs of a periodic event so far
  bool cancelled_ = false;          // removed: a running periodic event is not re-armed
};
using EventHandle = std::shared_ptr<SchEvent>;

// Events ordered by due time, earliest first; every event knows its place, so
// one can be taken out from the middle.
class PriorityQueue {
 public:
  size_t Len() const { return heap_.size(); }
  bool Less(size_t i, size_t j) const { return heap_[i]->timeout_ < heap_[j]->timeout_; }
  void Swap(size_t i, size_t j);
  void Push(EventHandle event);
  // The earliest event, taken out of the heap.
  EventHandle Pop();
  void Remove(const EventHandle& event);
  // The earliest event, or nullptr.
  const EventHandle& Top() const;
  const std::vector<EventHandle>& Events() const { return heap_; }

 private:
  void Up(size_t i);
  void Down(size_t i);

  std::vector<EventHandle> heap_;
};

// A named timer queue: one loop task sleeps until the earliest event is due
// (at most 24 h at a time) and starts each due handler on a task of its own.
// Scheduling and cancelling only take the queue's lock briefly, and the queue
// never takes a caller's lock, so owners may call it while holding theirs.
class SchContext final : private Waker {
 public:
  // Starts the queue's loop; `log` defaults to the hub logger with origin "schedule".
  static std::shared_ptr<SchContext> Start(std::string name, ClockPtr clock = SystemClock(),
                                           logging::LoggerPtr log = nullptr);
  ~SchContext();
  SchContext(const SchContext&) = delete;
  SchContext& operator=(const SchContext&) = delete;

  EventHandle AddEvent(TimePoint due, SchEventHandler handler, std::any data);
  EventHandle AddEventAfter(std::chrono::milliseconds delay, SchEventHandler handler, std::any data);
  // Due first after `firstDelay` (a negative one means one period), then one
  // period after the end of each run that succeeded; the same handle cancels
  // every later run.
  EventHandle AddEventPeriodily(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period,
                                SchEventHandler handler, std::any data);
  // Cancels the event; an empty handle or one that has fired does nothing.
  void RemoveEvent(const EventHandle& event);
  // Ends the loop (pending events are dropped) and waits for it and for every
  // handler still running. Not to be called from a handler of this queue.
  void Stop();

  // The pending events, for diagnostics; DumpEvent prints them.
  void DumpEvent(std::ostream& out) const;
  void DumpEvent() const;
  size_t Pending() const;
  const std::string& Name() const { return name_; }
  TimePoint Now() const { return clock_->Now(); }

 private:
  SchContext(std::string name, ClockPtr clock, logging::LoggerPtr log);
  void Wake() override;
  void Loop(std::stop_token stop);
  void RunHandler(EventHandle event);
  void ReapFinishedLocked();

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const std::string name_;
  const ClockPtr clock_;
  const logging::LoggerPtr log_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any wake_;
  bool changed_ = false;  // the heap or the clock moved since the loop last looked
  uint64_t idCount_ = 0;
  PriorityQueue eventQueue_;
  std::list<Task> tasks_;  // handler tasks, joined when they are done or at Stop
  bool stopped_ = false;
  std::jthread loop_;
};

}  // namespace hub::auth::schedule
