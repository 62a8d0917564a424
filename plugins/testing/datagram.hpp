#pragma once
// UDP plumbing the stand-in devices share: every device of a stand-in sits
// on one socket and must answer from its own address, and must know which
// of its addresses a request was sent to.
#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <vector>

namespace plugins::testing {

// A UDP socket on `port` of every address that reports each datagram's
// destination and may send from addresses not configured yet. -1 on failure.
// receiveBuffer: bytes to force as the receive queue (0: the default).
int OpenDeviceUdp(std::uint16_t port, int receiveBuffer = 0);

// Sends `data` to to:port with `source` as the sender address.
void SendFrom(int fd, std::uint32_t source, std::uint32_t to, std::uint16_t port,
              std::span<const std::uint8_t> data);

struct Datagram {
  std::vector<std::uint8_t> bytes;
  sockaddr_in from{};
  std::uint32_t to = 0;  // the address it was sent to (network order)
};
// One datagram of at most 64 KiB; false when nothing could be read.
bool ReceiveDatagram(int fd, Datagram& out);

}  // namespace plugins::testing
