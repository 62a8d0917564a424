/*
 * Reads gateway data whose replies have a fixed layout, driven by a constant table instead of one
 * function per command. A row states the request length, what follows the header, the reply room
 * and where each field goes; FindUdpRow picks it and dsc_ReadRow builds the request, exchanges it
 * and decodes the answer. Decoding uses the received length, not the buffer size, and splits into
 * single fields and repeated per-port records. dsc_ReadFamily sends the keyed reads of code 122
 * that have a variable request and leaves decoding to legacy::DecodeFamily.
 */
#include "plugins/gateway-protocol/udp_table.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/tcp.hpp"
#include "plugins/gateway-protocol/transport.hpp"

namespace plugins::gateway {
namespace {

using K = FieldKind;
using legacy::PutLe32;

// Low byte first, whatever the host's order: 0x1234 becomes 34 12. Bits above the low 16 are
// dropped.
void PutLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Evaluated at compile time for kRows, so a row with more fields than UdpRow can hold does not
// compile. `record` keeps its default here, and a row without a record size is decoded as single
// fields.
constexpr UdpRow Row(std::uint16_t code, std::uint8_t length, std::uint16_t capacity,
                     std::initializer_list<ReplyField> fields, std::uint16_t key = 0, Tail tail = Tail::kArg16) {
  UdpRow row{code, key, length, capacity, 0, {}, tail};
  for (const auto& f : fields) row.fields[row.field_count++] = f;
  return row;
}

// A fixed block of one port: the port byte at 20.
constexpr UdpRow PortBlock(std::uint16_t code, std::uint16_t capacity, std::uint16_t at, std::uint16_t width) {
  // The 21 request bytes are the header and the port. The capacity is the end of the block, as in
  // 24 + 172 = 196 for code 72.
  return Row(code, 21, capacity, {{at, width, K::kBytes, 0, 0}}, 0, Tail::kPortByte);
}

// Per-port records; the fields count from the record's start.
constexpr UdpRow Ports(std::uint16_t code, std::uint8_t length, std::uint16_t capacity, std::uint8_t record,
                       std::uint8_t out_record, bool zeroed, std::initializer_list<ReplyField> fields,
                       Tail tail = Tail::kPortByte) {
  // A nonzero `record` is what sends a row to DecodeRecords. `record` is the step through the
  // reply and `out_record` the step through the caller's array; code 65 turns 1-byte records into
  // 4-byte values. Each field must end within `record`, since the decoder checks only that whole
  // records arrived.
  UdpRow row = Row(code, length, capacity, fields, 0, tail);
  row.record = record;
  row.out_record = out_record;
  row.zeroed = zeroed;
  return row;
}
constexpr UdpRow PlainPorts(std::uint16_t code, std::uint8_t length, std::uint16_t capacity, std::uint8_t record) {
  return Ports(code, length, capacity, record, record, false, {{0, record, K::kBytes, 0, 0}});
}

// Plain reads (request: the header), reads of one port (the port at 20) and
// per-port records.
constexpr UdpRow kRows[] = {
    Row(2, 22, 20, {}),
    Row(16, 20, 60, {{20, 40, K::kText, 0, 0}}),
    Row(17, 20, 68, {{20, 48, K::kBytes, 0, 0}}),
    Row(18, 20, 22, {{20, 2, K::kNonZero16, 0, 0}}),
    Row(19, 20, 22, {{20, 2, K::kU16To32, 0, 0}}),
    // A named record (dsc_named_record).
    Row(21, 20, 76,
        {{20, 40, K::kText, 0, 0},
         {60, 4, K::kBytes, 0, 40},
         {64, 2, K::kBytes, 0, 44},
         {66, 4, K::kBytes, 0, 46},
         {72, 4, K::kBytes, 0, 52}}),
    Row(22, 20, 36, {{20, 16, K::kBytes, 0, 0}}),
    Row(23, 20, 22, {{20, 2, K::kU16To32, 0, 0}}),
    Row(24, 20, 22, {{20, 2, K::kU16To32, 0, 0}}),
    Row(25, 20, 22, {{20, 2, K::kU16To32, 0, 0}}),
    Row(26, 20, 36, {{20, 16, K::kBytes, 0, 0}}),
    Row(27, 20, 60, {{20, 39, K::kText, 0, 0}}),
    Row(28, 20, 28, {{20, 4, K::kBytes, 0, 0}, {24, 4, K::kBytes, 1, 0}}),
    Row(33, 22, 24, {{20, 4, K::kBytes, 0, 0}}),
    Row(34, 22, 24, {{20, 4, K::kBytes, 0, 0}}),
    Row(35, 22, 24, {{20, 4, K::kBytes, 0, 0}}),
    Row(36, 22, 21, {{20, 1, K::kByteTo32, 0, 0}}),
    // An IP-address report (dsc_address_report).
    Row(37, 22, 64, {{20, 40, K::kText, 0, 0}, {60, 2, K::kBytes, 0, 40}, {62, 2, K::kBytes, 0, 42}}),
    Row(39, 22, 28, {{20, 4, K::kBytes, 0, 0}, {24, 4, K::kBytes, 1, 0}}),
    // Mail-server settings: 364 bytes.
    Row(41, 20, 384, {{20, 40, K::kBytes, 0, 0}, {60, 4, K::kBytes, 0, 40}, {64, 320, K::kBytes, 0, 44}}),
    Row(43, 22, 28, {{20, 6, K::kBytes, 0, 0}}),
    // Serial line settings: of each 8-byte record the 32-bit value and the
    // bytes at 4 and 5.
    Ports(49, 22, 152, 8, 8, true, {{0, 4, K::kBytes, 0, 0}, {4, 2, K::kBytes, 0, 4}}, Tail::kPortPair),
    Ports(50, 22, 40, 1, 1, true, {{0, 1, K::kBytes, 0, 0}}, Tail::kPortPair),
    Ports(52, 22, 40, 1, 1, true, {{0, 1, K::kBytes, 0, 0}}, Tail::kPortPair),
    Ports(53, 21, 40, 1, 1, true, {{0, 1, K::kBytes, 0, 0}}),
    Ports(54, 21, 280, 16, 16, true, {{0, 16, K::kBytes, 0, 0}}),
    Ports(55, 21, 280, 16, 16, false, {{0, 16, K::kText, 0, 0}}),
    // The operating mode of each port.
    Ports(65, 21, 40, 1, 4, false, {{0, 1, K::kSignedByteTo32, 0, 0}}),
    PlainPorts(66, 22, 56, 8),
    Ports(68, 21, 40, 4, 2, false, {{0, 2, K::kBytes, 0, 0}}),
    Ports(69, 21, 40, 4, 2, false, {{0, 2, K::kBytes, 0, 0}}),
    PlainPorts(70, 21, 28, 1),
    PlainPorts(71, 21, 56, 8),
    // The 16-bit value at 10 of each record is not handed out.
    Ports(73, 21, 234, 52, 52, false, {{0, 52, K::kBytes, 0, 0}, {0, 2, K::kClear, 0, 10}}),
    PlainPorts(74, 24, 200, 44),
    PlainPorts(75, 24, 184, 40),
    PlainPorts(76, 24, 56, 8),
    PlainPorts(77, 22, 72, 12),
    PlainPorts(78, 21, 56, 8),
    PlainPorts(79, 21, 72, 12),
    PlainPorts(113, 24, 72, 12),
    PlainPorts(114, 24, 88, 16),
    // Per-port automatic-warning flags; the port is a 32-bit value.
    Ports(83, 24, 40, 4, 4, false, {{0, 4, K::kBytes, 0, 0}}, Tail::kArg32),
    PortBlock(72, 196, 24, 172),
    PortBlock(64, 208, 24, 184),
    Row(82, 20, 28, {{20, 8, K::kBytes, 0, 0}}),
    Row(84, 20, 24, {{20, 1, K::kBytes, 0, 0}}),
    Row(85, 20, 24, {{20, 1, K::kBytes, 0, 0}}),
    Row(86, 20, 28, {{20, 4, K::kBytes, 0, 0}}),
    // SNMP settings: the reply has the location before the contact, the
    // record the contact first.
    Row(40, 20, 184,
        {{20, 1, K::kBytes, 0, 0},
         {24, 40, K::kBytes, 0, 4},
         {104, 40, K::kBytes, 0, 44},
         {64, 40, K::kBytes, 0, 84},
         {144, 40, K::kBytes, 0, 124}}),
    // The serial number: the echoed key header, then the 12-character text.
    Row(122, 28, 40, {{20, 20, K::kBytes, 0, 0}}, 1),
};

// The bytes a field takes up in the output, which can differ from its width in the reply: the
// converting kinds write a 32-bit value from one or two bytes.
std::size_t OutputWidth(const ReplyField& f) {
  switch (f.kind) {
    case K::kU16To32: case K::kByteTo32: case K::kSignedByteTo32: case K::kNonZero16:
      return 4;
    default:
      return f.width;
  }
}

// A clear takes nothing from the reply, so it must not make a reply count as too short.
std::size_t ReadWidth(const ReplyField& f) { return f.kind == K::kClear ? 0 : f.width; }

// Copies one field from `in` (at least its width received, or a text whose
// end arrived within `avail`) to `out`.
void CopyField(const ReplyField& f, const std::uint8_t* in, std::size_t avail, std::uint8_t* out) {
  switch (f.kind) {
    case K::kBytes:
      std::memcpy(out, in, f.width);
      break;
    case K::kText: {
      // Stops at the first zero, the field's width or the end of the data, and tests the limits
      // before reading. The rest is zeroed: "abc" in a 40-byte field gives 3 characters and 37
      // zeros. A text that fills the whole width gets no terminator.
      std::size_t n = 0;
      while (n < f.width && n < avail && in[n]) ++n;
      std::memcpy(out, in, n);
      std::memset(out + n, 0, f.width - n);
      break;
    }
    case K::kU16To32: {
      // The reply is little-endian: the bytes 34 12 give 0x1234. The result goes out by memcpy
      // because the caller's pointer need not be aligned.
      std::uint32_t v = static_cast<std::uint32_t>(in[0] | in[1] << 8);
      std::memcpy(out, &v, 4);
      break;
    }
    case K::kByteTo32: {
      std::uint32_t v = in[0];
      std::memcpy(out, &v, 4);
      break;
    }
    case K::kSignedByteTo32: {
      // The cast to a signed byte extends the sign, so 0xff becomes -1 and not 255.
      std::int32_t v = static_cast<std::int8_t>(in[0]);
      std::memcpy(out, &v, 4);
      break;
    }
    case K::kNonZero16: {
      // Either byte being set counts, so 00 01 gives 1 as well.
      std::uint32_t v = (in[0] | in[1]) != 0 ? 1 : 0;
      std::memcpy(out, &v, 4);
      break;
    }
    case K::kClear:
      // Fields are applied in table order, so a clear has to follow the copy it blanks. In code 73
      // the 52-byte copy comes first; the other way round would bring the two bytes back.
      std::memset(out, 0, f.width);
      break;
  }
}

// Whether a field lies in the received bytes (a text: or its end does).
bool Received(const ReplyField& f, std::span<const std::uint8_t> reply, std::size_t base) {
  const std::size_t at = base + f.at;
  if (at + ReadWidth(f) <= reply.size()) return true;
  // A text may be cut off after its terminator. Code 16 expects 40 bytes at 20, yet a 25-byte
  // reply with four characters and a zero is accepted, while 25 bytes without a zero are not. The
  // search cannot run past the field, because the reply ends before the field does.
  return f.kind == K::kText && at < reply.size() && std::find(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                                              reply.end(), 0) != reply.end();
}

// Decodes the records from offset 24 on. The caller is not told how many were written, and records
// beyond that number are left as they were in `out`.
int DecodeRecords(const UdpRow& row, std::span<const std::uint8_t> reply, std::uint8_t* out, std::uint32_t port) {
  constexpr std::size_t kFirst = 24;
  if (reply.size() < 22) return kTransportBadLayout;
  // Port 0 means all ports, and the byte at 21 says how many records follow, capped at what the
  // output holds. For a single port that byte is ignored and one record is expected.
  const std::size_t wanted = port == 0 ? std::min<std::size_t>(reply[21], kMaxPortRecords) : 1;
  // Only records received whole are taken.
  const std::size_t whole = reply.size() > kFirst ? (reply.size() - kFirst) / row.record : 0;
  // A count of zero is a valid answer and writes nothing; a promised record that did not arrive is
  // an error.
  if (wanted > 0 && whole == 0) return kTransportBadLayout;
  if (!out) return kTransportFailed;
  const std::size_t n = std::min(wanted, whole);
  // Needed where the fields do not cover the record: code 49 copies 6 of 8 bytes, and the last two
  // would otherwise keep the caller's old contents.
  if (row.zeroed) std::memset(out, 0, n * row.out_record);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t base = kFirst + r * row.record;
    for (std::size_t i = 0; i < row.field_count; ++i) {
      const auto& f = row.fields[i];
      // The limit ends at the record, so an unterminated text cannot run into the next one. For
      // code 68 the fourth record is read at 24 + 3 * 4 = 36 and written at 3 * 2 = 6.
      CopyField(f, reply.data() + base + f.at, row.record - f.at, out + r * row.out_record + f.out_at);
    }
  }
  return kTransportOk;
}

// Puts the arguments behind the header. Bytes it does not set stay zero, as the three after the
// port in the 24-byte requests of codes 74 to 76. A port pair needs a request of at least 22 bytes
// and a 32-bit argument 24, which the table rows provide.
void FillTail(const UdpRow& row, std::span<std::uint8_t> request, std::uint32_t first, std::uint32_t second) {
  // A request of just the header has no arguments, so the caller's values are ignored.
  if (request.size() <= kUdpHeaderSize) return;
  switch (row.tail) {
    case Tail::kArg16:
      if (request.size() >= 22) PutLe16(&request[20], first);
      break;
    case Tail::kPortByte:
      request[20] = static_cast<std::uint8_t>(first);
      break;
    case Tail::kPortPair:
      request[20] = static_cast<std::uint8_t>(first);
      request[21] = static_cast<std::uint8_t>(second);
      break;
    case Tail::kArg32:
      PutLe32(&request[20], first);
      break;
  }
}

}  // namespace

