#pragma once
#include <cstdint>

namespace plugins::platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 like the Windows
// tick count; differences of two ticks are exact across a wrap.
std::uint32_t TickMs();
void SleepMs(std::uint32_t ms);

}  // namespace plugins::platform
