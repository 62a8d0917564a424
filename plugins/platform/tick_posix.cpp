/*
 * Supplies the tick and the sleep on POSIX from the monotonic clock and nanosleep, so setting the
 * wall clock does not disturb measured waits.
 */
#include <time.h>

#include <cerrno>

#include "plugins/platform/tick.hpp"

namespace plugins::platform {

std::uint32_t TickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms =
      static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void SleepMs(std::uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal ends nanosleep early and leaves the remaining time in ts, so the next pass sleeps
  // only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plugins::platform
