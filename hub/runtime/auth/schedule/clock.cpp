/*
 * Provides one shared wall clock, and moves the manual clock in two steps: store the new time,
 * then call each subscribed waker under the lock, so that a woken loop reads the time it was woken
 * for.
 */
#include "hub/runtime/auth/schedule/clock.hpp"

#include <algorithm>

namespace hub::auth::schedule {

namespace {

class System final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

ClockPtr SystemClock() {
  static const ClockPtr clock = std::make_shared<System>();
  return clock;
}

void ManualClock::Subscribe(Waker* waker) {
  std::lock_guard lock(mutex_);
  wakers_.push_back(waker);
}

void ManualClock::Unsubscribe(Waker* waker) {
  std::lock_guard lock(mutex_);
  std::erase(wakers_, waker);
}

void ManualClock::Advance(Duration by) {
  // Before the wake: a waker that still read the old time would go back to sleep.
  now_.fetch_add(by.count());
  WakeAll();
}

void ManualClock::Set(TimePoint to) {
  now_.store(to.time_since_epoch().count());
  WakeAll();
}

void ManualClock::WakeAll() {
  // Held while waking, so that a waker cannot unsubscribe and go away in between.
  std::lock_guard lock(mutex_);
  for (Waker* w : wakers_) w->Wake();
}

}  // namespace hub::auth::schedule
