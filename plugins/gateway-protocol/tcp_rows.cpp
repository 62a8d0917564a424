#include "plugins/gateway-protocol/tcp_rows.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/credentials.hpp"
#include "plugins/gateway-protocol/tcp.hpp"
#include "plugins/gateway-protocol/transfers.hpp"
#include "plugins/legacy-protocol/bytes.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;
using Bytes = std::vector<std::uint8_t>;
using legacy::GetBe16;
using legacy::GetLe32;
using legacy::PutBe16;
using legacy::PutLe32;

// How many characters of the password text make the mask, by command.
constexpr std::size_t kKeyLimit = 15;
constexpr std::size_t kKeyLimit114 = 16;
constexpr std::size_t kSecretAt = 24;  // in a 116-byte record
constexpr std::size_t kSecretSize = 20;
constexpr std::size_t kSecretText = 19;  // characters a written secret keeps
constexpr std::size_t kNeverSent = 62;   // two bytes of a 116-byte record
constexpr std::size_t kGsdPiece = 256;

Bytes Frame(std::uint8_t command, std::size_t size) {
  Bytes f(size, 0);
  f[0] = command;
  f[1] = 1;
  PutBe16(f.data() + 2, static_cast<std::uint16_t>(size - 4));
  return f;
}

// One exchange into a reply buffer of `capacity` bytes; `got` tells how
// many arrived (the exchange checked them against the length field).
int Exchange(pf::Socket socket, const Bytes& request, std::size_t capacity, const dsc_timing& timing,
             Bytes* reply, std::size_t* got) {
  reply->assign(capacity, 0);
  return dsc_TcpExchange(socket, request, *reply, timing, got);
}

void PutText(std::uint8_t* field, const void* text, std::size_t limit) {
  if (text) std::memcpy(field, text, strnlen(static_cast<const char*>(text), limit));
}

int Finish(Bytes& request, Bytes& reply, int rc) {
  pf::Wipe(request.data(), request.size());
  pf::Wipe(reply.data(), reply.size());
  return rc;
}

// Command 81: one accessible-IP row.
int AccessRow(pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing) {
  const auto* a = static_cast<const dsc_access_args*>(args.input);
  const auto* row = static_cast<const std::uint8_t*>(args.output);
  if (!a || !row) return kTransportFailed;
  Bytes request = Frame(kAccessCommand, 20);
  request[4] = static_cast<std::uint8_t>(a->value);
  request[5] = static_cast<std::uint8_t>(a->index);
  request[6] = a->mode == 0 ? 1 : a->mode == 1 ? 2 : 0;
  std::memcpy(request.data() + 8, row, kAccessRowSize);
  Bytes reply;
  std::size_t got = 0;
  return Exchange(socket, request, 4, timing, &reply, &got);
}

// Command 25: the management console flags. The device keeps them in 16
// bits (its read reports them so), and the flags from 0x100 up switch ping,
// the SNMP agent, LLDP and the SD card; a one-byte write would turn those
// off, so the low 16 bits go, in the byte order of the read.
int ConsoleFlags(pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing) {
  Bytes request = Frame(kConsoleCommand, 6);
  request[4] = static_cast<std::uint8_t>(args.first);
  request[5] = static_cast<std::uint8_t>(args.first >> 8);
  Bytes reply;
  std::size_t got = 0;
  return Exchange(socket, request, 4, timing, &reply, &got);
}

// Command 113: one 116-byte record with its secret masked.
int RecordWrite(pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing) {
  const auto* a = static_cast<const dsc_masked_arg*>(args.input);
  const auto* record = static_cast<const std::uint8_t*>(args.output);
  if (!a || !record) return kTransportFailed;
  const std::uint32_t t = pf::TickMs();
  Bytes request = Frame(113, 128);
  request[4] = static_cast<std::uint8_t>(a->number);
  PutLe32(request.data() + 8, t);
  std::uint8_t* r = request.data() + 12;
  std::memcpy(r, record, kRecord113Size);
  std::memset(r + kSecretAt, 0, kSecretSize);
  PutText(r + kSecretAt, record + kSecretAt, kSecretText);
  dsc_MaskSecret(r + kSecretAt, kSecretSize, a->key, kKeyLimit, t);
  r[kNeverSent] = r[kNeverSent + 1] = 0;
  Bytes reply;
  std::size_t got = 0;
  int rc = Exchange(socket, request, 4, timing, &reply, &got);
  return Finish(request, reply, rc);
}

