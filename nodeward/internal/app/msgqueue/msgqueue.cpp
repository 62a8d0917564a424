/*
 * Passes messages from callers of Enqueue to one worker thread through a bounded deque. Run owns
 * that worker: it blocks until the stop signal, closes the queue and joins the worker, which first
 * hands out what is still queued. One mutex guards the deque, the closed flag and the count of
 * waiting takers.
 */
#include "nodeward/internal/app/msgqueue/msgqueue.hpp"

#include <thread>

namespace nodeward::msgqueue {

Queue::Queue(std::size_t capacity, ::common::log::Logger log) : capacity_(capacity), log_(std::move(log)) {}

bool Queue::Enqueue(Message message) {
  {
    std::lock_guard lock(mu_);
    // With capacity 0 the size test never passes, so a message gets in only if a taker waits and
    // the deque is empty; a second one is refused until the first is taken.
    if (!closed_ && (msg_.size() < capacity_ || (capacity_ == 0 && msg_.empty() && waiting_ > 0))) {
      msg_.push_back(std::move(message));
      cv_.notify_one();
      return true;
    }
    if (closed_) return false;
  }
  // Logged after the lock is released. The message was not moved on this path, so its topic is
  // still intact.
  log_.Warnf("not enqueue, msg topic: {}", message.topic);
  return false;
}

std::optional<Message> Queue::Take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiting_;
  // A stop signal ends the wait, but the result is still that of the predicate, so queued messages
  // are returned even after a stop or Close.
  bool ready = cv_.wait(lock, stop, [&] { return !msg_.empty() || closed_; });
  --waiting_;
  if (!ready || msg_.empty()) return std::nullopt;
  Message m = std::move(msg_.front());
  msg_.pop_front();
  return m;
}

void Queue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::size_t Queue::Size() const {
  std::lock_guard lock(mu_);
  return msg_.size();
}

void Queue::Worker(std::stop_token stop, const std::function<void(std::stop_token, Message&&)>& handle) {
  while (true) {
    auto m = Take(stop);
    if (!m) {
      if (stop.stop_requested()) {
        log_.Info("Context cancelled, stopping worker");
      } else {
        log_.Info("Message channel closed, stopping worker");
      }
      return;
    }
    handle(stop, std::move(*m));
  }
}

void Queue::Run(std::stop_token stop, std::function<void(std::stop_token, Message&&)> handle) {
  std::stop_source workerStop;
  // The worker listens to workerStop, not to the caller's signal, so Run decides when it ends.
  // Being declared after workerStop, the thread is joined before that source is destroyed.
  std::jthread worker([&](std::stop_token) { Worker(workerStop.get_token(), handle); });
  log_.Info("Run the internal message queue worker");
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this local condition variable; the false predicate leaves the stop signal
    // as the one way out.
    cv.wait(lock, stop, [] { return false; });
  }
  log_.Info("Stop the internal message queue worker");
  Close();
  workerStop.request_stop();
}

}  // namespace nodeward::msgqueue
