/*
 * Reads device data over UDP where one plain field copy is not enough, such as lists, pages,
 * blocks and keyed records. dsc_DispatchUdp tries these special handlers first and falls back to
 * the generic row table for other codes. The handlers build a request, pass it to Exchange and
 * check the size of the reply before they copy out of it. Exchange either talks to the device or
 * hands over a reply given in advance, so offline decoding runs through the same checks.
 */
#include "plugins/gateway-protocol/udp_rows.hpp"

#include <algorithm>
#include <span>
#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/transport.hpp"

namespace plugins::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = FieldKind;
using legacy::GetLe16;
using legacy::GetLe32;
using legacy::PutLe32;

void PutLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Where a handler's requests go: the device, or a reply given in advance
// (`offline`, for tests and fuzzing), which answers every request.
struct Link {
  const dsc_device& device;
  dsc_timing& timing;
  bool offline = false;
  std::span<const std::uint8_t> answer{};
};

// `length` covers the header too and has to be at least 20, as the header is written without a
// check. Bytes not set later stay zero. Each call uses up one request id.
Bytes Request(std::uint8_t code, std::size_t length, Link& link) {
  Bytes r(length, 0);
  dsc_FillRequestHeader(r.data(), code, length, link.device, link.timing);
  return r;
}

// Sends the request and keeps the bytes received (at most the reply
// buffer's size) in `reply`.
int Exchange(Link& link, const Bytes& request, Bytes& reply) {
  if (link.offline) {
    const std::size_t n = std::min(link.answer.size(), reply.size());
    std::copy_n(link.answer.begin(), n, reply.begin());
    reply.resize(n);
    return kTransportOk;
  }
  std::size_t got = 0;
  int rc = dsc_UdpExchange(link.device, request, reply, link.timing, &got);
  reply.resize(got);
  return rc;
}

// --- Command 1: the identity the device answers with completes the record
// and must agree with what it holds. ---
int Identify(Link& link, dsc_device* record) {
  if (!record) return kTransportFailed;
  // No identity and request id 0: any device at the address answers.
  const Bytes request = {1, 0, 0, 8, 0, 0, 0, 0};
  Bytes reply(40);
  int rc = Exchange(link, request, reply);
  if (rc != kTransportOk) return rc;
  if (reply.size() < 24) return kTransportBadLayout;
  const std::uint32_t apid = GetLe32(&reply[8]);
  const std::uint16_t hwid = GetLe16(&reply[12]);
  // Zero stands for unknown: the field is filled first, after which the comparison holds by
  // itself. A known value has to match. Fields filled before a later mismatch stay filled, so a
  // failed call can still have changed the record.
  if (record->apid == 0) record->apid = apid;
  if (record->apid != apid) return kTransportFailed;
  if (record->hwid == 0) record->hwid = hwid;
  if (record->hwid != hwid) return kTransportFailed;
  static const std::uint8_t kNoMac[6] = {};
  if (std::memcmp(record->mac, kNoMac, 6) == 0) std::memcpy(record->mac, &reply[14], 6);
  if (std::memcmp(record->mac, &reply[14], 6) != 0) return kTransportFailed;
  // Filled when unknown but not compared: a different address is no mismatch.
  if (record->lan1_address == 0) std::memcpy(&record->lan1_address, &reply[20], 4);
  return kTransportOk;
}

// --- Command 3: a binary part of m bytes and the key and value text. ---
int SecurityInfo(Link& link, dsc_security_info* out) {
  if (!out || !out->first || !out->second) return kTransportFailed;
  Bytes reply(516);
  int rc = Exchange(link, Request(3, 20, link), reply);
  if (rc != kTransportOk) return rc;
  if (reply.size() < 23) return kTransportBadLayout;
  // The total counts from byte 20: 6 bytes of framing, m binary bytes and the text. With total 40
  // and m 10 the text has 24 bytes, starts at 36 and ends at 60. The test of total against m + 6
  // comes first, as the unsigned subtraction would wrap.
  const std::size_t total = GetLe16(&reply[20]);
  const std::size_t m = reply[22];
  // Both parts must lie in what arrived; a length that says otherwise is
  // not taken (the buffers hold what one reply can carry).
  if (total < m + 6 || 26 + m + (total - m - 6) > reply.size()) return kTransportBadLayout;
  const std::size_t text = total - m - 6;
  out->length = static_cast<std::uint16_t>(total);
  out->first_length = static_cast<std::uint8_t>(m);
  std::memcpy(out->first, &reply[23], m);
  // No terminator is added; the text's length is `length` - `first_length` - 6.
  std::memcpy(out->second, &reply[26 + m], text);
  return kTransportOk;
}

