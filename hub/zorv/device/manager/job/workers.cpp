/*
 * Runs tasks on a bounded set of threads, and lets callers wait for a task with a deadline.
 * Calls::Wait registers a Waiter, arms a timer event and posts the task; caller, event and task
 * share that Waiter, and whichever of finished or expired is set first wakes the caller.
 * Calls::Stop marks the open waiters before it stops the workers, because a dropped task would
 * never wake its caller.
 */
#include "hub/zorv/device/manager/job/workers.hpp"

#include <fmt/format.h>

namespace hub::device::job {

namespace {

// Threads still inside a call when their owner stopped: never joined, kept
// until the process ends.
void KeepForever(std::jthread thread) {
  // Both objects are allocated and never deleted, since destroying a std::jthread joins it and
  // would hang the exit of the process on a stuck call.
  static auto* kept = new std::vector<std::jthread>();
  static auto* mutex = new std::mutex();  // guards kept
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(thread));
}

}  // namespace

// Owned jointly by Workers and each worker's closure, so a kept worker can still lock the mutex
// and update its counts after Workers is gone.
struct Workers::State {
  explicit State(size_t l) : limit(l) {}
  struct Thread {
    std::jthread thread;
    bool busy = false;  // guarded by State::mutex
  };
  const size_t limit;
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::vector<std::shared_ptr<Thread>> threads;
  size_t idle = 0;
  size_t running = 0;
  bool stopping = false;
};

// A limit of 0 is raised to 1; otherwise Post would accept tasks that no thread ever takes.
Workers::Workers(size_t limit) : state_(std::make_shared<State>(std::max<size_t>(limit, 1))) {}

Workers::~Workers() { Stop(); }

bool Workers::Post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->tasks.push_back(std::move(task));
    // Workers are made when needed, up to the limit.
    if (state_->tasks.size() > state_->idle && state_->threads.size() < state_->limit) {
      auto entry = std::make_shared<State::Thread>();
      // The new thread blocks on the mutex until Post releases it, so it cannot touch the entry
      // before it is filled in and listed.
      entry->thread = std::jthread([state = state_, entry] {
        std::unique_lock lock(state->mutex);
        while (true) {
          ++state->idle;
          state->cv.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
          --state->idle;
          if (state->stopping) return;
          auto next = std::move(state->tasks.front());
          state->tasks.pop_front();
          ++state->running;
          entry->busy = true;
          lock.unlock();
          try {
            next();
          } catch (...) {  // a task reports its own faults; the worker goes on
          }
          next = nullptr;  // what the task held goes before the lock is taken
          lock.lock();
          --state->running;
          entry->busy = false;
        }
      });
      state_->threads.push_back(std::move(entry));
    }
  }
  state_->cv.notify_one();
  return true;
}

void Workers::Stop() {
  std::vector<std::shared_ptr<State::Thread>> threads;
  std::vector<bool> busy;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->tasks);
    threads.swap(state_->threads);
    // Read under the lock that sets stopping: a worker idle now can take no further task, so
    // joining it below is brief. A busy one may finish meanwhile, and is then kept although it has
    // ended.
    for (const auto& t : threads) busy.push_back(t->busy);
  }
  state_->cv.notify_all();
  for (size_t i = 0; i < threads.size(); ++i) {
    if (busy[i]) {
      KeepForever(std::move(threads[i]->thread));
    } else {
      threads[i]->thread.join();
    }
  }
}

size_t Workers::Running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

size_t Workers::Waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

struct Calls::Waiter {
  std::mutex mutex;  // guards the flags
  std::condition_variable cv;
  bool finished = false;
  bool expired = false;
  bool stopped = false;
};

Calls::Calls(size_t limit, Duration timeout, std::shared_ptr<auth::schedule::SchContext> timers)
    : timeout_(timeout), timers_(std::move(timers)), workers_(limit) {}

Calls::~Calls() { Stop(); }

std::expected<void, std::string> Calls::Wait(const std::string& what, std::function<void()> call) {
  const std::string stopped = "device manager stopped";
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    // Tested and registered under one lock, so either this call sees the stop or Stop sees this
    // waiter.
    if (stopped_) return std::unexpected(stopped);
    waiters_.insert(w);
  }
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    waiters_.erase(w);
  };
  // Armed before the call is handed on, so that a call seen waiting or
  // running always has its deadline.
  auto deadline = timers_->AddEventAfter(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_),
                                         [w](const std::any&) -> std::expected<void, std::string> {
                                           {
                                             std::lock_guard lock(w->mutex);
                                             // A call that finished first stays finished, even
                                             // when its timer still fires.
                                             if (!w->finished) w->expired = true;
                                           }
                                           w->cv.notify_all();
                                           return {};
                                         },
                                         {});
  bool posted = workers_.Post([w, call = std::move(call)] {
    {
      std::lock_guard lock(w->mutex);
      if (w->expired) return;  // its caller has gone: not run at all
    }
    call();
    {
      std::lock_guard lock(w->mutex);
      w->finished = true;
    }
    w->cv.notify_all();
  });
  if (!posted) {
    timers_->RemoveEvent(deadline);
    forget();
    return std::unexpected(stopped);
  }
  bool finished = false;
  bool wasStopped = false;
  {
    std::unique_lock lock(w->mutex);
    w->cv.wait(lock, [&] { return w->finished || w->expired; });
    finished = w->finished;
    wasStopped = w->stopped;
  }
  timers_->RemoveEvent(deadline);
  forget();
  // Finished wins over expired when both are set by the time the caller wakes. Run reads its slot
  // only after this success, so it never races with a late call.
  if (finished) return {};
  if (wasStopped) return std::unexpected(stopped);
  return std::unexpected(what + ": no result within " + Seconds(timeout_));
}

void Calls::Stop() {
  std::set<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Works on a copy, so that woken callers can take mutex_ and remove themselves while the loop
    // runs.
    waiters = waiters_;
  }
  for (const auto& w : waiters) {
    {
      std::lock_guard lock(w->mutex);
      if (!w->finished) {
        w->expired = true;
        w->stopped = true;
      }
    }
    w->cv.notify_all();
  }
  workers_.Stop();
}

std::string Seconds(std::chrono::system_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  // Whole seconds have returned above, so a digit other than 0 follows the point and the point
  // stays: 1500 ms gives "1.500", then "1.5".
  text.erase(text.find_last_not_of('0') + 1);
  return text + " s";
}

}  // namespace hub::device::job
