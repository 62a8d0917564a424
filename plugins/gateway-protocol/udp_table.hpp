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
  kSignedByteTo32,  // one byte, sign-extended to 32 bits
  kNonZero16,       // 32-bit 1 when the 16-bit value is not 0, else 0
  kClear,           // reads nothing; zeroes `width` output bytes
};

// What follows the header in a request.
enum class Tail : std::uint8_t {
  kArg16,     // the low 16 bits of the argument at 20 (when the request has room)
  kPortByte,  // the low byte of the argument at 20, zeros after it
  kPortPair,  // the low bytes of the two arguments at 20 and 21
  kArg32,     // the argument as a 32-bit value at 20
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
  Tail tail = Tail::kArg16;
  // Per-port records: the device's port count at 21, records of `record`
  // bytes from 24. Field offsets then count from a record's start, and each
  // record goes to an output place of `out_record` bytes, back to back.
  // `zeroed`: the places of the records taken are zero-filled first.
  std::uint8_t record = 0;
  std::uint8_t out_record = 0;
  bool zeroed = false;
};

// Code 21's record and code 37's IP-address report.
struct dsc_named_record {
  char text[40] = {};
  std::uint32_t value = 0;
  std::uint16_t short_value = 0;
  std::uint8_t bytes[4] = {};
  std::uint32_t last = 0;
};
static_assert(offsetof(dsc_named_record, short_value) == 44 && offsetof(dsc_named_record, bytes) == 46 &&
              offsetof(dsc_named_record, last) == 52);
struct dsc_address_report {
  char text[40] = {};
  std::uint16_t first = 0;
  std::uint16_t second = 0;
};
static_assert(sizeof(dsc_address_report) == 44);

// Records one per-port read takes at most.
inline constexpr std::size_t kMaxPortRecords = 16;

// Argument A as values or as a record, and argument B, for every row.
struct dsc_udp_args {
  std::uint32_t first = 0;       // the port, the wanted row count, a value
  std::uint32_t second = 0;      // the byte at 21 of 49, 50 and 52
  const void* input = nullptr;   // a record the row reads (sub-code or key record, ...)
  void* output = nullptr;        // argument B
  void* output2 = nullptr;       // the second output of 28 and 39
};

// The row of a code (and key for keyed commands), or null.
const UdpRow* FindUdpRow(std::uint16_t code, std::uint16_t key = 0);
// Bytes one output of a row needs; for per-port rows the room of the most
// records a read of all ports takes.
std::size_t OutputSize(const UdpRow& row, int output);

// Reads one item: the request of the row (with `argument` as the port of
// 22-byte requests) through the socket set of one exchange, with the
// temporary path to the device around it. A code without a row gives 1 and
// sends nothing. A reply shorter than the fields read gives -20 and writes
// nothing; outputs are written only after a complete reply.
int dsc_DispatchUdp(std::uint16_t code, const dsc_device& device, std::uint32_t argument, void* output0,
                    void* output1, dsc_timing& timing, std::uint16_t key = 0);
// One data row: its request with `first` (and `second`) as the tail, the
// reply decoded into the outputs (per-port rows: output0, with `first` the
// port, 0 = all).
int dsc_ReadRow(const UdpRow& row, const dsc_device& device, std::uint32_t first, std::uint32_t second,
                void* output0, void* output1, dsc_timing& timing);
// Every row of the table, the rows of udp_rows.hpp included. Codes 90, 91,
// 95 and 92 dispatch further by the sub-code or key record in `input`; one
// that is not in its sub-table gives 0 and sends nothing.
int dsc_DispatchUdp(std::uint16_t code, const dsc_device& device, const dsc_udp_args& args, dsc_timing& timing);

// One request and its reply through the socket set of one exchange, with
// the temporary path to the device around it; `length` gets the bytes
// received (at most the reply's size).
int dsc_UdpExchange(const dsc_device& device, std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                    dsc_timing& timing, std::size_t* length);

// A read of the 122 family (class 2; keys 3-8, 10, 11 and 13) through the
// legacy client's record decoder: the key header at 20, the caller's maxima
// at 28 (and 30 for key 4). 1; 0 when the reply's count or a text length
// exceeds the caller's maximum (the count or lengths are stored, nothing
// else) or when the reply is shorter than its record; a transport code.
int dsc_ReadFamily(const dsc_device& device, dsc_timing& timing, const legacy::dsc_family_request& request,
                   const legacy::dsc_family_outputs& outputs);

// The decoder alone (exposed for tests and fuzzing): copies the fields of a
// received reply into the outputs; -20 when the reply is too short. A
// per-port row takes min(count at 21, 16) records for port 0, else one, and
// of them only those received whole; a reply without a single record the
// port asked for is too short.
int DecodeUdpReply(const UdpRow& row, std::span<const std::uint8_t> reply, void* output0, void* output1,
                   std::uint32_t port = 0);

}  // namespace plugins::gateway
