#include "hub/pkg/quarn/pool/pool.hpp"

#include <xxhash.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace hub::quarn::pool {

namespace {

// Tasks one thread runs of a queue before it lets other queues go first.
constexpr int kBatch = 32;
// A queue that grew beyond this and ran empty gives its memory back.
constexpr std::size_t kKeptSlots = 16;

// The pool whose task this thread runs, if any.
thread_local const WorkerPool* current = nullptr;

}  // namespace

// A first-in-first-out ring that grows up to the capacity as tasks come.
struct WorkerPool::Queue {
  std::mutex mu;                 // guards everything below
  std::condition_variable room;  // Submit waits here on a full queue
  std::vector<Task> slots;
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t waiting = 0;  // submitters waiting for room
  bool scheduled = false;   // in the ready ring or being run by a thread
  std::vector<std::function<void()>> onRoom;

  bool Full() const { return count >= kQueueCapacity; }

  void Push(Task task) {
    if (count == slots.size()) {
      std::vector<Task> grown(std::min(kQueueCapacity, std::max<std::size_t>(4, slots.size() * 2)));
      for (std::size_t i = 0; i < count; ++i) grown[i] = std::move(slots[(head + i) % slots.size()]);
      slots = std::move(grown);
      head = 0;
    }
    slots[(head + count) % slots.size()] = std::move(task);
    ++count;
  }

  Task Pop() {
    Task task = std::move(slots[head]);
    head = (head + 1) % slots.size();
    if (--count == 0) {
      head = 0;
      if (slots.size() > kKeptSlots) std::vector<Task>().swap(slots);
    }
    return task;
  }

  std::vector<Task> TakeAll() {
    std::vector<Task> all;
    all.reserve(count);
    while (count > 0) all.push_back(Pop());
    return all;
  }
};

WorkerPool::WorkerPool(int maxWorkers, unsigned threads) {
  std::size_t n = maxWorkers < 1 ? 1 : static_cast<std::size_t>(maxWorkers);
  queues_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) queues_.push_back(std::make_unique<Queue>());
  ready_.resize(n);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  base_ = threads;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Work(); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

std::size_t WorkerPool::IndexOf(std::string_view key) const {
  return static_cast<std::size_t>(XXH64(key.data(), key.size(), 0) % queues_.size());
}

void WorkerPool::Submit(std::string_view key, Task task) {
  std::size_t index = IndexOf(key);
  if (!task) return;
  Queue& queue = *queues_[index];
  bool schedule = false;
  {
    std::unique_lock lock(queue.mu);
    while (queue.Full() && !stopped_) {
      ++queue.waiting;
      queue.room.wait(lock);
      --queue.waiting;
    }
    if (stopped_) {
      lock.unlock();
      return;  // the task is dropped here, outside the lock
    }
    queue.Push(std::move(task));
    schedule = !std::exchange(queue.scheduled, true);
  }
  if (schedule) Schedule(index);
}

bool WorkerPool::TrySubmit(std::string_view key, Task& task, std::function<void()> onRoom) {
  std::size_t index = IndexOf(key);
  if (!task) return true;
  Queue& queue = *queues_[index];
  bool schedule = false;
  {
    std::unique_lock lock(queue.mu);
    if (stopped_) {
      Task dropped = std::move(task);
      lock.unlock();
      return true;
    }
    if (queue.Full()) {
      if (onRoom) queue.onRoom.push_back(std::move(onRoom));
      return false;
    }
    queue.Push(std::move(task));
    schedule = !std::exchange(queue.scheduled, true);
  }
  if (schedule) Schedule(index);
  return true;
}

void WorkerPool::Schedule(std::size_t index) {
  bool wake;
  {
    std::lock_guard lock(readyMu_);
    // A queue is scheduled at most once, so the ring never overflows.
    ready_[(readyHead_ + readyCount_) % ready_.size()] = index;
    ++readyCount_;
    // A busy thread comes back for it by itself; only a sleeping one needs
    // a wake-up call.
    wake = idle_ > 0;
  }
  if (wake) readyCv_.notify_one();
}

void WorkerPool::Work() {
  current = this;
  for (;;) {
    std::size_t index;
    {
      std::unique_lock lock(readyMu_);
      // As many threads run as the pool has, plus one for each blocked task.
      while ((readyCount_ == 0 || running_ >= base_ + blocked_) && !ending_) {
        ++idle_;
        readyCv_.wait(lock);
        --idle_;
      }
      if (ending_) return;
      index = ready_[readyHead_];
      readyHead_ = (readyHead_ + 1) % ready_.size();
      --readyCount_;
      ++running_;
    }
    bool more = RunBatch(*queues_[index]);
    {
      std::lock_guard lock(readyMu_);
      --running_;
    }
    if (more) Schedule(index);
  }
}

void WorkerPool::Blocking(const std::function<void()>& wait) {
  if (current != this) return wait();
  bool counted = false;
  {
    std::lock_guard lock(readyMu_);
    if (!ending_ && blocked_ < kMaxBlocked) {
      counted = true;
      ++blocked_;
      // A thread to stand in: a sleeping one, else a new one (the pool
      // never has more than its threads plus kMaxBlocked).
      if (idle_ == 0 && spares_.size() < kMaxBlocked) {
        spares_.emplace_back([this] { Work(); });
      }
    }
  }
  if (counted) readyCv_.notify_one();
  wait();
  if (counted) {
    std::lock_guard lock(readyMu_);
    --blocked_;
  }
}

bool WorkerPool::RunBatch(Queue& queue) {
  for (int n = 0; n < kBatch; ++n) {
    Task task;
    std::vector<std::function<void()>> onRoom;
    {
      std::lock_guard lock(queue.mu);
      if (queue.count == 0 || stopped_) {
        queue.scheduled = false;
        return false;
      }
      task = queue.Pop();
      if (queue.waiting > 0) queue.room.notify_one();
      onRoom.swap(queue.onRoom);
    }
    for (auto& callback : onRoom) callback();
    try {
      task();
    } catch (const std::exception& e) {
      // One client's failing packet must not take the broker down.
      std::fprintf(stderr, "pool: task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("pool: task failed\n", stderr);
    }
  }
  std::lock_guard lock(queue.mu);
  if (queue.count == 0 || stopped_) {
    queue.scheduled = false;
    return false;
  }
  return true;  // stays scheduled: back to the end of the ready ring
}

void WorkerPool::Stop() {
  std::lock_guard stopLock(stopMu_);
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(readyMu_);
    ending_ = true;
  }
  readyCv_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  std::vector<std::jthread> spares;
  {
    std::lock_guard lock(readyMu_);
    spares.swap(spares_);  // none is started once ending_ is set
  }
  spares.clear();  // joins
  for (auto& queue : queues_) {
    std::vector<Task> dropped;
    std::vector<std::function<void()>> onRoom;
    {
      std::lock_guard lock(queue->mu);
      dropped = queue->TakeAll();
      onRoom.swap(queue->onRoom);
      queue->room.notify_all();
    }
  }
}

std::unique_ptr<WorkerPool> New(int maxWorkers) { return std::make_unique<WorkerPool>(maxWorkers); }

}  // namespace hub::quarn::pool
