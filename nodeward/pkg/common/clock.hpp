#pragma once

#include <chrono>
#include <mutex>

// The host's time source. The waits of the program (the rebirth time-out of
// ten seconds, the task lifetime of thirty minutes) are measured against it,
// so tests move time on instead of sleeping.
namespace nodeward::common {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The system's wall clock.
const Clock& SystemClock();

// A clock that only moves when told to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::milliseconds(1700000000000)));
  TimePoint Now() const override;
  void Advance(std::chrono::system_clock::duration by);

 private:
  mutable std::mutex mu_;  // guards now_
  TimePoint now_;
};

// Unix milliseconds of a point in time, cut to whole milliseconds.
std::uint64_t UnixMillis(Clock::TimePoint t);

}  // namespace nodeward::common
