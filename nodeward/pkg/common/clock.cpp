/*
 * Provides the wall clock, a mutex-guarded manual clock that threads can read while it is
 * advanced, and the conversion of time points to Unix milliseconds.
 */
#include "nodeward/pkg/common/clock.hpp"

namespace nodeward::common {

namespace {
class System final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Advance(std::chrono::system_clock::duration by) {
  std::lock_guard lock(mu_);
  now_ += by;
}

std::uint64_t UnixMillis(Clock::TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Times before 1970 give 0; cast to unsigned they would become huge.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace nodeward::common
