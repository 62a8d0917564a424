#pragma once

#include <cstddef>
#include <string>

namespace hub::common {

// `bytes` bytes of the system's secure random source as lower-case
// hexadecimal, for secrets a process makes for itself; empty when the source
// fails. The raw bytes are wiped before returning.
std::string RandomHex(std::size_t bytes);

}  // namespace hub::common
