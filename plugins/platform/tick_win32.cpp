#include <windows.h>

#include "plugins/platform/tick.hpp"

namespace plugins::platform {

// The system's own millisecond tick, which wraps at 2^32 by itself.
std::uint32_t TickMs() { return static_cast<std::uint32_t>(::GetTickCount64()); }

void SleepMs(std::uint32_t ms) { ::Sleep(ms); }

}  // namespace plugins::platform
