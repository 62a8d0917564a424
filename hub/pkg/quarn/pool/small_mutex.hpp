#pragma once

#include <atomic>
#include <cstdint>

namespace hub::quarn::pool {

// A mutual-exclusion lock of four bytes, for objects a broker holds tens of
// thousands of (one per connection, one per session), where std::mutex
// would take forty. Uncontended it costs one atomic exchange each way; a
// waiter sleeps in the kernel (std::atomic wait) instead of spinning.
// Meets the Lockable requirements, so std::lock_guard and std::unique_lock
// take it.
class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() {
    std::uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
    // Marked as contended while anyone waits, so that unlock knows to wake.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) state_.wait(kContended);
  }

  bool try_lock() {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kLocked = 1;     // no waiter
  static constexpr std::uint32_t kContended = 2;  // waiters may sleep

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace hub::quarn::pool
