#pragma once

#include <string>

namespace hub::common {

// 32 random bytes from the system's cryptographic random source as 64
// lower-case hexadecimal characters. Throws std::runtime_error when the random
// source fails, because a predictable key must never be handed out.
std::string CreatePSK();

}  // namespace hub::common
