#include "hub/runtime/eventlog/intake.hpp"

#include <algorithm>

namespace hub::eventlog {

namespace {
constexpr std::string_view kStopped = "the event log is stopped";
}

Intake::Intake(Options options, Clock now, StoreFunc store)
    : options_{std::max<size_t>(options.batchEvents, 1), options.linger},
      now_(std::move(now)),
      store_(std::move(store)) {
  std::promise<void> started;
  auto ready = started.get_future();
  writer_ = std::jthread([this, &started] {
    writerId_ = std::this_thread::get_id();
    started.set_value();
    Run();
  });
  ready.wait();
}

Intake::~Intake() { Stop(); }

std::expected<void, std::string> Intake::Put(Pending pending) {
  std::unique_lock lock(mutex_);
  // The writer task announces stored events on the bus; a subscriber there
  // that posts again must not wait for the task it runs on.
  if (!OnWriter()) {
    space_.wait(lock, [&] { return stopping_ || queue_.size() < options_.batchEvents; });
  }
  if (stopping_) return std::unexpected(std::string(kStopped));
  // Stamped under the lock: the times follow the arrival order, which is the
  // order of the ids the store hands out, so paging by time and id agrees.
  pending.log.Timestamp = std::chrono::time_point_cast<std::chrono::microseconds>(now_());
  const uint64_t number = ++accepted_;
  if (pending.reply) urgent_ = number;
  queue_.push_back(Queued{std::move(pending), std::chrono::steady_clock::now()});
  // The writer needs waking only when the batch opens or may close; a wake
  // for every event would cost a switch of tasks per event.
  const bool wake = queue_.size() == 1 || queue_.size() >= options_.batchEvents || urgent_ > taken_;
  lock.unlock();
  if (wake) work_.notify_one();
  return {};
}

void Intake::Sync() {
  if (OnWriter()) return;
  std::unique_lock lock(mutex_);
  const uint64_t target = accepted_;
  if (done_ >= target) return;
  urgent_ = std::max(urgent_, target);
  work_.notify_one();
  settled_.wait(lock, [&] { return done_ >= target; });
}

void Intake::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  space_.notify_all();
  if (OnWriter() || !writer_.joinable()) return;
  writer_.join();
}

void Intake::Run() {
  std::vector<Pending> batch;
  batch.reserve(options_.batchEvents);
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is stored
    const auto closes = queue_.front().arrived + options_.linger;
    work_.wait_until(lock, closes,
                     [&] { return stopping_ || urgent_ > taken_ || queue_.size() >= options_.batchEvents; });
    const size_t n = std::min(queue_.size(), options_.batchEvents);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front().pending));
      queue_.pop_front();
    }
    taken_ += n;
    lock.unlock();
    space_.notify_all();
    store_(batch);
    batch.clear();
    lock.lock();
    done_ = taken_;
    settled_.notify_all();
  }
}

}  // namespace hub::eventlog