// Both numbers must match: code 122 is found only with key 1, and the other codes only with key 0.
// The pointer refers to the constant table and stays valid.
const UdpRow* FindUdpRow(std::uint16_t code, std::uint16_t key) {
  for (const auto& row : kRows) {
    if (row.code == code && row.key == key) return &row;
  }
  return nullptr;
}

std::size_t OutputSize(const UdpRow& row, int output) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const auto& f = row.fields[i];
    // The size is the furthest end, not the sum, so gaps count: in code 21 the last field ends at
    // 52 + 4 = 56. An output that no field uses gives 0.
    if (f.output == output) size = std::max(size, f.out_at + OutputWidth(f));
  }
  // A read of port 0 can fill every record, so the size is for the maximum whichever port is asked
  // for.
  if (row.record && output == 0) return kMaxPortRecords * row.out_record;
  return size;
}

int DecodeUdpReply(const UdpRow& row, std::span<const std::uint8_t> reply, void* output0, void* output1,
                   std::uint32_t port) {
  if (row.record) return DecodeRecords(row, reply, static_cast<std::uint8_t*>(output0), port);
  // All fields are checked before the first is copied, so a reply that is too short leaves both
  // outputs untouched. An output may be null when no field uses it, and a row without fields
  // succeeds with any reply.
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const auto& f = row.fields[i];
    if (!Received(f, reply, 0)) return kTransportBadLayout;
    if ((f.output == 0 ? output0 : output1) == nullptr) return kTransportFailed;
  }
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const auto& f = row.fields[i];
    auto* out = static_cast<std::uint8_t*>(f.output == 0 ? output0 : output1) + f.out_at;
    CopyField(f, reply.data() + f.at, reply.size() - f.at, out);
  }
  return kTransportOk;
}

