// Any datagram through the time server's answer: only the first 48 bytes are
// read, only client requests of versions 1-4 are answered, and an answer
// echoes the request's version, poll and transmit time stamp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hub/internal/ntp/sntp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer sees any read past it.
  std::vector<std::uint8_t> request(data, data + size);
  std::array<std::uint8_t, hub::ntp::kPacketSize> answer{};
  bool answered = hub::ntp::Answer(request, hub::ntp::NtpTime{0x12345678, 0x9abcdef0}, answer);
  if (!answered) return 0;
  if (size < hub::ntp::kPacketSize) std::abort();
  unsigned version = (request[0] >> 3) & 7;
  if ((request[0] & 7) != 3 || version < 1 || version > 4) std::abort();
  if (answer[0] != ((version << 3) | 4) || answer[1] != 1 || answer[2] != request[2]) std::abort();
  if (std::memcmp(answer.data() + 24, request.data() + 40, 8) != 0) std::abort();
  return 0;
}
