// What an ICMP socket delivers to the echo probe: the first four bytes name
// the sender, the rest is the datagram (IPv4 header of its own length, then
// the ICMP message).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "plugins/platform/icmp_echo.hpp"
#include "plugins/tessvo/ping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::tessvo;
  if (size < 4) return 0;
  std::uint32_t sender = 0;
  std::memcpy(&sender, data, 4);
  std::span<const std::uint8_t> datagram(data + 4, size - 4);
  int matched = CheckPingReply(datagram, sender, 0x02004d0a);
  auto check = plugins::platform::CheckEchoReply(datagram, kPingIdentifier);
  (void)plugins::platform::EchoReplyIdentifier(datagram);
  // A reply we take is always an echo reply of ours from the target.
  if (matched == 1 && (check != plugins::platform::EchoCheck::kMatch || sender != 0x02004d0a)) __builtin_trap();
  return 0;
}
