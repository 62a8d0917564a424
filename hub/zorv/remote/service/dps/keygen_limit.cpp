/*
 * Counts the running key generations under one mutex: Acquire takes a free place or waits a
 * bounded time for one, and the Slot it returns gives the place back when destroyed, so the
 * KeyGenLimit must outlive its slots.
 */
#include "hub/zorv/remote/service/dps/keygen_limit.hpp"

#include <algorithm>
#include <thread>

namespace hub::remote::dps {

KeyGenLimit::Slot::~Slot() {
  // A moved-from Slot has a null owner, so moving a Slot out of Acquire doesn't give its place
  // back twice.
  if (owner_ != nullptr) owner_->Release();
}

KeyGenLimit::KeyGenLimit(unsigned slots, unsigned waiters, std::chrono::milliseconds wait)
    : slots_(std::max(1u, slots)), maxWaiters_(waiters), wait_(wait) {}

std::shared_ptr<KeyGenLimit> KeyGenLimit::ForThisHost() {
  // hardware_concurrency may return 0 when the count is unknown: 0 and 1 both give 1, and 5 gives
  // 2.
  unsigned half = std::max(1u, std::thread::hardware_concurrency() / 2);
  return std::make_shared<KeyGenLimit>(half, half, std::chrono::seconds(1));
}

std::optional<KeyGenLimit::Slot> KeyGenLimit::Acquire() {
  std::unique_lock lock(mu_);
  if (busy_ < slots_) {
    ++busy_;
    return Slot(this);
  }
  if (waiting_ >= maxWaiters_) return std::nullopt;
  ++waiting_;
  bool got = freed_.wait_for(lock, wait_, [this] { return busy_ < slots_; });
  --waiting_;
  if (!got) return std::nullopt;
  ++busy_;
  return Slot(this);
}

void KeyGenLimit::Release() {
  {
    std::lock_guard lock(mu_);
    --busy_;
  }
  freed_.notify_one();
}

}  // namespace hub::remote::dps