// Reads of one record by index, shared by 114 and 118: `decode` takes the
// complete reply and fills one output slot.
struct RecordRead {
  std::uint8_t command;
  std::size_t request_size;
  std::size_t reply_size;   // every reply must be complete
  std::size_t record_size;  // of an output slot
  void (*decode)(const Bytes& reply, std::uint8_t* slot, const char* key);
};

int ReadOne(pf::Socket socket, const RecordRead& row, std::uint32_t index, const dsc_timing& timing,
            Bytes* reply) {
  Bytes request = Frame(row.command, row.request_size);
  request[4] = static_cast<std::uint8_t>(index);
  std::size_t got = 0;
  int rc = Exchange(socket, request, row.reply_size, timing, reply, &got);
  if (rc != kTransportOk) return rc;
  return got == row.reply_size ? kTransportOk : kTransportBadLayout;
}

// Index not 0: that record into slot 0. Index 0: records 1 to the count of
// the first reply into slots 0 to count - 1; a count beyond the caller's
// room is refused before anything is written.
int ReadRecords(pf::Socket socket, const RecordRead& row, std::uint32_t index, std::uint8_t* out,
                std::uint32_t room, const char* key, const dsc_timing& timing) {
  Bytes reply;
  int rc = ReadOne(socket, row, index == 0 ? 1 : index, timing, &reply);
  if (rc != kTransportOk) return Finish(reply, reply, rc);
  if (index != 0) {
    row.decode(reply, out, key);
    return Finish(reply, reply, kTransportOk);
  }
  const std::size_t count = reply[6];
  if (count > room) return Finish(reply, reply, kTransportBadLayout);
  std::memset(out, 0, count * row.record_size);
  for (std::size_t k = 1; k <= count; ++k) {
    if (k > 1) {
      rc = ReadOne(socket, row, static_cast<std::uint32_t>(k), timing, &reply);
      if (rc != kTransportOk) return Finish(reply, reply, rc);
    }
    row.decode(reply, out + (k - 1) * row.record_size, key);
  }
  return Finish(reply, reply, kTransportOk);
}

void Decode114(const Bytes& reply, std::uint8_t* slot, const char* key) {
  std::memcpy(slot, reply.data() + 12, kRecord113Size);
  dsc_MaskSecret(slot + kSecretAt, kSecretSize, key, kKeyLimit114, GetLe32(reply.data() + 8));
  slot[kNeverSent] = slot[kNeverSent + 1] = 0;
}

void Decode118(const Bytes& reply, std::uint8_t* slot, const char*) {
  std::memset(slot, 0, kRecord118Size);
  slot[0] = reply[8];
  slot[1] = reply[9];
  std::memcpy(slot + 4, reply.data() + 12, 12);
  std::memcpy(slot + 16, reply.data() + 24, 24);
}

constexpr RecordRead kRead114{114, 8, 128, kRecord113Size, Decode114};
constexpr RecordRead kRead118{118, 8, 48, kRecord118Size, Decode118};

// Command 115: the 16 names and secrets of which the first n are sent.
int TableWrite(pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing) {
  const auto* a = static_cast<const dsc_masked_arg*>(args.input);
  const auto* fields = static_cast<const std::uint8_t*>(args.output);
  if (!a || !fields || a->number > kTableRows) return kTransportFailed;
  const std::uint32_t t = pf::TickMs();
  Bytes request = Frame(115, 652);
  request[4] = static_cast<std::uint8_t>(a->number);
  PutLe32(request.data() + 8, t);
  for (std::size_t i = 0; i < a->number; ++i) {
    std::memcpy(request.data() + 12 + kTableFieldSize * i, fields + kTableFieldSize * i, kTableFieldSize);
    std::uint8_t* secret = request.data() + 332 + kTableFieldSize * i;
    PutText(secret, fields + kTableFieldSize * (kTableRows + i), kSecretText);
    dsc_MaskSecret(secret, kTableFieldSize, a->key, kKeyLimit, t);
  }
  Bytes reply;
  std::size_t got = 0;
  int rc = Exchange(socket, request, 4, timing, &reply, &got);
  return Finish(request, reply, rc);
}