// Uses a socket set of its own for each call. When it cannot be opened, `length` is not written,
// so callers set it to 0 beforehand.
int dsc_UdpExchange(const dsc_device& device, std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                    dsc_timing& timing, std::size_t* length) {
  dsc_socket_set set;
  if (set.Open({}) != kTransportOk) return kTransportSocket;
  dsc_reply info;
  int rc;
  {
    // Held for the request only; the inner scope ends it before the result is evaluated.
    DevicePath path(device);
    rc = dsc_UdpRequest(set, device.address, request, reply, timing, &info);
  }
  // The reported length is cut to the buffer, so callers can use it as a span size. After a failed
  // request it is 0.
  if (length) *length = rc == kTransportOk ? std::min(info.length, reply.size()) : 0;
  return rc;
}

int dsc_DispatchUdp(std::uint16_t code, const dsc_device& device, std::uint32_t argument, void* output0,
                    void* output1, dsc_timing& timing, std::uint16_t key) {
  const UdpRow* row = FindUdpRow(code, key);
  // An unknown code or key sends nothing and leaves the outputs alone, yet gives kTransportOk;
  // success alone does not show that a read took place.
  if (!row) return kTransportOk;
  return dsc_ReadRow(*row, device, argument, 0, output0, output1, timing);
}

