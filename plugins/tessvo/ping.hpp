#pragma once
// The ICMP echo probe of dll_ping_multiple_times.
#include <cstdint>
#include <span>

#include "plugins/platform/icmp_echo.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::tessvo {

// The identifier of our echo requests, as sent.
inline constexpr std::uint8_t kPingIdentifier[2] = {0xd8, 0x89};

struct ping_target {
  std::uint32_t address = 0;  // network byte order
  std::uint32_t address_copy = 0;
  std::int32_t interval_ms = 0;
  std::int32_t tries = 0;
  platform::Socket socket = platform::kInvalidSocket;
};

int ping_init_network();
// 1 when an echo reply of ours came from the target, 0 when none did after
// every try, -1 when the socket cannot be had.
int ping_multiple_times(ping_target* target);
// One reply wait: 1 for a matching reply, 0 otherwise, -1 without a socket.
int icmp_response(ping_target* target);
// What one received datagram means for the probe: 1 the reply we wait for,
// 0 one that ends the try, kOtherSender our echo reply from another address
// (the try waits on); prints why it is not the reply.
inline constexpr int kOtherSender = 2;
int CheckPingReply(std::span<const std::uint8_t> datagram, std::uint32_t sender, std::uint32_t target);

}  // namespace plugins::tessvo