// Command 116: the table back; the count goes to argument A.
int TableRead(pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing) {
  auto* a = const_cast<dsc_masked_arg*>(static_cast<const dsc_masked_arg*>(args.input));
  auto* fields = static_cast<std::uint8_t*>(args.output);
  if (!a || !fields) return kTransportFailed;
  Bytes request = Frame(116, 4), reply;
  std::size_t got = 0;
  int rc = Exchange(socket, request, 652, timing, &reply, &got);
  if (rc != kTransportOk) return Finish(request, reply, rc);
  const std::size_t n = got >= 5 ? reply[4] : 0;
  // Only rows that arrived whole, and never more than the 16 the caller has.
  if (got < 12 || n > kTableRows || (n > 0 && got < 332 + kTableFieldSize * n)) {
    return Finish(request, reply, kTransportBadLayout);
  }
  const std::uint32_t t = GetLe32(reply.data() + 8);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(fields + kTableFieldSize * i, reply.data() + 12 + kTableFieldSize * i, kTableFieldSize);
    std::uint8_t* secret = fields + kTableFieldSize * (kTableRows + i);
    std::memcpy(secret, reply.data() + 332 + kTableFieldSize * i, kTableFieldSize);
    dsc_MaskSecret(secret, kTableFieldSize, a->key, kKeyLimit, t);
  }
  a->number = static_cast<std::uint32_t>(n);
  return Finish(request, reply, kTransportOk);
}

// Command 120: the PPP users back, name and secret per row.
int PppRead(pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing) {
  auto* a = const_cast<dsc_masked_arg*>(static_cast<const dsc_masked_arg*>(args.input));
  auto* rows = static_cast<std::uint8_t*>(args.output);
  if (!a || !rows) return kTransportFailed;
  Bytes request = Frame(120, 4), reply;
  std::size_t got = 0;
  int rc = Exchange(socket, request, 524, timing, &reply, &got);
  if (rc != kTransportOk) return Finish(request, reply, rc);
  const std::size_t n = got >= 5 ? reply[4] : 0;
  if (got < 12 || n > kTableRows || got < 12 + kPppRowSize * n)
    return Finish(request, reply, kTransportBadLayout);
  const std::uint32_t t = GetLe32(reply.data() + 8);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* row = rows + kPppRowSize * i;
    std::memcpy(row, reply.data() + 12 + kPppRowSize * i, kPppRowSize);
    dsc_MaskSecret(row + 16, 16, a->key, kKeyLimit, t);
  }
  a->number = static_cast<std::uint32_t>(n);
  return Finish(request, reply, kTransportOk);
}

Bytes KeyFrame(const dsc_key_record& key, std::size_t size) {
  Bytes request = Frame(92, size);
  request[4] = 1;
  request[8] = static_cast<std::uint8_t>(key.klass);
  request[9] = static_cast<std::uint8_t>(key.klass >> 8);
  request[10] = static_cast<std::uint8_t>(key.key);
  request[11] = static_cast<std::uint8_t>(key.key >> 8);
  return request;
}

// Command 92, key 4097: the GSD file. The first reply (exactly 16 bytes
// after the head, status 1) carries the device's status word and the size;
// the file follows on the stream in pieces.
int GsdRead(pf::Socket socket, const dsc_key_record& key, dsc_gsd_output* out, const dsc_timing& timing) {
  const auto* in = static_cast<const dsc_gsd_request*>(key.args);
  if (!in || !in->mode || !in->value || !out || (out->length > 0 && !out->buffer)) return kTransportFailed;
  Bytes request = KeyFrame(key, 88);
  PutLe32(request.data() + 12, *in->mode);
  PutLe32(request.data() + 16, *in->value);
  PutText(request.data() + 20, in->name, kGsdNameSize);
  Bytes reply;
  std::size_t got = 0;
  int rc = Exchange(socket, request, 20, timing, &reply, &got);
  if (rc != kTransportOk || got != 20 || reply[1] != 1 || GetBe16(reply.data() + 2) != 16) {
    return kTransportBadLayout;
  }
  const std::uint32_t status = GetLe32(reply.data() + 12);
  out->status = status;
  if (*in->mode == 1) return kTransportOk;
  const std::uint32_t size = static_cast<std::uint32_t>(reply[16]) << 24 |
                             static_cast<std::uint32_t>(reply[17]) << 16 |
                             static_cast<std::uint32_t>(reply[18]) << 8 | reply[19];
  if (status == 0xffffffffu || size == 0 || size > out->length) return kTransportFailed;
  std::uint32_t stalls = 0;
  rc = dsc_ReceiveInto(socket, out->buffer, size, kGsdPiece, timing, &stalls);
  if (rc != kTransportOk) return rc;
  out->length = size;
  return kTransportOk;
}

