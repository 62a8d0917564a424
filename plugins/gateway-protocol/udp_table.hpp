#pragma once
// The UDP reads of the gateways as data: each row gives a command's request
// length, its reply capacity and the fields copied out of the reply, and one
// encoder and one decoder serve them all. Results are transport codes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/gateway-protocol/device.hpp"
#include "plugins/legacy-protocol/commands.hpp"

namespace plugins::gateway {

enum class FieldKind : std::uint8_t {
  kBytes,     // copied as they are
  kText,      // up to the first zero, the rest of the output field zeroed
  kU16To32,   // 16-bit little-endian value widened to 32 bits
  kByteTo32,  // one byte widened to 32 bits
};

struct ReplyField {
  std::uint16_t at = 0;      // reply offset
  std::uint16_t width = 0;   // bytes read
  FieldKind kind = FieldKind::kBytes;
  std::uint8_t output = 0;   // which output the field goes to (0 or 1)
  std::uint16_t out_at = 0;  // offset in that output
};

struct UdpRow {
  std::uint16_t code = 0;
  std::uint16_t key = 0;  // keyed reads of 122: the key header (class 2, key) at 20
  std::uint8_t request_length = 20;  // 22: the port (argument A) at 20
  std::uint16_t capacity = 0;
  std::uint8_t field_count = 0;
  std::array<ReplyField, 6> fields{};
};

// The row of a code (and key for keyed commands), or null.
const UdpRow* FindUdpRow(std::uint16_t code, std::uint16_t key = 0);
// Bytes one output of a row needs.
std::size_t OutputSize(const UdpRow& row, int output);

// Reads one item: the request of the row (with `argument` as the port of
// 22-byte requests) through the socket set of one exchange, with the
// temporary path to the device around it. A code without a row gives 1 and
// sends nothing. A reply shorter than the fields read gives -20 and writes
// nothing; outputs are written only after a complete reply.
int dsc_DispatchUdp(std::uint16_t code, const dsc_device& device, std::uint32_t argument, void* output0,
                    void* output1, dsc_timing& timing, std::uint16_t key = 0);

// A read of the 122 family (class 2; keys 3-8, 10, 11 and 13) through the
// legacy client's record decoder: the key header at 20, the caller's maxima
// at 28 (and 30 for key 4). 1; 0 when the reply's count or a text length
// exceeds the caller's maximum (the count or lengths are stored, nothing
// else) or when the reply is shorter than its record; a transport code.
int dsc_ReadFamily(const dsc_device& device, dsc_timing& timing, const legacy::dsc_family_request& request,
                   const legacy::dsc_family_outputs& outputs);

// The decoder alone (exposed for tests and fuzzing): copies the fields of a
// received reply into the outputs; -20 when the reply is too short.
int DecodeUdpReply(const UdpRow& row, std::span<const std::uint8_t> reply, void* output0, void* output1);

}  // namespace plugins::gateway