// --- Counted lists: k = min(the reply's count, rows still wanted, rows
// received whole) rows from 24 appended at `rows`; `take` bytes of each. ---
std::size_t TakeRows(const Bytes& reply, std::size_t wanted, std::size_t take, std::uint8_t* rows) {
  // Example: 72 bytes hold (72 - 24) / 16 = 3 whole rows. If the reply counts 5 and 10 are wanted,
  // 3 are taken.
  const std::size_t whole = reply.size() > 24 ? (reply.size() - 24) / kListRowSize : 0;
  const std::size_t k = std::min<std::size_t>({GetLe16(&reply[20]), wanted, whole});
  // Rows keep their full spacing when fewer bytes are taken, so the byte left out remains as the
  // caller set it.
  for (std::size_t i = 0; i < k; ++i) std::memcpy(rows + kListRowSize * i, &reply[24 + kListRowSize * i], take);
  return k;
}

// `rows` must have room for `wanted` rows, since they are cleared in full before the copy. More
// than 0xffff does not fit the request's 16-bit field.
int CountedList(std::uint8_t code, Link& link, std::uint32_t wanted, dsc_row_list* out) {
  if (!out || !out->rows || wanted > 0xffff) return kTransportFailed;
  Bytes request = Request(code, 22, link);
  // Big-endian here, while the reply's count is little-endian.
  PutBe16(&request[20], static_cast<std::uint16_t>(wanted));
  Bytes reply(code == 20 ? 4120 : 1048);
  int rc = Exchange(link, request, reply);
  if (rc != kTransportOk) return rc;
  if (reply.size() < 22) return kTransportBadLayout;
  std::memset(out->rows, 0, kListRowSize * wanted);
  // Code 20 leaves the last byte of each row out.
  out->count = static_cast<std::uint32_t>(TakeRows(reply, wanted, code == 20 ? 15 : 16, out->rows));
  return kTransportOk;
}

// Code 29: the code-20 rows page by page.
int PagedList(Link& link, std::uint32_t wanted, dsc_row_list* out) {
  if (!out || !out->rows || wanted > 0xffff) return kTransportFailed;
  std::memset(out->rows, 0, kListRowSize * wanted);
  // Set again only at the end: an error on a later page returns with a count of 0, though rows of
  // earlier pages are already in the buffer.
  out->count = 0;
  std::size_t taken = 0;
  std::uint16_t page = 0;
  Bytes reply;
  // With 0 wanted nothing is sent and the call succeeds.
  while (taken < wanted) {
    Bytes request = Request(29, 24, link);
    PutBe16(&request[20], static_cast<std::uint16_t>(wanted - taken));
    PutLe16(&request[22], page);
    // Exchange shrank the buffer to the last reply, so it is brought back to full size.
    reply.assign(4120, 0);
    int rc = Exchange(link, request, reply);
    if (rc != kTransportOk) return rc;
    if (reply.size() < 24) return kTransportBadLayout;
    const std::size_t k = TakeRows(reply, wanted - taken, 15, out->rows + kListRowSize * taken);
    taken += k;
    const std::uint16_t next = GetLe16(&reply[22]);
    // A page that brings nothing ends the read: a device that keeps naming
    // further pages without rows would otherwise be asked for ever.
    if (next == 0 || k == 0) break;
    // The next request asks for the page after the one named: 1 in the reply leads to page 2.
    page = static_cast<std::uint16_t>(next + 1);
  }
  out->count = static_cast<std::uint32_t>(taken);
  return kTransportOk;
}