// Key 4096: the head, and after a good answer to it the data as it is.
int Upload(pf::Socket socket, const dsc_key_record& key, const std::uint8_t* data, const dsc_timing& timing) {
  const auto* in = static_cast<const dsc_upload_request*>(key.args);
  if (!in || !in->value || !in->length || (*in->length > 0 && !data)) return kTransportFailed;
  Bytes request = KeyFrame(key, 88);
  PutLe32(request.data() + 12, *in->value);
  PutLe32(request.data() + 16, *in->length);
  PutText(request.data() + 20, in->name, kGsdNameSize);
  Bytes reply;
  std::size_t got = 0;
  int rc = Exchange(socket, request, 12, timing, &reply, &got);
  if (rc != kTransportOk || got != 12 || reply[1] != 1 || GetBe16(reply.data() + 2) != 8) {
    return kTransportBadLayout;
  }
  if (*in->length == 0) return kTransportFailed;  // nothing to send as the second request
  reply.assign(12, 0);
  return dsc_TcpExchange(socket, {data, *in->length}, reply, timing);
}

// Keys 4112, 8224, 8225 and 8226: a short request and a reply whose bytes
// from 4 are the output (the reply buffer is zero-filled, as the devices'
// shorter answers leave it).
int KeyedRead(pf::Socket socket, const dsc_key_record& key, std::uint8_t* out, const dsc_timing& timing) {
  const auto* record = static_cast<const std::uint8_t*>(key.args);
  std::size_t sent = 0, output = 0;
  switch (key.key) {
    case 4112:
      sent = 1, output = kKey4112Output;
      break;
    case 8224:
      output = kKey8224Output;
      break;
    case 8225:
      sent = 4, output = kKey8225Output;
      break;
    default:
      if (record) sent = 4 + std::size_t{record[3]};
      output = kKey8226Output;
      break;
  }
  if ((sent > 0 && !record) || !out) return kTransportFailed;
  Bytes request = KeyFrame(key, 12 + sent);
  if (sent) std::memcpy(request.data() + 12, record, sent);
  Bytes reply;
  std::size_t got = 0;
  int rc = Exchange(socket, request, 4 + output, timing, &reply, &got);
  if (rc != kTransportOk || got < 4 || reply[1] != 1 || GetBe16(reply.data() + 2) < 9)
    return kTransportBadLayout;
  std::memcpy(out, reply.data() + 4, output);
  return kTransportOk;
}

int Keyed(pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing) {
  const auto* key = static_cast<const dsc_key_record*>(args.input);
  if (!key || key->marker != 1 || key->klass != kGsdClass) return kTransportFailed;
  switch (key->key) {
    case kGsdKey:
      return GsdRead(socket, *key, static_cast<dsc_gsd_output*>(args.output), timing);
    case kUploadKey:
      return Upload(socket, *key, static_cast<const std::uint8_t*>(args.output), timing);
    case 4112:
    case 8224:
    case 8225:
    case 8226:
      return KeyedRead(socket, *key, static_cast<std::uint8_t*>(args.output), timing);
    default:
      return kTransportFailed;  // a key in no row: nothing is sent
  }
}

// The sub-command writes of 90, 91 and 95: how each row lays its bytes out
// from 8.
enum class Sub : std::uint8_t {
  kNone,     // nothing after the sub-code
  kValue,    // the low `width` bytes of the 64-bit argument
  kPointed,  // `width` bytes the argument points to
  kBlock,    // dsc_block_args: start of `width` bytes, type, n, n items of `item` bytes
  kRange,    // dsc_range_args
  kByteB,    // the byte argument B points to, then at 12 `width` bytes the argument points to
  kList,     // dsc_list_args: 16-bit n at 8, n items of 6 bytes from 10
  kFixed,    // dsc_list_args: n at 8, 800 bytes from the item pointer at 10
  kSlots,    // dsc_slots_args
};
struct SubRow {
  std::uint8_t command;
  std::uint32_t sub;
  Sub kind;
  std::uint16_t size;  // of the request (fixed rows), or of the part before the items
  std::uint16_t width = 0;
  std::uint8_t item = 0;
};

