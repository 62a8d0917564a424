#pragma once

// The event log's intake: every event taken in (from the bus, or from an
// in-process caller that waits for its result) joins one bounded queue, and
// one writer task takes the queue out in batches and hands each batch to the
// store in arrival order. A batch is one transaction, so a burst costs one
// flush of the journal per batch instead of one per event.
//
// A batch closes when it holds `batchEvents` events, `linger` after its first
// event, or at once when a caller waits on one of its events (a waiting
// caller gains nothing from a fuller batch, and a sequence of such calls
// would otherwise pay the linger each time).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/runtime/eventlog/events/events.hpp"

namespace hub::eventlog {

inline constexpr size_t kBatchEvents = 256;
inline constexpr std::chrono::milliseconds kBatchLinger{5};

using StoreResult = std::expected<events::LogPtr, std::string>;

// One event on its way to the database.
struct Pending {
  events::Log log;                                   // formed; stamped by Put, its ID set once stored
  bool announce = false;                             // came from the bus: announced once stored
  std::shared_ptr<std::promise<StoreResult>> reply;  // the waiting caller, if any
};

class Intake {
 public:
  struct Options {
    size_t batchEvents = kBatchEvents;
    std::chrono::milliseconds linger = kBatchLinger;
  };
  // Runs on the writer task with each batch, oldest first; it must settle
  // every event of the batch (answer its caller, if any) before it returns.
  using StoreFunc = std::function<void(std::vector<Pending>& batch)>;
  using Clock = std::function<events::TimePoint()>;

  Intake(Options options, Clock now, StoreFunc store);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Takes an event in and stamps it. While a whole batch is already queued
  // the caller waits (the queue never grows past one batch), except on the
  // writer task itself. Fails once Stop was called.
  std::expected<void, std::string> Put(Pending pending);

  // Waits until every event taken in before the call is stored or has
  // failed; returns at once on the writer task.
  void Sync();

  // Stores what was taken in, then ends the writer task and waits for it.
  void Stop();

  bool OnWriter() const { return std::this_thread::get_id() == writerId_; }

 private:
  struct Queued {
    Pending pending;
    std::chrono::steady_clock::time_point arrived;
  };
  void Run();

  const Options options_;
  const Clock now_;
  const StoreFunc store_;

  std::mutex mutex_;                 // guards the members below; never held while storing
  std::condition_variable work_;     // the writer: events, an urgent wait, or stop
  std::condition_variable space_;    // Put: room in the queue
  std::condition_variable settled_;  // Sync: a batch is done
  std::deque<Queued> queue_;
  uint64_t accepted_ = 0;  // events taken in so far; the last one's number
  uint64_t taken_ = 0;     // number of the last event the writer took out
  uint64_t done_ = 0;      // number of the last event settled
  uint64_t urgent_ = 0;    // events up to this number have someone waiting
  bool stopping_ = false;

  std::thread::id writerId_;
  std::jthread writer_;  // last: starts once everything above is set up
};

}  // namespace hub::eventlog
