#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace hub::quarn::pool {

using Task = std::move_only_function<void()>;

// Serial queues on a small set of threads. Each key (a client identifier)
// always lands on the same queue, XXH64 of the key with seed 0 modulo the
// number of queues; one queue runs its tasks one at a time in the order they
// were queued, and different queues run side by side on the threads.
//
// An idle queue costs a few words and no thread, so the hub's thousands of
// queues are cheap; threads sleep while nothing is queued. A thread runs a
// few tasks of one queue and then moves on, so a busy queue does not starve
// the others. A task that blocks holds one thread: tasks must not wait for
// the network or for other queues (from a task, queue with TrySubmit).
class WorkerPool {
 public:
  static constexpr std::size_t kQueueCapacity = 1024;  // tasks per queue

  // `maxWorkers` queues (at least 1) on `threads` threads (0: one per core).
  explicit WorkerPool(int maxWorkers, unsigned threads = 0);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task on the key's queue, waiting while that queue is full. A
  // null task is ignored; after Stop the task is dropped.
  void Submit(std::string_view key, Task task);

  // Queues the task unless the key's queue is full and then returns true. On
  // a full queue the task stays with the caller and the result is false;
  // `onRoom`, when given, is then called once, on a pool thread and without
  // any lock of the pool, as soon as that queue has room again, so that the
  // caller can pause its source (a connection's reads) until then. It must
  // not block. A null task, or any task after Stop, counts as queued (and is
  // dropped).
  bool TrySubmit(std::string_view key, Task& task, std::function<void()> onRoom = {});

  // Runs `wait`, which may block (a question to a service over the
  // network), so that it holds only its own queue: when called from a task,
  // another thread takes over the other queues meanwhile (at most
  // kMaxBlocked tasks at once; beyond, `wait` runs as any task code does).
  // Elsewhere it simply runs `wait`.
  static constexpr std::size_t kMaxBlocked = 64;
  void Blocking(const std::function<void()>& wait);

  // Ends the threads after the tasks they are running; queued tasks and
  // onRoom callbacks are dropped without running, and waiting submitters
  // return. Not from a task.
  void Stop();

  std::size_t maxWorkers() const { return queues_.size(); }
  std::size_t threads() const { return threads_.size(); }
  // The queue of a key: XXH64(key, seed 0) modulo maxWorkers.
  std::size_t IndexOf(std::string_view key) const;

 private:
  struct Queue;
  void Schedule(std::size_t index);
  void Work();
  // Runs up to a batch of the queue's tasks; true when some are left.
  bool RunBatch(Queue& queue);

  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<bool> stopped_{false};

  std::mutex readyMu_;                // guards the ready ring, idle_ and ending_
  std::condition_variable readyCv_;   // threads wait here for work, or for the stop
  std::size_t idle_ = 0;              // threads waiting on readyCv_
  std::size_t running_ = 0;           // threads running a queue's batch
  std::size_t blocked_ = 0;           // of those, in Blocking
  std::size_t base_ = 0;              // threads that may run at once besides the blocked
  std::vector<std::jthread> spares_;  // started by Blocking
  bool ending_ = false;
  std::vector<std::size_t> ready_;  // queues with work, each at most once
  std::size_t readyHead_ = 0;
  std::size_t readyCount_ = 0;

  std::mutex stopMu_;  // one Stop at a time
  std::vector<std::jthread> threads_;
};

// A pool of `maxWorkers` queues (0 or less: 1) on one thread per core.
std::unique_ptr<WorkerPool> New(int maxWorkers);

}  // namespace hub::quarn::pool
