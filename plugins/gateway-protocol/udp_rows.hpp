#pragma once
// The UDP reads of the gateways that are more than fields at fixed offsets:
// identify (1), security information (3), counted and paged lists (20, 38,
// 29), the accessible-IP list (81) and the sub-coded and keyed reads (90,
// 91, 95, 92). They run through dsc_DispatchUdp with the records below as
// argument A (`dsc_udp_args::input`) or B (`output`). Results are transport
// codes; no handler reads past what was received or writes past the room
// its records name.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/gateway-protocol/device.hpp"
#include "plugins/gateway-protocol/udp_table.hpp"

namespace plugins::gateway {

// Command 3. The two buffers must hold the most a reply can carry.
inline constexpr std::size_t kSecurityFirstRoom = 255;
inline constexpr std::size_t kSecuritySecondRoom = 490;
#pragma pack(push, 1)
struct dsc_security_info {
  std::uint16_t length = 0;       // L, the reply's total length field at 20
  std::uint8_t first_length = 0;  // m
  std::uint8_t* first = nullptr;  // m bytes
  std::uint8_t* second = nullptr; // L - m - 6 bytes: the key and value text
};
#pragma pack(pop)

// Counted lists 20 and 38 (`first`: the wanted row count n) and the paged
// list 29: the count and n rows of 16 bytes that the caller provides.
inline constexpr std::size_t kListRowSize = 16;
struct dsc_row_list {
  std::uint32_t count = 0;
  std::uint8_t* rows = nullptr;
};

// Command 81 (argument A): the row number sent (0 = all) and where the
// bytes at 22 and 23 go; the output takes up to 16 rows of 12 bytes.
inline constexpr std::size_t kAccessRowSize = 12;
struct dsc_access_read {
  const std::uint32_t* row = nullptr;
  std::uint32_t* enable = nullptr;
  std::uint32_t* extended = nullptr;
};

// Commands 90, 91 and 95 (argument A): the sub-code and its value, a
// pointer for most sub-codes.
#pragma pack(push, 1)
struct dsc_sub_record {
  std::uint32_t sub = 0;
  std::uint64_t value = 0;
};
// Command 92 (argument A): the key record, class 1; key 33 sends `extra`.
struct dsc_key_record {
  std::uint8_t marker = 1;
  std::uint8_t zero[3] = {};
  std::uint16_t klass = 1;
  std::uint16_t key = 0;
  std::uint8_t extra = 0;
};
#pragma pack(pop)
static_assert(sizeof(dsc_sub_record) == 12);

// Block reads of 90 (sub-codes 5, 6, 14: an 8-byte start; 19: a 20-byte
// start) and 91: the start, the type and the item count n.
struct dsc_block90 {
  const std::uint8_t* start = nullptr;
  const std::uint8_t* type = nullptr;
  const std::uint8_t* count = nullptr;
};
struct dsc_block91 {
  const std::uint32_t* start = nullptr;
  const std::uint8_t* type = nullptr;
  const std::uint8_t* count = nullptr;
};
// Sub-code 2 of 95: the total read, the first item and the item count (at
// most 24, what one reply holds).
inline constexpr std::size_t kRange95Max = 24;
struct dsc_range95 {
  std::uint32_t* total = nullptr;
  const std::uint16_t* start = nullptr;
  const std::uint16_t* count = nullptr;
};

// Runs the row of `code` when it is one of the above (`handled` true); the
// other codes are left to the field table.
int dsc_DispatchUdpSpecial(std::uint16_t code, const dsc_device& device, const dsc_udp_args& args,
                           dsc_timing& timing, bool* handled);

// The rows above against a reply given in advance instead of a device (for
// tests and fuzzing): every request the row would send is answered with
// `reply`, cut to the row's reply buffer. Codes outside the rows give 0.
int DecodeUdpSpecial(std::uint16_t code, std::span<const std::uint8_t> reply, const dsc_udp_args& args);

}  // namespace plugins::gateway
