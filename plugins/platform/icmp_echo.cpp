/*
 * Builds the echo request and judges the datagrams that come back. The request is laid out with a
 * zero checksum, summed, then patched. Both readers of a reply take the IPv4 header length from
 * one helper and find the ICMP fields relative to it.
 */
#include "plugins/platform/icmp_echo.hpp"

#include <cstring>

namespace plugins::platform {

namespace {
constexpr std::size_t kIcmpHeader = 8;

// Length of the IPv4 header, or 0 when the datagram does not hold it and the
// ICMP header behind it.
std::size_t HeaderLength(std::span<const std::uint8_t> d) {
  if (d.empty() || (d[0] >> 4) != 4) return 0;
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24.
  std::size_t ihl = static_cast<std::size_t>(d[0] & 0x0f) * 4;
  if (ihl < 20 || d.size() < ihl + kIcmpHeader) return 0;
  return ihl;
}
}  // namespace

std::uint16_t IcmpChecksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] | (data[i + 1] << 8));
  if (i < length) sum += data[i];
  // The first fold can carry again, hence the second: 0x1ffff becomes 0x10000, then 0x10001, and
  // the cast keeps 1.
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<std::uint16_t>(~sum);
}

void BuildEchoRequest(const std::uint8_t identifier[2], std::uint8_t request[12]) {
  const std::uint8_t fixed[12] = {8, 0, 0, 0, identifier[0], identifier[1], 0x01, 0x00, 'Z', 'O', 'R', 'V'};
  std::memcpy(request, fixed, 12);
  std::uint16_t sum = IcmpChecksum(request, 12);
  // Low byte first, as the pairs are summed, so the finished request sums to 0.
  request[2] = static_cast<std::uint8_t>(sum);
  request[3] = static_cast<std::uint8_t>(sum >> 8);
}

EchoCheck CheckEchoReply(std::span<const std::uint8_t> d, const std::uint8_t identifier[2]) {
  std::size_t ihl = HeaderLength(d);
  if (ihl == 0) return EchoCheck::kShort;
  if (d[ihl] != 0) return EchoCheck::kWrongType;
  if (d[ihl + 4] != identifier[0] || d[ihl + 5] != identifier[1]) return EchoCheck::kWrongId;
  return EchoCheck::kMatch;
}

int EchoReplyIdentifier(std::span<const std::uint8_t> d) {
  std::size_t ihl = HeaderLength(d);
  return ihl == 0 ? 0 : d[ihl + 4] | (d[ihl + 5] << 8);
}

}  // namespace plugins::platform
