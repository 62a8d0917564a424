/*
 * Runs blocking jobs off the caller's thread, in two ways: Tasks gives each job a thread, Workers
 * feeds a fixed set of threads from a bounded queue. In both, a mutex guards the list or queue
 * together with stopped_, and once Stop has set that flag new jobs are refused. Joins in Stop
 * happen outside the lock.
 */
#include "lwm2m-server/internal/app/lwm2m/server/tasks.hpp"

#include <condition_variable>

namespace lwm2m::server {

void Tasks::Spawn(std::function<void(std::stop_token)> job) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Erasing joins the thread; with `done` set its job has already returned, so the wait under
    // the lock is short.
    it = it->done->load() ? entries_.erase(it) : std::next(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  entries_.push_back(Entry{done, std::jthread([job = std::move(job), done](std::stop_token stop) {
                             job(stop);
                             done->store(true);
                           })});
}

void Tasks::Stop() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Joining outside the lock lets a running job call Spawn without a deadlock.
    entries.swap(entries_);
  }
  // All are asked first, so the jobs wind down together and not one after another.
  for (auto& e : entries) e.thread.request_stop();
  entries.clear();  // joins
}

Workers::Workers(unsigned threads, std::size_t queueLimit, std::size_t perKeyLimit)
    : limit_(queueLimit), perKeyLimit_(perKeyLimit) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          if (!cv_.wait(lock, stop, [this] { return !queue_.empty() || stopped_; })) return;
          if (stopped_) return;
          Job& next = queue_.front();
          if (!next.key.empty()) {
            // The share counts waiting jobs only; a count at zero is erased so the map does not
            // keep every key ever seen.
            auto count = perKey_.find(next.key);
            if (count != perKey_.end() && --count->second == 0) perKey_.erase(count);
          }
          job = std::move(next.run);
          queue_.pop_front();
        }
        // Runs unlocked, so Submit and the other workers go on.
        job();
      }
    });
  }
}

bool Workers::Submit(std::function<void()> job) { return Submit(std::string(), std::move(job)); }

bool Workers::Submit(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= limit_) return false;
    if (!key.empty()) {
      std::size_t& count = perKey_[key];
      if (perKeyLimit_ != 0 && count >= perKeyLimit_) return false;
      ++count;
    }
    queue_.push_back(Job{key, std::move(job)});
  }
  cv_.notify_one();
  return true;
}

void Workers::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    perKey_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace lwm2m::server
