#pragma once
// ICMP echo requests as the plug-ins send them (RFC 792) and the check of
// what an ICMP socket delivers back: an IPv4 header of the length its first
// byte gives, then the ICMP message.
#include <cstddef>
#include <cstdint>
#include <span>

namespace plugins::platform {

// The Internet checksum (RFC 1071) over the bytes, pairs taken first byte
// low, as the plug-ins have always summed them.
std::uint16_t IcmpChecksum(const std::uint8_t* data, std::size_t length);

// The 12-byte echo request: type 8, code 0, checksum, the two identifier
// bytes, sequence bytes 01 00 and the payload "ZORV".
void BuildEchoRequest(const std::uint8_t identifier[2], std::uint8_t request[12]);

enum class EchoCheck {
  kShort,      // no whole IPv4 header and ICMP header
  kWrongType,  // another ICMP message than an echo reply
  kWrongId,    // an echo reply of another program
  kMatch,
};
// Reads the IPv4 header length from the datagram itself rather than taking
// 20 bytes, so options cannot move the identifier under the check.
EchoCheck CheckEchoReply(std::span<const std::uint8_t> datagram, const std::uint8_t identifier[2]);
// The identifier bytes of an echo reply as a little-endian 16-bit value (0
// when the datagram is short).
int EchoReplyIdentifier(std::span<const std::uint8_t> datagram);

}  // namespace plugins::platform
