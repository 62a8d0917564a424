#include "hub/zorv/device/sdk/plugin/local/call_pool.hpp"

namespace hub::device::local {

CallPool::CallPool(size_t workers, size_t queue) : queueLimit_(queue) {
  for (size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

CallPool::~CallPool() {
  for (auto& w : workers_) w.request_stop();
  ready_.notify_all();
  // The jthreads join here: only pools whose calls all came back are ever
  // destroyed (a library's pool lives until the process ends).
}

bool CallPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    size_t idle = workers_.size() - busy_;
    if (queue_.size() >= idle + queueLimit_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void CallPool::Work(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    job();  // no lock held: the call may take as long as the library likes
    std::lock_guard lock(mutex_);
    --busy_;
  }
}

size_t CallPool::Queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

size_t CallPool::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

}  // namespace hub::device::local