// --- Command 81: the accessible-IP rows, the enable and extended bytes. ---
int AccessList(Link& link, const dsc_access_read* in, std::uint8_t* rows) {
  if (!in || !in->row || !in->enable || !in->extended || !rows) return kTransportFailed;
  Bytes request = Request(81, 21, link);
  request[20] = static_cast<std::uint8_t>(*in->row);
  Bytes reply(216);
  int rc = Exchange(link, request, reply);
  if (rc != kTransportOk) return rc;
  if (reply.size() < 24) return kTransportBadLayout;
  // Row 0 asks for the list and takes the count from the reply; another value asks for that one
  // row.
  const std::size_t wanted = *in->row == 0 ? std::min<std::size_t>(reply[21], kMaxPortRecords) : 1;
  const std::size_t whole = (reply.size() - 24) / kAccessRowSize;
  // A missing single row is an error, while a list with fewer rows than announced is cut to those
  // that arrived.
  if (wanted > whole && *in->row != 0) return kTransportBadLayout;
  *in->enable = reply[22];
  *in->extended = reply[23];
  const std::size_t n = std::min(wanted, whole);
  if (n) std::memcpy(rows, &reply[24], n * kAccessRowSize);
  return kTransportOk;
}

// --- Sub-coded reads (90, 91, 95) and keyed reads (92). ---

enum class Sub : std::uint8_t {
  kFields,    // the row's fields; a byte from argument A at 24 when `arg_byte`
  kSelect,    // 90/1: four selector bytes at 24; selected values packed
  kBlock,     // block read: start, type, count (90: 8-byte start; 91: 32-bit)
  kBlockLong, // 90/19: a 20-byte start
  kBlock91,
  kPairs,     // 90/18: up to 20 pairs of 6 bytes
  kEcho,      // 90/21: the value at 20 must be 21
  kRange,     // 95/2
};

// One sub-code: how long the request is, how large the reply buffer and where the data lies. Kinds
// made with S leave lengths at 0 where RunSub fixes them itself.
struct SubRow {
  std::uint16_t sub = 0;
  Sub kind = Sub::kFields;
  std::uint8_t request = 24;
  std::uint16_t capacity = 24;
  ReplyField field{};
  bool arg_byte = false;
  std::uint8_t item = 0;  // block reads
};

// Fixed field read: F(15, 24, 20, 4, 28, true) sends 28 bytes with the caller's byte at 24, and
// copies 4 bytes from offset 20 of a reply of up to 24.
constexpr SubRow F(std::uint16_t sub, std::uint16_t capacity, std::uint16_t at, std::uint16_t width,
                   std::uint8_t request = 24, bool arg_byte = false) {
  return {sub, Sub::kFields, request, capacity, {at, width, K::kBytes, 0, 0}, arg_byte, 0};
}
constexpr SubRow S(std::uint16_t sub, Sub kind, std::uint8_t item = 0, std::uint16_t capacity = 0) {
  return {sub, kind, 0, capacity, {}, false, item};
}

constexpr SubRow k90[] = {
    {1, Sub::kSelect, 28, 36, {}, false, 0},
    F(2, 24, 20, 4), F(3, 24, 20, 1), F(4, 24, 20, 1),
    S(5, Sub::kBlock, 12), S(6, Sub::kBlock, 4),
    F(7, 1036, 20, 1016), F(8, 24, 20, 4),
    F(9, 28, 20, 4),  // the firmware build date
    F(10, 24, 20, 2), F(11, 36, 20, 16), F(12, 24, 20, 4),
    F(13, 284, 20, 264, 28, true),
    S(14, Sub::kBlock, 2),
    F(15, 24, 20, 4, 28, true), F(16, 56, 24, 8, 25, true), F(17, 72, 24, 12, 25, true),
    S(18, Sub::kPairs, 0, 150), S(19, Sub::kBlockLong, 8),
    F(20, 22, 20, 2),
    {21, Sub::kEcho, 24, 32, {24, 8, K::kBytes, 0, 0}, false, 0},
};
static_assert(std::size(k90) == 21);

