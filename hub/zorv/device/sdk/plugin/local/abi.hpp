#pragma once

// The C interface of the outside native device library (Trovask.so): the
// symbols the hub looks up and their forms. Texts are NUL-terminated JSON.

#include <cstdint>

extern "C" {
// The hub's callback: one JSON message {header, type, value}; returns 0.
typedef intptr_t (*TrovaskCallback)(const char* message);
// Initialize(callback as a pointer-sized integer, data directory).
typedef intptr_t (*TrovaskInitialize)(uintptr_t callback, const char* dataDir);
// BroadcastSearch, BroadcastSearch_NetInterface, IpRangeSearch, IpListSearch.
typedef intptr_t (*TrovaskSearch)(const char* argument);
// One per device operation: the argument {device, input, template, secrets}
// to the reply. The reply stays owned by the library.
typedef const char* (*TrovaskOperation)(const char* argument);
}

namespace hub::device::local {
inline constexpr const char* kLibraryFile = "Trovask.so";
}  // namespace hub::device::local