constexpr SubRow kSubRows[] = {
    {90, 1, Sub::kPointed, 12, 3},     {90, 2, Sub::kPointed, 12, 4},   {90, 3, Sub::kPointed, 12, 1},
    {90, 4, Sub::kPointed, 12, 1},     {90, 5, Sub::kBlock, 20, 8, 12}, {90, 6, Sub::kBlock, 20, 8, 4},
    {90, 7, Sub::kRange, 20},          {90, 8, Sub::kValue, 12, 4},     {90, 9, Sub::kNone, 8},
    {90, 10, Sub::kValue, 12, 2},      {90, 11, Sub::kPointed, 24, 16}, {90, 12, Sub::kValue, 12, 4},
    {90, 13, Sub::kPointed, 272, 264}, {90, 14, Sub::kBlock, 20, 8, 2}, {90, 15, Sub::kValue, 12, 4},
    {90, 16, Sub::kByteB, 44, 8},      {90, 17, Sub::kByteB, 60, 12},   {90, 18, Sub::kList, 10},
    {90, 19, Sub::kFixed, 810},        {90, 20, Sub::kValue, 10, 2},    {90, 21, Sub::kPointed, 16, 8},
    {91, 34, Sub::kValue, 12, 4},      {91, 47, Sub::kValue, 12, 4},    {91, 42, Sub::kValue, 12, 4},
    {91, 40, Sub::kValue, 12, 4},      {91, 35, Sub::kValue, 12, 1},    {91, 36, Sub::kValue, 12, 1},
    {91, 44, Sub::kValue, 12, 1},      {91, 39, Sub::kValue, 12, 1},    {91, 41, Sub::kNone, 8},
    {91, 37, Sub::kBlock, 16, 4, 8},   {91, 38, Sub::kBlock, 16, 4, 4}, {91, 48, Sub::kBlock, 16, 4, 4},
    {91, 46, Sub::kBlock, 16, 4, 4},   {91, 45, Sub::kBlock, 16, 4, 4}, {91, 43, Sub::kBlock, 16, 4, 2},
    {95, 1, Sub::kPointed, 12, 1},     {95, 2, Sub::kSlots, 304},
};
constexpr std::size_t kFixedBlock = 800;

// Builds the request of a sub-command row; empty when an argument it needs
// is missing or what it would send does not fit the frame.
Bytes SubRequest(const SubRow& row, const dsc_sub_record& rec, const std::uint8_t* b) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(rec.value));
  auto frame = [&](std::size_t size) {
    Bytes r = Frame(row.command, size);
    PutLe32(r.data() + 4, rec.sub);
    return r;
  };
  switch (row.kind) {
    case Sub::kNone:
      return frame(row.size);
    case Sub::kValue: {
      Bytes r = frame(row.size);
      for (std::size_t i = 0; i < row.width; ++i) r[8 + i] = static_cast<std::uint8_t>(rec.value >> (8 * i));
      return r;
    }
    case Sub::kPointed: {
      if (!p) return {};
      Bytes r = frame(row.size);
      std::memcpy(r.data() + 8, p, row.width);
      return r;
    }
    case Sub::kBlock: {
      const auto* a = reinterpret_cast<const dsc_block_args*>(p);
      if (!a || !a->start || !a->type || !a->count || (*a->count > 0 && !a->items)) return {};
      const std::size_t n = *a->count;
      Bytes r = frame(row.size + std::size_t{row.item} * n);
      std::memcpy(r.data() + 8, a->start, row.width);
      r[8 + row.width] = *a->type;
      r[9 + row.width] = static_cast<std::uint8_t>(n);
      if (n) std::memcpy(r.data() + row.size, a->items, std::size_t{row.item} * n);
      return r;
    }
    case Sub::kRange: {
      const auto* a = reinterpret_cast<const dsc_range_args*>(p);
      if (!a || !a->start || !a->type || !a->count) return {};
      Bytes r = frame(row.size);
      std::memcpy(r.data() + 8, a->start, 8);
      r[16] = *a->type;
      r[17] = *a->count;
      return r;
    }
    case Sub::kByteB: {
      if (!p || !b) return {};
      Bytes r = frame(row.size);
      r[8] = *b;
      std::memcpy(r.data() + 12, p, row.width);
      return r;
    }
    case Sub::kList:
    case Sub::kFixed: {
      const auto* a = reinterpret_cast<const dsc_list_args*>(p);
      if (!a || ((a->count > 0 || row.kind == Sub::kFixed) && !a->items)) return {};
      const std::size_t data = row.kind == Sub::kFixed ? kFixedBlock : std::size_t{6} * a->count;
      const std::size_t size = row.kind == Sub::kFixed ? row.size : row.size + data;
      if (size - 4 > 0xffff) return {};  // more than one frame carries
      Bytes r = frame(size);
      r[8] = static_cast<std::uint8_t>(a->count);
      r[9] = static_cast<std::uint8_t>(a->count >> 8);
      if (data) std::memcpy(r.data() + 10, a->items, data);
      return r;
    }
    case Sub::kSlots: {
      const auto* a = reinterpret_cast<const dsc_slots_args*>(p);
      if (!a || !a->value || !a->start || !a->count || (*a->count > 0 && !a->items)) return {};
      const std::size_t s = *a->start, n = *a->count;
      // Only items inside the table's 24 places.
      if (s + n > kSlotTableItems) return {};
      Bytes r = frame(row.size);
      PutLe32(r.data() + 8, *a->value);
      r[12] = static_cast<std::uint8_t>(s);
      r[13] = static_cast<std::uint8_t>(s >> 8);
      r[14] = static_cast<std::uint8_t>(n);
      r[15] = static_cast<std::uint8_t>(n >> 8);
      if (n) std::memcpy(r.data() + 16 + 12 * s, a->items, 12 * n);
      return r;
    }
  }
  return {};
}

