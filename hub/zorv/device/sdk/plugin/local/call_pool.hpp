#pragma once

// Where calls into the native library run. A library call cannot be
// interrupted, so the caller never runs it itself: it hands the call to one
// of a fixed number of worker threads and waits for the answer at most its
// time limit. A call that does not come back in time is abandoned by its
// caller (who gets an error at once); the call keeps its worker until the
// library returns, owning copies of everything it uses, and its late answer
// is dropped. So a hanging library costs at most `workers` threads and
// `queue` waiting calls; beyond that calls are refused at once.
//
// The pool belongs to the loaded library and, like the library (which is
// never unloaded), lives until the process ends: its threads are owned, never
// detached, and are not joined at exit, because a thread stuck inside the
// library could never be joined.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hub::device::local {

class CallPool {
 public:
  CallPool(size_t workers, size_t queue);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs `call` on a worker. Errors: "<what>: native library busy" when
  // every worker is taken and the queue is full, "<what>: no answer from the
  // native library within <n> ms" after the time limit.
  template <class R>
  std::expected<R, std::string> Run(std::function<R()> call, std::chrono::milliseconds limit,
                                    const std::string& what) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(call));
    auto answer = task->get_future();
    if (!Submit([task] { (*task)(); })) return std::unexpected(what + ": native library busy");
    if (answer.wait_for(limit) != std::future_status::ready) {
      return std::unexpected(what + ": no answer from the native library within " +
                             std::to_string(limit.count()) + " ms");
    }
    return answer.get();
  }

  // Calls waiting for a worker, and workers inside a call (for tests).
  size_t Queued() const;
  size_t Busy() const;

 private:
  bool Submit(std::function<void()> job);
  void Work(std::stop_token stop);

  const size_t queueLimit_;
  mutable std::mutex mutex_;  // guards queue_ and busy_
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  std::vector<std::jthread> workers_;
};

}  // namespace hub::device::local