constexpr SubRow k91[] = {
    F(34, 24, 20, 4), F(35, 24, 20, 1), F(36, 24, 20, 1), F(44, 24, 20, 1),
    S(37, Sub::kBlock91, 8), S(38, Sub::kBlock91, 4),
    F(39, 24, 20, 1), F(40, 24, 20, 4),
    F(41, 28, 20, 4),  // the firmware build date
    S(43, Sub::kBlock91, 2), F(42, 24, 20, 4),
    S(45, Sub::kBlock91, 4), S(46, Sub::kBlock91, 4), F(47, 24, 20, 4), S(48, Sub::kBlock91, 4),
};
static_assert(std::size(k91) == 15);

constexpr SubRow k95[] = {F(1, 24, 20, 4), S(2, Sub::kRange, 12, 312)};

template <std::size_t N>
const SubRow* FindSub(const SubRow (&table)[N], std::uint32_t sub) {
  for (const auto& r : table) {
    if (r.sub == sub) return &r;
  }
  return nullptr;
}

// Records carry a pointer as a 64-bit integer; in a 32-bit process the upper half is dropped.
const void* Pointer(std::uint64_t value) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value)); }

// Block reads: n items of `item` bytes from 20.
int BlockRead(Link& link, const Bytes& request, std::size_t n, std::size_t item, void* out) {
  // Sized for exactly what was asked. Counts come from one byte and items have at most 12 bytes,
  // so at most 255 * 12 + 20 = 3080.
  Bytes reply(n * item + 20);
  int rc = Exchange(link, request, reply);
  if (rc != kTransportOk) return rc;
  if (reply.size() < 20 + n * item) return kTransportBadLayout;
  if (n) std::memcpy(out, &reply[20], n * item);
  return kTransportOk;
}

