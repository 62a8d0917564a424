#pragma once
// Digests the plug-ins' protocols need. The Linux build uses OpenSSL; a
// Windows build puts CNG behind the same functions.
#include <cstddef>
#include <cstdint>
#include <span>

namespace plugins::platform {

// RFC 1321 digest of the bytes.
void Md5(std::span<const std::uint8_t> data, std::uint8_t digest[16]);
// Overwrites memory that held a secret, in a way the compiler keeps.
void SecureZero(void* data, std::size_t size);

}  // namespace plugins::platform