int SubCommand(int code, pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing) {
  const auto* rec = static_cast<const dsc_sub_record*>(args.input);
  if (!rec) return kTransportFailed;
  const SubRow* row = nullptr;
  for (const SubRow& r : kSubRows) {
    if (r.command == code && r.sub == rec->sub) {
      row = &r;
      break;
    }
  }
  if (!row) return kTransportFailed;  // a sub-code in no row: nothing is sent
  Bytes request = SubRequest(*row, *rec, static_cast<const std::uint8_t*>(args.output));
  if (request.empty()) return kTransportFailed;
  Bytes reply;
  std::size_t got = 0;
  return Exchange(socket, request, 4, timing, &reply, &got);
}

}  // namespace

void dsc_MaskSecret(std::uint8_t* field, std::size_t width, const char* key, std::size_t limit,
                    std::uint32_t t) {
  std::uint8_t material[20] = {};
  const std::size_t n = key ? strnlen(key, std::min(limit, std::size_t{16})) : 0;
  if (n) std::memcpy(material, key, n);
  PutLe32(material + n, t);
  std::uint8_t pad[16];
  md5_Digest(pad, material, n + 4);
  for (std::size_t i = 0; i < width; ++i) field[i] ^= pad[i % 16];
  pf::Wipe(material, sizeof material);
  pf::Wipe(pad, sizeof pad);
}

bool dsc_HasGatewayTcpRow(int code) {
  return code == kAccessCommand || code == kConsoleCommand || code == 90 || code == 91 || code == 92 || code == 95 ||
         (code >= 113 && code <= 116) || code == 118 || code == 120;
}

int dsc_GatewayTcpRow(int code, pf::Socket socket, const legacy::dsc_args& args, const dsc_timing& timing,
                      bool* found) {
  *found = true;
  switch (code) {
    case kAccessCommand:
      return AccessRow(socket, args, timing);
    case kConsoleCommand:
      return ConsoleFlags(socket, args, timing);
    case 92:
      return Keyed(socket, args, timing);
    case 90:
    case 91:
    case 95:
      return SubCommand(code, socket, args, timing);
    case 113:
      return RecordWrite(socket, args, timing);
    case 114: {
      const auto* a = static_cast<const dsc_masked_arg*>(args.input);
      auto* out = static_cast<std::uint8_t*>(args.output);
      if (!a || !out) return kTransportFailed;
      return ReadRecords(socket, kRead114, a->number, out, args.second, a->key, timing);
    }
    case 115:
      return TableWrite(socket, args, timing);
    case 116:
      return TableRead(socket, args, timing);
    case 118: {
      auto* out = static_cast<std::uint8_t*>(args.output);
      if (!out) return kTransportFailed;
      return ReadRecords(socket, kRead118, args.first, out, args.second, nullptr, timing);
    }
    case 120:
      return PppRead(socket, args, timing);
    default:
      *found = false;
      return kTransportOk;
  }
}

}  // namespace plugins::gateway