// `value` is used as an address; what it must point to depends on the row's kind, from a single
// byte to a struct of pointers, and kinds without an argument ignore it. `out` has to be large
// enough for what the row or the count yields; its size is not passed in.
int RunSub(std::uint8_t code, const SubRow& row, Link& link, std::uint64_t value, void* out) {
  if (!out) return kTransportFailed;
  const void* arg = Pointer(value);
  auto header = [&](std::size_t length) {
    Bytes r = Request(code, length, link);
    PutLe32(&r[20], row.sub);
    return r;
  };
  switch (row.kind) {
    case Sub::kFields:
    case Sub::kEcho: {
      if (row.arg_byte && !arg) return kTransportFailed;
      Bytes request = header(row.request);
      if (row.arg_byte) request[24] = *static_cast<const std::uint8_t*>(arg);
      Bytes reply(row.capacity);
      int rc = Exchange(link, request, reply);
      if (rc != kTransportOk) return rc;
      if (row.kind == Sub::kEcho && (reply.size() < 24 || GetLe32(&reply[20]) != 21)) return kTransportRefused;
      // Tests what the field needs, not the full capacity: sub-code 16 passes with 32 of 56 bytes.
      if (reply.size() < std::size_t{row.field.at} + row.field.width) return kTransportBadLayout;
      std::memcpy(out, &reply[row.field.at], row.field.width);
      return kTransportOk;
    }
    case Sub::kSelect: {
      if (!arg) return kTransportFailed;
      const auto* select = static_cast<const std::uint8_t*>(arg);
      Bytes request = header(28);
      std::memcpy(&request[24], select, 4);
      Bytes reply(36);
      int rc = Exchange(link, request, reply);
      if (rc != kTransportOk) return rc;
      if (reply.size() < 36) return kTransportBadLayout;
      auto* slots = static_cast<std::uint8_t*>(out);
      // Selected values close up: with selectors 1, 0, 1, 0 the reply's first and third values go
      // to slots 0 and 1, and the other slots are left alone.
      for (std::size_t k = 0, slot = 0; k < 4; ++k) {
        if (select[k]) std::memcpy(slots + 4 * slot++, &reply[20 + 4 * k], 4);
      }
      return kTransportOk;
    }
    case Sub::kBlock:
    case Sub::kBlockLong: {
      const auto* in = static_cast<const dsc_block90*>(arg);
      if (!in || !in->start || !in->type || !in->count) return kTransportFailed;
      const bool wide = row.kind == Sub::kBlockLong;
      const std::size_t start = wide ? 20 : 8;
      Bytes request = header(wide ? 48 : 36);
      std::memcpy(&request[24], in->start, start);
      // Type and count follow the start: bytes 32 and 33 after an 8-byte start, 44 and 45 after a
      // 20-byte one.
      request[24 + start] = *in->type;
      request[25 + start] = *in->count;
      return BlockRead(link, request, *in->count, row.item, out);
    }
    case Sub::kBlock91: {
      const auto* in = static_cast<const dsc_block91*>(arg);
      if (!in || !in->start || !in->type || !in->count) return kTransportFailed;
      Bytes request = header(32);
      PutLe32(&request[24], *in->start);
      request[28] = *in->type;
      request[29] = *in->count;
      return BlockRead(link, request, *in->count, row.item, out);
    }
    case Sub::kPairs: {
      Bytes reply(row.capacity);
      int rc = Exchange(link, header(24), reply);
      if (rc != kTransportOk) return rc;
      if (reply.size() < 22) return kTransportBadLayout;
      const std::size_t n = GetLe16(&reply[20]);
      // Reported as success with `out` unchanged.
      if (n > 20) return kTransportOk;  // more than it may name: nothing taken
      if (reply.size() < 22 + 6 * n) return kTransportBadLayout;
      if (n) std::memcpy(out, &reply[22], 6 * n);
      return kTransportOk;
    }
    case Sub::kRange: {
      const auto* in = static_cast<const dsc_range95*>(arg);
      if (!in || !in->total || !in->start || !in->count) return kTransportFailed;
      // One reply holds 24 items; more would be read past it.
      const std::size_t n = *in->count;
      // Refused before anything is sent. 24 items end at 24 + 12 * 24 = 312, the whole buffer.
      if (n > kRange95Max) return kTransportFailed;
      Bytes request = header(28);
      PutLe16(&request[24], *in->start);
      PutLe16(&request[26], *in->count);
      Bytes reply(row.capacity);
      int rc = Exchange(link, request, reply);
      if (rc != kTransportOk) return rc;
      if (reply.size() < 24 + 12 * n) return kTransportBadLayout;
      *in->total = GetLe32(&reply[20]);
      if (n) std::memcpy(out, &reply[24], 12 * n);
      return kTransportOk;
    }
  }
  return kTransportFailed;
}

int SubCoded(std::uint8_t code, Link& link, const dsc_udp_args& args) {
  const auto* record = static_cast<const dsc_sub_record*>(args.input);
  if (!record) return kTransportFailed;
  // Copied so that the caller's record may lie at an unaligned address.
  dsc_sub_record r;
  std::memcpy(&r, record, sizeof r);
  const SubRow* row = code == 90 ? FindSub(k90, r.sub) : code == 91 ? FindSub(k91, r.sub) : FindSub(k95, r.sub);
  if (!row) return kTransportFailed;
  return RunSub(code, *row, link, r.value, args.output);
}

// Command 92 keys: request 28 (30 with key 33's byte, 32 with key 48's
// index); `tested`: a reply whose length field is 28 or less has no data.
struct KeyRow {
  std::uint16_t key;
  std::uint8_t request;
  std::uint16_t capacity;
  std::uint16_t at;
  std::uint16_t width;
  bool tested;
};
// Each capacity equals offset plus width, so only a reply that fills the buffer passes the size
// check in Keyed.
constexpr KeyRow k92[] = {
    {1, 28, 36, 20, 16, false},       {16, 28, 14396, 20, 14376, true}, {32, 28, 8861, 20, 8841, true},
    {33, 30, 276, 20, 256, true},     {48, 32, 93, 28, 65, false},
};