int dsc_ReadRow(const UdpRow& row, const dsc_device& device, std::uint32_t first, std::uint32_t second,
                void* output0, void* output1, dsc_timing& timing) {
  std::vector<std::uint8_t> request(row.request_length, 0);
  dsc_FillRequestHeader(request.data(), static_cast<std::uint8_t>(row.code), request.size(), device, timing);
  // A keyed read sends this 8-byte header in place of arguments, so `first` is not transmitted.
  // Key 1 gives 01 00 00 00 02 00 01 00, which fills the 28-byte request exactly.
  if (row.key != 0) {
    const std::uint8_t header[8] = {1, 0, 0, 0, 2, 0, static_cast<std::uint8_t>(row.key),
                                    static_cast<std::uint8_t>(row.key >> 8)};
    std::memcpy(&request[20], header, sizeof header);
  } else {
    FillTail(row, request, first, second);
  }
  std::vector<std::uint8_t> reply(row.capacity, 0);
  std::size_t length = 0;
  int rc = dsc_UdpExchange(device, request, reply, timing, &length);
  if (rc != kTransportOk) return rc;
  // Only the received part is passed on, so the zeros behind it are not taken for data. `first`
  // goes along as the port because the decoder must know whether one port or all were requested.
  return DecodeUdpReply(row, std::span(reply.data(), length), output0, output1, first);
}

