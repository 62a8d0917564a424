#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace hub::auth::schedule {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// Told when a clock's time jumps, so that a wait measured on that clock is
// measured again.
class Waker {
 public:
  virtual void Wake() = 0;

 protected:
  ~Waker() = default;
};

// Where access control takes the time from. The timer queues, sessions and
// lockouts wait minutes and days; tests move a ManualClock instead of
// sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Wakers are called (while the clock holds its own lock) whenever the
  // time jumps; the system clock never jumps in this sense.
  virtual void Subscribe(Waker*) {}
  virtual void Unsubscribe(Waker*) {}
};
using ClockPtr = std::shared_ptr<Clock>;

// The wall clock of the process.
ClockPtr SystemClock();

// A clock that stands still until it is moved.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)))
      : now_(start.time_since_epoch().count()) {}

  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }
  void Subscribe(Waker* waker) override;
  void Unsubscribe(Waker* waker) override;

  void Advance(Duration by);
  void Set(TimePoint to);

 private:
  void WakeAll();

  std::atomic<Duration::rep> now_;  // read without the lock: wakers may ask for it
  std::mutex mutex_;                // guards wakers_
  std::vector<Waker*> wakers_;
};

}  // namespace hub::auth::schedule
