// UDP replies of the gateways' rows that are more than fields at fixed
// offsets (identify, security information, lists, accessible IPs, the
// sub-coded and keyed reads), decoded offline. The first byte chooses the
// row and its sub-code or key, the second is the caller's count (wanted
// rows, block items, range items, the accessible-IP row); the rest is the
// reply as received. Every output is exactly as large as the caller's
// records name, so that the sanitizer sees any access past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "plugins/gateway-protocol/udp_rows.hpp"

namespace {

using namespace plugins::gateway;

// Decodes one reply with DecodeUdpSpecial, after building the caller's records that the chosen row
// expects. The first input byte picks a Row from kRows, and its Kind decides in the switch which
// records are linked to args and how large each buffer is. The second byte serves as a count,
// selector or extra value, and the rest is the reply. Buffers owns every record and output until
// the function returns, so the raw pointers stored in the records stay valid during the decoding.
enum class Kind {
  kIdentify,
  kSecurity,
  kAccess,
  kList,
  kSub,
  kSubByte,
  kSelector,
  kBlock90,
  kBlock91,
  kRange,
  kKey
};

// One command to decode. An out of 0, as for kSecurity and kList, means that the switch sizes the
// buffers itself.
struct Row {
  Kind kind;
  std::uint16_t code;
  std::uint32_t sub;  // sub-code or key
  std::size_t out;    // output bytes (per item for blocks)
  bool wide = false;  // the 20-byte start of 90/19
};

constexpr std::size_t kAccessRoom = kMaxPortRecords * kAccessRowSize;

// The position is the selector, taken modulo the 49 rows: a first byte of 50 gives index 1, the
// kSecurity row. Inserting or moving a row changes what stored inputs reach.
constexpr Row kRows[] = {
    {Kind::kIdentify, 1, 0, sizeof(dsc_device)},
    {Kind::kSecurity, 3, 0, 0},
    {Kind::kAccess, 81, 0, kAccessRoom},
    {Kind::kList, 20, 0, 0},
    {Kind::kList, 38, 0, 0},
    {Kind::kList, 29, 0, 0},
    {Kind::kSub, 90, 2, 4},
    {Kind::kSub, 90, 3, 1},
    {Kind::kSub, 90, 4, 1},
    {Kind::kSub, 90, 7, 1016},
    {Kind::kSub, 90, 8, 4},
    {Kind::kSub, 90, 9, 4},
    {Kind::kSub, 90, 10, 2},
    {Kind::kSub, 90, 11, 16},
    {Kind::kSub, 90, 12, 4},
    {Kind::kSub, 90, 18, 120},
    {Kind::kSub, 90, 20, 2},
    {Kind::kSub, 90, 21, 8},
    {Kind::kSub, 91, 34, 4},
    {Kind::kSub, 91, 35, 1},
    {Kind::kSub, 91, 36, 1},
    {Kind::kSub, 91, 39, 1},
    {Kind::kSub, 91, 40, 4},
    {Kind::kSub, 91, 41, 4},
    {Kind::kSub, 91, 42, 4},
    {Kind::kSub, 91, 44, 1},
    {Kind::kSub, 91, 47, 4},
    {Kind::kSub, 95, 1, 4},
    {Kind::kSubByte, 90, 13, 264},
    {Kind::kSubByte, 90, 15, 4},
    {Kind::kSubByte, 90, 16, 8},
    {Kind::kSubByte, 90, 17, 12},
    {Kind::kSelector, 90, 1, 16},
    {Kind::kBlock90, 90, 5, 12},
    {Kind::kBlock90, 90, 6, 4},
    {Kind::kBlock90, 90, 14, 2},
    {Kind::kBlock90, 90, 19, 8, true},
    {Kind::kBlock91, 91, 37, 8},
    {Kind::kBlock91, 91, 38, 4},
    {Kind::kBlock91, 91, 43, 2},
    {Kind::kBlock91, 91, 45, 4},
    {Kind::kBlock91, 91, 46, 4},
    {Kind::kBlock91, 91, 48, 4},
    {Kind::kRange, 95, 2, 12 * kRange95Max},
    {Kind::kKey, 92, 1, 16},
    {Kind::kKey, 92, 16, 14376},
    {Kind::kKey, 92, 32, 8841},
    {Kind::kKey, 92, 33, 256},
    {Kind::kKey, 92, 48, 65},
};

// Buffers of exactly the asked size, each its own allocation.
struct Buffers {
  std::vector<std::unique_ptr<std::uint8_t[]>> owned;
  // The bytes start as zero. The pointer survives later calls, since a growing vector moves the
  // owners and not the arrays.
  std::uint8_t* Take(std::size_t n) {
    owned.push_back(std::make_unique<std::uint8_t[]>(n));
    return owned.back().get();
  }
  // The storage is released as plain bytes and no destructor of T runs, so T must not own
  // anything.
  template <typename T>
  T* Record() {
    return new (Take(sizeof(T))) T{};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Row& row = kRows[data[0] % (sizeof kRows / sizeof kRows[0])];
  const std::uint8_t count = data[1];
  const std::span<const std::uint8_t> reply(data + 2, size - 2);
  Buffers b;
  dsc_udp_args args;
  // The value is either a plain 0 or the address of a further record stored as an integer,
  // depending on the row's kind.
  auto sub_record = [&](std::uint64_t value) {
    auto* record = b.Record<dsc_sub_record>();
    record->sub = row.sub;
    record->value = value;
    args.input = record;
  };
  switch (row.kind) {
    case Kind::kIdentify:
      args.output = b.Take(row.out);
      break;
    case Kind::kSecurity: {
      auto* info = b.Record<dsc_security_info>();
      info->first = b.Take(kSecurityFirstRoom);
      info->second = b.Take(kSecuritySecondRoom);
      args.output = info;
      break;
    }
    case Kind::kAccess: {
      // Only the first of the three numbers is set, to the wanted row; the other two are separate
      // zeroed words.
      auto* in = b.Record<dsc_access_read>();
      auto* which = b.Record<std::uint32_t>();
      *which = count;
      *in = {which, b.Record<std::uint32_t>(), b.Record<std::uint32_t>()};
      args.input = in;
      args.output = b.Take(row.out);
      break;
    }
    case Kind::kList: {
      auto* list = b.Record<dsc_row_list>();
      // A count of 0 still gets one byte, so rows points at real storage. Otherwise the room is
      // exact: a count of 3 gives three rows.
      list->rows = b.Take(count ? kListRowSize * count : 1);
      args.first = count;
      args.output = list;
      break;
    }
    case Kind::kSub:
      sub_record(0);
      args.output = b.Take(row.out);
      break;
    case Kind::kSubByte:
      sub_record(reinterpret_cast<std::uintptr_t>(b.Take(1)));
      args.output = b.Take(row.out);
      break;
    case Kind::kSelector: {
      std::uint8_t* select = b.Take(4);
      // All four bytes get the count, so 5 makes 05 05 05 05.
      std::memset(select, count, 4);
      sub_record(reinterpret_cast<std::uintptr_t>(select));
      args.output = b.Take(row.out);
      break;
    }
    case Kind::kBlock90: {
      auto* block = b.Record<dsc_block90>();
      std::uint8_t* items = b.Take(1);
      *items = count;
      *block = {b.Take(row.wide ? 20 : 8), b.Take(1), items};
      sub_record(reinterpret_cast<std::uintptr_t>(block));
      // Room for exactly count items: row 90/19 with a count of 3 gets 8 * 3 = 24 bytes, and a
      // count of 0 gets one byte.
      args.output = b.Take(count ? row.out * count : 1);
      break;
    }
    case Kind::kBlock91: {
      auto* block = b.Record<dsc_block91>();
      // The item count is a single byte here, while kRange below passes it as 16 bits.
      std::uint8_t* items = b.Take(1);
      *items = count;
      *block = {b.Record<std::uint32_t>(), b.Take(1), items};
      sub_record(reinterpret_cast<std::uintptr_t>(block));
      args.output = b.Take(count ? row.out * count : 1);
      break;
    }
    case Kind::kRange: {
      auto* range = b.Record<dsc_range95>();
      auto* items = b.Record<std::uint16_t>();
      *items = count;
      *range = {b.Record<std::uint32_t>(), b.Record<std::uint16_t>(), items};
      sub_record(reinterpret_cast<std::uintptr_t>(range));
      // The room is for kRange95Max items whatever the count says, so a larger count must not make
      // the decoder write more.
      args.output = b.Take(row.out);
      break;
    }
    case Kind::kKey: {
      auto* record = b.Record<dsc_key_record>();
      // Keyed rows carry their key in the record itself and do not go through sub_record.
      record->key = static_cast<std::uint16_t>(row.sub);
      record->extra = count;
      args.input = record;
      args.output = b.Take(row.out);
      break;
    }
  }
  (void)DecodeUdpSpecial(row.code, reply, args);
  return 0;
}