int Keyed(Link& link, const dsc_udp_args& args) {
  const auto* key = static_cast<const dsc_key_record*>(args.input);
  if (!key) return kTransportFailed;
  dsc_key_record k;
  std::memcpy(&k, key, sizeof k);
  const KeyRow* row = nullptr;
  for (const auto& r : k92) {
    if (r.key == k.key) row = &r;
  }
  if (!row) return kTransportFailed;
  if (!args.output) return kTransportFailed;
  auto* out = static_cast<std::uint8_t*>(args.output);
  Bytes request = Request(92, row->request, link);
  request[20] = 1;
  PutLe16(&request[24], k.klass);
  PutLe16(&request[26], k.key);
  if (row->key == 33) request[28] = k.extra;
  // For key 48 the output buffer is also an input: its first byte is the index, read before the
  // reply overwrites it.
  if (row->key == 48) request[28] = out[0];
  Bytes reply(row->capacity);
  int rc = Exchange(link, request, reply);
  if (rc != kTransportOk) return rc;
  if (row->tested && (reply.size() < 4 || GetBe16(&reply[2]) <= 28)) return kTransportBadLayout;
  if (reply.size() < std::size_t{row->at} + row->width) return kTransportBadLayout;
  std::memcpy(out, &reply[row->at], row->width);
  return kTransportOk;
}

}  // namespace

namespace {

// For an unknown code the result is success with `handled` false, so callers must test `handled`
// before they use the result.
int RunSpecial(std::uint16_t code, Link& link, const dsc_udp_args& args, bool* handled) {
  *handled = true;
  switch (code) {
    case 1:
      return Identify(link, static_cast<dsc_device*>(args.output));
    case 3:
      return SecurityInfo(link, static_cast<dsc_security_info*>(args.output));
    case 20:
    case 38:
      return CountedList(static_cast<std::uint8_t>(code), link, args.first, static_cast<dsc_row_list*>(args.output));
    case 29:
      return PagedList(link, args.first, static_cast<dsc_row_list*>(args.output));
    case 81:
      return AccessList(link, static_cast<const dsc_access_read*>(args.input), static_cast<std::uint8_t*>(args.output));
    case 90:
    case 91:
    case 95:
      return SubCoded(static_cast<std::uint8_t>(code), link, args);
    case 92:
      return Keyed(link, args);
    default:
      *handled = false;
      return kTransportOk;
  }
}

}  // namespace

int dsc_DispatchUdpSpecial(std::uint16_t code, const dsc_device& device, const dsc_udp_args& args,
                           dsc_timing& timing, bool* handled) {
  Link link{device, timing};
  return RunSpecial(code, link, args, handled);
}

// The default device and timing only feed the request, which is built and not sent. The same reply
// answers every request, so for code 29 a page that names a further one is read again until
// `wanted` rows are filled. An unhandled code fails.
int DecodeUdpSpecial(std::uint16_t code, std::span<const std::uint8_t> reply, const dsc_udp_args& args) {
  const dsc_device device;
  dsc_timing timing;
  Link link{device, timing, true, reply};
  bool handled = false;
  int rc = RunSpecial(code, link, args, &handled);
  return handled ? rc : kTransportFailed;
}

int dsc_DispatchUdp(std::uint16_t code, const dsc_device& device, const dsc_udp_args& args, dsc_timing& timing) {
  bool handled = false;
  int rc = dsc_DispatchUdpSpecial(code, device, args, timing, &handled);
  if (handled) return rc;
  // Code 122 reads go through dsc_ReadFamily; its row here is the serial number.
  const UdpRow* row = FindUdpRow(code, code == 122 ? 1 : 0);
  // A code with no row is no error; the outputs stay as they were.
  if (!row) return kTransportOk;
  return dsc_ReadRow(*row, device, args.first, args.second, args.output, args.output2, timing);
}

}  // namespace plugins::gateway
