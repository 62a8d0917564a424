#pragma once

// Where device features run: at most a fixed number at once, each on a
// worker thread, the others waiting in order of arrival; and calls that wait
// for their result at most a time limit measured on the timers' clock.
//
// A feature implementation cannot be interrupted (it may block inside the
// native library or on a device). A call whose time is up is abandoned by
// its caller, who gets an error at once; the implementation keeps its worker
// until it returns, and its late result is dropped. So a hanging device
// costs at most the fixed number of workers; later calls then wait, and
// those whose time runs out before a worker takes them are dropped unrun.
//
// Stop ends the idle workers and waits for them. A worker still inside an
// implementation cannot be waited for; it is kept, with everything it uses,
// until its call returns or the process ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub/runtime/auth/schedule/schedule.hpp"

namespace hub::device::job {

class Workers {
 public:
  explicit Workers(size_t limit);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` on a worker when one is free; false after Stop.
  bool Post(std::function<void()> task);
  // Drops the tasks that wait, and ends the workers (see above).
  void Stop();

  size_t Running() const;
  size_t Waiting() const;

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& state, size_t index);
  std::shared_ptr<State> state_;
};

// Feature calls made on behalf of a request: bounded in number and in time.
class Calls {
 public:
  using Duration = std::chrono::system_clock::duration;
  Calls(size_t limit, Duration timeout, std::shared_ptr<auth::schedule::SchContext> timers);
  ~Calls();

  // Runs `fn` on a worker and waits for its result until the time limit;
  // then "<what>: no result within <n> s". After Stop: "device manager
  // stopped".
  template <class R>
  std::expected<R, std::string> Run(const std::string& what, std::function<R()> fn) {
    auto slot = std::make_shared<Slot<R>>();
    auto done = Wait(what, [slot, fn = std::move(fn)]() mutable { slot->value = fn(); });
    if (!done) return std::unexpected(done.error());
    return std::move(*slot->value);
  }

  void Stop();
  size_t Running() const { return workers_.Running(); }
  size_t Waiting() const { return workers_.Waiting(); }
  Duration Timeout() const { return timeout_; }

 private:
  template <class R>
  struct Slot {
    std::optional<R> value;
  };
  struct Waiter;
  std::expected<void, std::string> Wait(const std::string& what, std::function<void()> call);

  const Duration timeout_;
  const std::shared_ptr<auth::schedule::SchContext> timers_;
  Workers workers_;
  std::mutex mutex_;  // guards waiters_ and stopped_
  std::set<std::shared_ptr<Waiter>> waiters_;
  bool stopped_ = false;
};

// "300 s", "1.5 s": a duration for messages.
std::string Seconds(std::chrono::system_clock::duration d);

}  // namespace hub::device::job
