#pragma once
// The gateway's own TCP rows: the console flags (25), the accessible-IP row (81), the masked
// account records and tables (113 to 116, 120), the 40-byte records (118)
// and the keyed GSD file read (92, key 4097). The rows the gateway shares
// with the legacy client run the legacy handlers (writes.cpp).
//
// Arguments reach a row through `legacy::dsc_args`: `input` is the row's
// argument A, `output` its argument B (read only for writes); the
// all-records reads take the room of the caller's area in records from
// `second`.
#include <cstddef>
#include <cstdint>

#include "plugins/gateway-protocol/device.hpp"
#include "plugins/legacy-protocol/commands.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::gateway {

inline constexpr int kConsoleCommand = 25;  // flags in 16 bits, see tcp_rows.cpp
inline constexpr int kAccessCommand = 81;
inline constexpr std::size_t kAccessRowSize = 12;
inline constexpr std::size_t kAccessRows = 16;
// Argument A of command 81; the 12-byte row is argument B.
struct dsc_access_args {
  std::int32_t index = 0;
  std::int32_t value = 0;
  std::int32_t mode = 0;  // 0 and 1 are sent as 1 and 2, anything else as 0
};

// Argument A of the masked commands: an index or count (one byte on the
// wire; the tables' reads store their count here) and the password text the
// secrets are masked with (the mask is MD5 of its first 15 or 16 characters
// and the exchange's tick value).
#pragma pack(push, 1)
struct dsc_masked_arg {
  std::uint32_t number = 0;
  const char* key = nullptr;
};
#pragma pack(pop)
static_assert(sizeof(dsc_masked_arg) == 12);

inline constexpr std::size_t kRecord113Size = 116;
inline constexpr std::size_t kRecord118Size = 40;
inline constexpr std::size_t kTableRows = 16;
inline constexpr std::size_t kTableFieldSize = 20;  // 115/116: 16 names, then 16 secrets
inline constexpr std::size_t kPppRowSize = 32;      // 120: 16-byte name, 16-byte secret

// The key record of command 92 (the same head as command 122's).
struct dsc_key_record {
  std::uint8_t marker = 1;
  std::uint8_t zero[3] = {};
  std::uint16_t klass = 0;
  std::uint16_t key = 0;
  const void* args = nullptr;  // the key's argument record
};
inline constexpr std::uint16_t kGsdClass = 1;
inline constexpr std::uint16_t kGsdKey = 4097;
inline constexpr std::size_t kGsdNameSize = 64;
// The argument record of key 4097: the mode (1: ask only), a second value
// and the name text (at most 64 characters are sent).
struct dsc_gsd_request {
  const std::uint32_t* mode = nullptr;
  const std::uint32_t* value = nullptr;
  const char* name = nullptr;
};
// Argument B of key 4097: the device's status word, the buffer's capacity
// (replaced by the bytes received) and the buffer.
struct dsc_gsd_output {
  std::uint32_t status = 0;
  std::uint32_t length = 0;
  std::uint8_t* buffer = nullptr;
};

// Argument A of commands 90, 91 and 95: the sub-code and, directly after
// it, the sub-command's 64-bit argument (mostly a pointer; the rows that
// send a value take its low bytes). Some rows of 90 also send the byte
// that argument B points to.
#pragma pack(push, 1)
struct dsc_sub_record {
  std::uint32_t sub = 0;
  std::uint64_t value = 0;
};
#pragma pack(pop)
static_assert(sizeof(dsc_sub_record) == 12);
// What the block writes' 64-bit argument points to (90: sub-codes 5, 6, 14
// with an 8-byte start; 91: 37, 38, 43, 45, 46, 48 with a 4-byte start).
struct dsc_block_args {
  const std::uint8_t* start = nullptr;
  const std::uint8_t* type = nullptr;
  const std::uint8_t* count = nullptr;
  const std::uint8_t* items = nullptr;
};
// 90, sub-code 7.
struct dsc_range_args {
  const std::uint8_t* start = nullptr;  // 8 bytes
  const std::uint8_t* type = nullptr;
  const std::uint8_t* count = nullptr;
};
// 90, sub-codes 18 (n items of 6 bytes) and 19 (a block of 800 bytes).
struct dsc_list_args {
  std::uint16_t count = 0;
  const std::uint8_t* items = nullptr;
};
// 95, sub-code 2: items s to s + n - 1 of a table of 24 items of 12 bytes.
struct dsc_slots_args {
  const std::uint32_t* value = nullptr;
  const std::uint16_t* start = nullptr;
  const std::uint16_t* count = nullptr;
  const std::uint8_t* items = nullptr;
};
inline constexpr std::size_t kSlotTableItems = 24;

// Whether `code` is one of the gateway's own rows.
bool dsc_HasGatewayTcpRow(int code);
// The other keys of command 92 (class 1). 4096 sends an 88-byte head laid
// out as 4097's (its record: the value, the data length L and the name), then
// the L bytes of argument B as they are. 4112, 8225 and 8226 take their
// record as the bytes sent from 12 (1 byte; 4 bytes; 3 bytes, the data
// length m and m bytes); 8224 sends none. Their argument B receives the
// reply's bytes from 4, as many as the key gives.
inline constexpr std::uint16_t kUploadKey = 4096;
struct dsc_upload_request {
  const std::uint32_t* value = nullptr;
  const std::uint32_t* length = nullptr;
  const char* name = nullptr;
};
inline constexpr std::size_t kKey4112Output = 17959;
inline constexpr std::size_t kKey8224Output = 32010;
inline constexpr std::size_t kKey8225Output = 246;
inline constexpr std::size_t kKey8226Output = 13;

// Runs the gateway's own row of `code`; false in `*found` (and 1) when the
// code has none. A transport code: 0 for arguments the row cannot send,
// the layout failure (-20) for replies that do not fit the row or counts
// beyond the caller's room.
int dsc_GatewayTcpRow(int code, platform::Socket socket, const legacy::dsc_args& args,
                      const dsc_timing& timing, bool* found);

// The mask of the secrets: MD5 of the first `limit` characters of `key`
// followed by `t` little-endian, applied to byte i as pad[i mod 16].
void dsc_MaskSecret(std::uint8_t* field, std::size_t width, const char* key, std::size_t limit,
                    std::uint32_t t);

}  // namespace plugins::gateway