int dsc_ReadFamily(const dsc_device& device, dsc_timing& timing, const legacy::dsc_family_request& in,
                   const legacy::dsc_family_outputs& outputs) {
  // The header and the 8-byte key record make 28 bytes; each size the sub-code sends adds two.
  // Sub-code 1 is not accepted here, since the table serves it as code 122 with key 1.
  std::size_t size = 28;
  switch (in.sub) {
    case 4:
      size = 32;
      break;
    case 5: case 7: case 8: case 10: case 13:
      size = 30;
      break;
    case 3: case 6: case 11:
      break;
    default:
      return kTransportFailed;
  }
  // The class is fixed at 2 in the request below, so another class is turned down before a socket
  // is opened.
  if (in.klass != 2) return kTransportFailed;
  dsc_socket_set set;
  if (set.Open({}) != kTransportOk) return kTransportSocket;
  std::vector<std::uint8_t> request(size, 0);
  dsc_FillRequestHeader(request.data(), 122, request.size(), device, timing);
  const std::uint8_t header[8] = {1, 0, 0, 0, 2, 0, static_cast<std::uint8_t>(in.sub), static_cast<std::uint8_t>(in.sub >> 8)};
  std::memcpy(&request[20], header, sizeof header);
  // The sizes go out as 16-bit little-endian values: 300 becomes 44 and 1. Only sub-code 4 has
  // room for the second.
  if (size >= 30) {
    request[28] = static_cast<std::uint8_t>(in.first_size);
    request[29] = static_cast<std::uint8_t>(in.first_size >> 8);
  }
  if (size >= 32) {
    request[30] = static_cast<std::uint8_t>(in.second_size);
    request[31] = static_cast<std::uint8_t>(in.second_size >> 8);
  }
  // Room for the caller's maxima; a longer list is refused by the decoder.
  std::vector<std::uint8_t> reply(legacy::FamilyReplyLimit(in), 0);
  dsc_reply info;
  int rc;
  {
    DevicePath path(device);
    rc = dsc_UdpRequest(set, device.address, request, reply, timing, &info);
  }
  if (rc != kTransportOk) return rc;
  // The length is limited to the buffer, so the decoder sees received bytes only.
  return legacy::DecodeFamily(in, std::span(reply.data(), std::min(info.length, reply.size())), outputs, true);
}

}  // namespace plugins::gateway
