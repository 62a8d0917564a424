// The TCP table: the write commands as data, and the commands with an
// algorithm of their own (login steps, password changes, masked texts,
// record reads, the configuration upload and the 122 family).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/commands.hpp"
#include "plugins/legacy-protocol/credentials.hpp"
#include "plugins/legacy-protocol/transport.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters alone, without a terminator, so the destination must be zero-filled
// beforehand. A null text leaves the field as zeros.
void PutText(std::uint8_t* p, const char* text, std::size_t limit) {
  if (text) std::memcpy(p, text, TextLength(text, limit));
}

// The zero fill matters as much as the head, since handlers rely on it for gaps, text padding and
// unused entries. `size` counts the 4-byte head, so it must be at least 4: a 40-byte frame carries
// the body length 36, stored as 0x00 0x24.
Bytes Frame(std::uint8_t command, std::size_t size) {
  Bytes f(size, 0);
  f[0] = command;
  f[1] = 1;
  PutBe16(f.data() + 2, static_cast<std::uint16_t>(size - 4));
  return f;
}

// Callers that only need the result code pass no `reply`, and the received bytes then land in a
// local buffer.
int Exchange(const TcpCall& call, const Bytes& request, std::size_t reply_size, Bytes* reply = nullptr,
             std::size_t* got = nullptr) {
  Bytes local(reply_size);
  Bytes& r = reply ? *reply : local;
  // Sizing and clearing come before the exchange, so decoders may index up to `reply_size` even
  // after a failure or a short reply. In the loops that reuse one buffer this also keeps bytes of
  // the previous record out of the next one.
  r.assign(reply_size, 0);
  return TcpExchange(request, r, call.timing, call.socket, got);
}

// The record starts at byte 12 both in the T113 request (12 + 116 = 128 bytes) and in the T114
// reply.
constexpr std::size_t kRecord113 = 116;
// The PPP table's pad takes at most 15 characters of the session password.
constexpr std::size_t kPppKeyLimit = 15;

// --- Decoding of the read replies (`reply` is the zero-filled buffer of
// the expected size). ---

void DecodeMailLogin(std::span<const std::uint8_t> reply, bool ok, const dsc_mail_login& out) {
  // With 16 bytes cleared and at most 15 characters copied, the user text ends in a zero whatever
  // the device sent.
  std::memset(out.user, 0, 16);
  std::memcpy(out.user, &reply[8], TextLength(reinterpret_cast<const char*>(&reply[8]), 15));
  if (!ok) return;
  std::uint8_t field[16];
  std::memcpy(field, &reply[24], 16);
  // The password is unmasked in a local copy with the t that came in the same reply, so the caller
  // sees only the finished text and the copy can be wiped.
  Mask(field, 16, out.key, GetLe32(&reply[4]));
  // Unmasking can leave a nonzero last byte, for instance with another key, so the terminator is
  // forced.
  field[15] = 0;
  std::memcpy(out.password, field, 16);
  pf::Wipe(field, sizeof field);
}

void DecodeRecord114(std::span<const std::uint8_t> reply, std::uint8_t* record, const char* key) {
  std::memcpy(record, &reply[12], kRecord113);
  // Offset 24 of the record is byte 36 of the reply, the same place TcpRecordWrite masks in its
  // request. The t for this mask is the reply's own, at byte 8.
  Mask(record + 24, 20, key, GetLe32(&reply[8]));
}

std::size_t DecodeEntries116(std::span<const std::uint8_t> reply, const dsc_masked_records& in) {
  // The count byte comes from the device, so it is bounded by the 16 places in the reply and by
  // the caller's room: a count of 20 with a capacity of 10 gives 10.
  const std::size_t n = std::min<std::size_t>({reply[4], 16, in.capacity});
  const std::uint32_t t = GetLe32(&reply[8]);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* entry = in.records + 40 * i;
    std::memcpy(entry, &reply[12 + 20 * i], 20);
    // The reply keeps two parallel arrays, 16 plain parts from 12 and 16 masked texts from 12 + 16
    // * 20 = 332, ending at 652. The caller's 40-byte entry joins the two halves with the same
    // index.
    std::memcpy(entry + 20, &reply[332 + 20 * i], 20);
    Mask(entry + 20, 20, in.key, t, true);
    entry[39] = 0;
  }
  return n;
}

std::size_t DecodePpp120(std::span<const std::uint8_t> reply, const dsc_ppp_table& in) {
  // There is no capacity field here, so the caller's buffer must hold all 16 rows (512 bytes). The
  // reply has the same room: 12 + 16 * 32 = 524.
  const std::size_t n = std::min<std::size_t>(reply[4], 16);
  const std::uint32_t t = GetLe32(&reply[8]);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* row = in.rows + 32 * i;
    std::memcpy(row, &reply[12 + 32 * i], 32);
    // Only the second half of a row is masked. The key limit has to match the one in TcpPppWrite,
    // or a session password longer than 15 characters would give a different pad.
    Mask(row + 16, 16, in.key, t, false, kPppKeyLimit);
    row[31] = 0;
  }
  return n;
}

// Serves the rows that are pure data, so the row must have a spec. Without reply fields the spec
// keeps its default 4-byte reply, and the result code is all the caller gets.
int TcpGeneric(const TcpCall& call) {
  const TcpSpec& spec = *call.row->spec;
  Bytes request(spec.size);
  EncodeTcp(spec, static_cast<std::uint8_t>(call.row->code), call.args, request.data());
  Bytes reply;
  int rc = Exchange(call, request, spec.reply, &reply);
  // The output is written only after a successful exchange; on failure the caller's old contents
  // remain.
  if (rc == kTransportOk && spec.field_count && call.args.output) {
    DecodeFields({spec.fields, spec.field_count}, reply, call.args.output);
  }
  return rc;
}

// T10 and T17: t, the new password under a pad of the current one, t
// big-endian and a check digest of the new one.
int TcpPassword(const TcpCall& call) {
  const auto* change = static_cast<const dsc_password_change*>(call.args.input);
  if (!change) return kTransportFailed;
  Bytes request = Frame(static_cast<std::uint8_t>(call.row->code), 44);
  // The 40 bytes after the head are filled in place, with the current tick as t.
  PasswordChange(request.data() + 4, change->current, change->fresh, {}, pf::TickMs());
  int rc = Exchange(call, request, 4);
  // The request holds material derived from both passwords, so it is wiped whether or not the
  // exchange succeeded.
  pf::Wipe(request.data(), request.size());
  return rc;
}

// T81: one accessible-IP row, or with number 127 the closing row with the
// extra value.
int TcpIpFilter(const TcpCall& call) {
  const auto* in = static_cast<const dsc_ip_filter_write*>(call.args.input);
  // The row is required for number 127 too, because its 12 bytes are copied in both cases.
  if (!in || !in->row) return kTransportFailed;
  Bytes request = Frame(81, 20);
  request[4] = static_cast<std::uint8_t>(in->flag);
  // For 127 the entry number at byte 5 stays 0 and `extra` goes little-endian to 6 and 7: 0x1234
  // becomes 0x34, 0x12. For other numbers bytes 6 and 7 stay 0.
  if (in->number == 127) {
    request[6] = static_cast<std::uint8_t>(in->extra);
    request[7] = static_cast<std::uint8_t>(in->extra >> 8);
  } else {
    request[5] = static_cast<std::uint8_t>(in->number);
  }
  // The row is three u32 values without padding, so flag, address and mask land at 8, 12 and 16 in
  // host byte order.
  std::memcpy(request.data() + 8, in->row, 12);
  return Exchange(call, request, 4);
}

// T96: the mail login with its password masked.
int TcpMailLoginWrite(const TcpCall& call) {
  const auto* in = static_cast<const dsc_mail_login*>(call.args.input);
  if (!in || !in->user || !in->password) return kTransportFailed;
  const std::uint32_t t = pf::TickMs();
  Bytes request = Frame(96, 40);
  // t travels unmasked because the receiver needs it to rebuild the pad; the same value must be
  // given to Mask below.
  PutLe32(request.data() + 4, t);
  PutText(request.data() + 8, in->user, 15);
  // At most 15 characters are placed, so the last byte is still zero when masking starts. The mask
  // then covers all 16 bytes, padding included.
  PutText(request.data() + 24, in->password, 15);
  Mask(request.data() + 24, 16, in->key, t);
  int rc = Exchange(call, request, 4);
  pf::Wipe(request.data(), request.size());
  return rc;
}

// T97: the mail login back; the user text also on failure.
int TcpMailLoginRead(const TcpCall& call) {
  // The destination record arrives through `input`, not `output`: it is a set of pointers that the
  // handler writes through.
  const auto* out = static_cast<const dsc_mail_login*>(call.args.input);
  if (!out || !out->user || !out->password) return kTransportFailed;
  Bytes reply;
  int rc = Exchange(call, Frame(97, 4), 40, &reply);
  // Runs before the result is looked at, which works because Exchange has already sized the reply
  // to 40 bytes. Where nothing arrived, the user text comes out empty.
  DecodeMailLogin(reply, rc == kTransportOk, *out);
  pf::Wipe(reply.data(), reply.size());
  return rc;
}

// T113: one account record of 116 bytes, its text at 24 masked (W = 20).
int TcpRecordWrite(const TcpCall& call) {
  const auto* in = static_cast<const dsc_masked_records*>(call.args.input);
  if (!in || !in->records) return kTransportFailed;
  const std::uint32_t t = pf::TickMs();
  Bytes request = Frame(113, 128);
  request[4] = static_cast<std::uint8_t>(in->number);
  PutLe32(request.data() + 8, t);
  std::memcpy(request.data() + 12, in->records, kRecord113);
  PutLe32(request.data() + 8, t);
  // Byte 36 is the record's offset 24 behind the 12 bytes in front of it. Masking the copy in the
  // request leaves the caller's record readable.
  Mask(request.data() + 36, 20, in->key, t);
  int rc = Exchange(call, request, 4);
  pf::Wipe(request.data(), request.size());
  return rc;
}

// T114: one record, or with number 0 the records 1 to the count (the count
// comes with each reply); never more than the caller's buffer holds.
int TcpRecordRead(const TcpCall& call) {
  // The record is input and output at once: `number` selects what is read and `count` returns how
  // many were stored, hence the cast.
  auto* in = const_cast<dsc_masked_records*>(static_cast<const dsc_masked_records*>(call.args.input));
  if (!in || !in->records || in->capacity == 0) return kTransportFailed;
  // Device records count from 1, which leaves 0 free to mean all. For a single record `last`
  // equals `number` and the loop runs once.
  std::uint32_t number = in->number == 0 ? 1 : in->number;
  std::uint32_t last = number;
  std::size_t stored = 0;
  Bytes reply;
  do {
    Bytes request = Frame(114, 8);
    request[4] = static_cast<std::uint8_t>(number);
    std::size_t got = 0;
    int rc = Exchange(call, request, 1868, &reply, &got);
    if (rc != kTransportOk) return rc;
    // The count is taken again from each reply, so the end of the loop follows a table that
    // changes during the read.
    if (in->number == 0) last = reply[6];
    // An empty table still answers the request for record 1. Leaving here gives success with a
    // count of 0 and copies nothing.
    if (in->number == 0 && last == 0) break;
    DecodeRecord114(reply, in->records + kRecord113 * stored, in->key);
    ++stored;
    // `number` is wider than the byte sent, so a count of 255 ends the loop at 256 instead of
    // wrapping to 0. With 3 records and a capacity of 2, records 1 and 2 are stored and `count`
    // becomes 2.
    ++number;
  } while (in->number == 0 && number <= last && stored < in->capacity);
  in->count = static_cast<std::uint32_t>(stored);
  pf::Wipe(reply.data(), reply.size());
  return kTransportOk;
}

// T115: n entries of 20 bytes and their masked texts.
int TcpEntriesWrite(const TcpCall& call) {
  const auto* in = static_cast<const dsc_masked_records*>(call.args.input);
  // The frame has 16 places, so a larger count would write past it. It is refused here, whereas
  // the reads cut it down.
  if (!in || !in->records || in->count > 16) return kTransportFailed;
  const std::uint32_t t = pf::TickMs();
  // The frame has its full size for any count: 12 + 16 * 20 + 16 * 20 = 652. Places beyond `count`
  // stay zero and unmasked.
  Bytes request = Frame(115, 652);
  request[4] = static_cast<std::uint8_t>(in->count);
  PutLe32(request.data() + 8, t);
  for (std::size_t i = 0; i < in->count; ++i) {
    std::memcpy(request.data() + 12 + 20 * i, in->records + 40 * i, 20);
    // Entry i is split: its first 20 bytes go to the array at 12, its text to the array at 332.
    // Entry 2 therefore fills 52 to 71 and 372 to 391.
    std::uint8_t* text = request.data() + 332 + 20 * i;
    PutText(text, reinterpret_cast<const char*>(in->records + 40 * i + 20), 19);
    Mask(text, 20, in->key, t);
  }
  int rc = Exchange(call, request, 4);
  pf::Wipe(request.data(), request.size());
  return rc;
}

// T116: the entries back, each as 20 bytes and its text; at most 16 and at
// most the caller's capacity.
int TcpEntriesRead(const TcpCall& call) {
  auto* in = const_cast<dsc_masked_records*>(static_cast<const dsc_masked_records*>(call.args.input));
  if (!in || !in->records) return kTransportFailed;
  Bytes reply;
  int rc = Exchange(call, Frame(116, 4), 652, &reply);
  if (rc != kTransportOk) return rc;
  // DecodeEntries116 bounds the count by the capacity, so `count` tells how many entries were
  // stored, which can be fewer than the device reported.
  in->count = static_cast<std::uint32_t>(DecodeEntries116(reply, *in));
  pf::Wipe(reply.data(), reply.size());
  return rc;
}

// T118: records of 40 bytes, one or (number 0) all of them.
int TcpRecords118(const TcpCall& call) {
  auto* in = const_cast<dsc_records*>(static_cast<const dsc_records*>(call.args.input));
  if (!in || !in->records || in->capacity == 0) return kTransportFailed;
  std::uint32_t number = in->number == 0 ? 1 : in->number;
  std::uint32_t last = number;
  std::size_t stored = 0;
  Bytes reply;
  // Same walk as TcpRecordRead, but the 40 bytes are unmasked and start at 8, which makes the
  // reply 48 bytes. The count is again at byte 6.
  do {
    Bytes request = Frame(118, 8);
    request[4] = static_cast<std::uint8_t>(number);
    int rc = Exchange(call, request, 48, &reply);
    if (rc != kTransportOk) return rc;
    if (in->number == 0) last = reply[6];
    if (in->number == 0 && last == 0) break;
    std::memcpy(in->records + 40 * stored, reply.data() + 8, 40);
    ++stored;
    ++number;
  } while (in->number == 0 && number <= last && stored < in->capacity);
  in->count = static_cast<std::uint32_t>(stored);
  return kTransportOk;
}

// T119: the PPP table; each password cut to 15 characters and masked.
int TcpPppWrite(const TcpCall& call) {
  const auto* in = static_cast<const dsc_ppp_table*>(call.args.input);
  if (!in || !in->rows || in->count > 16) return kTransportFailed;
  const std::uint32_t t = pf::TickMs();
  Bytes request = Frame(119, 524);
  request[4] = static_cast<std::uint8_t>(in->count);
  PutLe32(request.data() + 8, t);
  for (std::size_t i = 0; i < in->count; ++i) {
    std::uint8_t* entry = request.data() + 12 + 32 * i;
    // The first 16 bytes of a row are sent as they are; only the password half is cut and masked.
    // All entries share the one t at byte 8.
    std::memcpy(entry, in->rows + 32 * i, 16);
    PutText(entry + 16, reinterpret_cast<const char*>(in->rows + 32 * i + 16), 15);
    Mask(entry + 16, 16, in->key, t, false, kPppKeyLimit);
  }
  int rc = Exchange(call, request, 4);
  pf::Wipe(request.data(), request.size());
  return rc;
}

// T120: the PPP table back, at most 16 rows.
int TcpPppRead(const TcpCall& call) {
  auto* in = const_cast<dsc_ppp_table*>(static_cast<const dsc_ppp_table*>(call.args.input));
  if (!in || !in->rows) return kTransportFailed;
  Bytes reply;
  int rc = Exchange(call, Frame(120, 4), 524, &reply);
  if (rc != kTransportOk) return rc;
  in->count = static_cast<std::uint32_t>(DecodePpp120(reply, *in));
  pf::Wipe(reply.data(), reply.size());
  return rc;
}

// T4: the configuration image, sent after an 8-byte head in pieces of at
// most 1024 bytes.
int TcpConfigUpload(const TcpCall& call) {
  const auto* in = static_cast<const dsc_file_upload*>(call.args.input);
  std::FILE* file = in && in->path ? std::fopen(in->path, "rb") : nullptr;
  if (!file) return kTransportNoFile;
  // Closes the file on every return below, including a user break and the socket errors.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  // ftell gives -1 on failure. The upper bound keeps the length within a positive signed 32-bit
  // value.
  if (size < 0 || size > 0x7fffffff) return kTransportNoFile;
  const std::uint32_t length = static_cast<std::uint32_t>(size);
  // The head's body length is 4 and covers only the image length that follows, not the image. That
  // length is big-endian: 1500 bytes are sent as 0, 0, 0x05, 0xDC.
  std::uint8_t head[8] = {4, 1, 0, 4, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  if (pf::Send(call.socket, head) != 8) return kTransportSocket;
  std::uint64_t sent = 0;
  int empty = 0;
  std::uint8_t chunk[1024];
  // An empty file skips this loop and goes straight to waiting for the reply.
  while (sent < length) {
    if (call.timing.progress) {
      // `sent` is 64 bits wide, so multiplying by 100 cannot overflow for a large image. The call
      // comes before each piece is sent, so 99 is the highest value reported; 0 from the callback
      // stops the upload.
      const auto percent = static_cast<std::int32_t>(std::min<std::uint64_t>(100, sent * 100 / length));
      if (call.timing.progress(0x80000004, 20, percent, call.timing.user_data) == 0) return kTransportUserBreak;
    }
    pf::PollEntry e{call.socket, pf::kWritable, 0};
    int n = pf::PollSockets({&e, 1}, std::max(call.timing.reply_wait_ms, 0));
    if (n < 0) return kTransportSocket;
    if (n == 0) {
      // Quiet waits add up over the whole upload and are not reset by a piece that went out. With
      // 3 retries the fourth quiet wait gives the timeout.
      if (++empty > call.timing.retries) return kTransportTimeout;
      continue;
    }
    // 2500 bytes go out as pieces of 1024, 1024 and 452.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, length - sent));
    // The length has already been announced, so a short read, such as from a file cut meanwhile,
    // cannot be made good and ends the upload.
    if (std::fread(chunk, 1, want, file) != want) return kTransportNoFile;
    std::span<const std::uint8_t> rest(chunk, want);
    // Send may take only part of a piece; the rest must follow before the next read overwrites
    // `chunk`.
    while (!rest.empty()) {
      int k = pf::Send(call.socket, rest);
      if (k <= 0) return kTransportSocket;
      rest = rest.subspan(static_cast<std::size_t>(k));
    }
    sent += want;
  }
  std::uint8_t reply[4] = {};
  std::size_t got = 0;
  // The 4-byte reply may arrive in parts, so reading goes on behind what is already there.
  while (got < 4) {
    pf::PollEntry e{call.socket, pf::kReadable, 0};
    // All retries are folded into one wait: 1000 ms with 2 retries waits up to 3000 ms, and each
    // further part gets that time anew.
    int n = pf::PollSockets({&e, 1}, std::max(call.timing.reply_wait_ms, 0) * (call.timing.retries + 1));
    if (n <= 0) return n < 0 ? kTransportSocket : kTransportTimeout;
    int k = pf::Receive(call.socket, std::span(reply + got, 4 - got));
    if (k <= 0) return kTransportFailed;
    got += static_cast<std::size_t>(k);
  }
  // The reply must repeat command 4 and announce an empty body before its status byte counts.
  if (reply[0] != 4 || GetBe16(reply + 2) != 0) return kTransportFailed;
  return MapTcpStatus(reply[1], false);
}

// The 122 family over TCP: class 256 through the checked exchange, class 2
// through the main exchange; any class-2 outcome short of status 1 with a
// body of at least 8 bytes is the call's failure code (-21 here).
int TcpFamily(const TcpCall& call) {
  const auto* in = static_cast<const dsc_family_request*>(call.args.input);
  if (!in) return kTransportFailed;
  if (in->klass != 256 && in->klass != 2) return kTransportFailed;
  // The sub-code is checked for class 2 only; class 256 passes any value on.
  if (in->klass == 2 && (in->sub < 2 || in->sub > 13 || in->sub == 9)) return kTransportFailed;
  // The body is 8 bytes of family head plus the data. Class and sub-code are little-endian, unlike
  // the frame's length: class 256 becomes 0, 1 at bytes 8 and 9.
  Bytes request = Frame(122, 12 + in->data_size);
  request[4] = 1;
  request[8] = static_cast<std::uint8_t>(in->klass);
  request[9] = static_cast<std::uint8_t>(in->klass >> 8);
  request[10] = static_cast<std::uint8_t>(in->sub);
  request[11] = static_cast<std::uint8_t>(in->sub >> 8);
  if (in->data_size) std::memcpy(request.data() + 12, in->data, in->data_size);
  Bytes reply(12);
  std::size_t got = 0;
  int rc;
  if (in->klass == 256) {
    rc = TcpCheckedExchange(request, reply, call.timing, call.socket, &got);
  } else {
    // `zero_ok` only chooses the exchange. Even if that accepts status 0, the check below still
    // demands status 1.
    rc = call.zero_ok ? TcpExchangeZeroOk(request, reply, call.timing, call.socket, call.zero_ok, &got)
                      : TcpExchange(request, reply, call.timing, call.socket, &got);
    // A result code alone is not enough: the 4 head bytes must have arrived and the announced body
    // must hold the 8-byte family head. Class 256 keeps the code of its own exchange.
    if (rc != kTransportOk || reply[1] != 1 || got < 4 || GetBe16(reply.data() + 2) < 8) {
      rc = call.family_failure;
    }
  }
  pf::Wipe(request.data(), request.size());
  return rc;
}

// T256: second-set login step 1, [20] for [20, 4, challenge].
int TcpSecondNonce(const TcpCall& call) {
  std::uint8_t request[1] = {20};
  std::uint8_t reply[6] = {};
  int rc = TcpSecondExchange(request, reply, call.timing, call.socket);
  // The output must have room for 4 bytes; the challenge is passed on exactly as received, with no
  // byte order applied.
  if (rc == kTransportOk && call.args.output) std::memcpy(call.args.output, reply + 2, 4);
  return rc;
}

// T257: second-set login step 2, [0, digest] for [0, 1].
int TcpSecondProof(const TcpCall& call) {
  // Here `input` is the bare 16-byte digest, not a record with pointers.
  if (!call.args.input) return kTransportFailed;
  std::uint8_t request[17] = {0};
  std::memcpy(request + 1, call.args.input, 16);
  std::uint8_t reply[2] = {};
  return TcpSecondExchange(request, reply, call.timing, call.socket);
}

// T258: second-set save, any status.
int TcpSecondSave(const TcpCall& call) {
  std::uint8_t request[2] = {2, static_cast<std::uint8_t>(call.args.first)};
  std::uint8_t reply[2] = {};
  return TcpSecondExchange(request, reply, call.timing, call.socket);
}

// --- The table as data ---

struct SpecBuilder {
  TcpSpec s;
  constexpr SpecBuilder(std::uint16_t size) { s.size = size; }
  constexpr SpecBuilder& First(std::uint16_t at, std::uint16_t width = 1) {
    s.puts[s.put_count++] = {at, width, Source::kFirst};
    return *this;
  }
  constexpr SpecBuilder& Second(std::uint16_t at, std::uint16_t width = 1) {
    s.puts[s.put_count++] = {at, width, Source::kSecond};
    return *this;
  }
  constexpr SpecBuilder& In(std::uint16_t at, std::uint16_t width, std::uint16_t from) {
    s.puts[s.put_count++] = {at, width, Source::kInput, from};
    return *this;
  }
  constexpr SpecBuilder& Text(std::uint16_t at, std::uint16_t width, std::uint16_t from, std::uint16_t limit) {
    s.puts[s.put_count++] = {at, width, Source::kInputText, from, limit};
    return *this;
  }
  constexpr SpecBuilder& Reply(std::uint16_t size, Field f) {
    // Sets the expected reply size along with the field. A spec that omits this call expects the
    // bare 4-byte head.
    s.reply = size;
    s.fields[s.field_count++] = f;
    return *this;
  }
  constexpr operator TcpSpec() const { return s; }
};
using B = SpecBuilder;

constexpr TcpSpec kT0 = B(4).Reply(8, {4, 4, 0});
constexpr TcpSpec kT1 = B(20).In(4, 16, 0);
constexpr TcpSpec kT2 = B(6).First(4).Second(5);
// Same layout as kT0, but the four bytes are big-endian on the wire and are stored as a host
// number.
constexpr TcpSpec kT3 = B(4).Reply(8, {4, 4, 0, Copy::kBe32});
constexpr TcpSpec kHead = B(4);
constexpr TcpSpec kByte = B(5).First(4);
// Limit and width are both 40, so a full text goes out without a terminator. Specs such as kT55
// keep the limit one below the width and so always leave a zero at the end.
constexpr TcpSpec kT16 = B(44).Text(4, 40, 0, 40);
constexpr TcpSpec kT26 = B(20).In(4, 16, 0);
constexpr TcpSpec kT27 = B(44).Text(4, 40, 0, 40);
constexpr TcpSpec kT28 = B(12).First(4, 4).Second(8, 4);
// The arguments are crossed: the second one comes first in the frame, as 4 bytes at 4, and the
// first one follows as 2 bytes at 8.
constexpr TcpSpec kT33 = B(10).Second(4, 4).First(8, 2);
constexpr TcpSpec kT36 = B(7).First(4, 2).Second(6);
constexpr TcpSpec kT37 = B(52).First(4, 2).Text(8, 40, 0, 40).In(48, 2, 40).In(50, 2, 42);
constexpr TcpSpec kT39 = B(16).First(4, 2).In(8, 4, 0).In(12, 4, 4);
// The two middle blocks change places: input offset 84 goes to frame offset 48 and input offset 44
// to 88. The order of the input record therefore differs from that of the frame.
constexpr TcpSpec kT40 = B(168).In(4, 1, 0).In(8, 40, 4).In(48, 40, 84).In(88, 40, 44).In(128, 40, 124);
constexpr TcpSpec kT41 = B(368).In(4, 40, 0).In(44, 4, 40).In(48, 320, 44);
constexpr TcpSpec kT44 = B(248).In(4, 1, 0).In(7, 1, 3).In(8, 240, 4);
constexpr TcpSpec kT49 = B(8).First(4).In(5, 3, 0);
constexpr TcpSpec kT50 = B(6).First(4).Second(5);
constexpr TcpSpec kT55 = B(24).First(4).Text(8, 16, 0, 15);
constexpr TcpSpec kT64 = B(192)
                             .First(4)
                             .Text(8, 40, 0, 39)
                             .Text(48, 40, 40, 39)
                             .Text(88, 40, 80, 39)
                             .Text(128, 40, 120, 39)
                             .In(168, 8, 160)
                             .In(176, 8, 168)
                             .In(184, 2, 176)
                             .In(186, 1, 178);
// Same puts as kT50 in a longer frame: the two extra zero bytes raise the announced body length
// from 2 to 4.
constexpr TcpSpec kT65 = B(8).First(4).Second(5);
constexpr TcpSpec kT66 = B(12).First(4).In(5, 3, 0).In(8, 4, 4);
constexpr TcpSpec kT68 = B(12).First(4).Second(8, 4);
constexpr TcpSpec kT70 = B(6).First(4).In(5, 1, 0);
constexpr TcpSpec kT71 = B(13).First(4).In(8, 2, 0).In(10, 2, 2).In(12, 1, 4);
// Input byte 168, behind the four texts, is sent ahead of them at 5. The 8 bytes before it in the
// input go to the end of the frame.
constexpr TcpSpec kT72 = B(176)
                             .First(4)
                             .In(5, 1, 168)
                             .Text(8, 40, 0, 39)
                             .Text(48, 40, 40, 39)
                             .Text(88, 40, 80, 39)
                             .Text(128, 40, 120, 39)
                             .In(168, 8, 160);
constexpr TcpSpec kT73 = B(58).First(4).In(8, 50, 0);
constexpr TcpSpec kT74 = B(52).First(4).In(8, 2, 0).In(10, 2, 2).In(12, 40, 4);
constexpr TcpSpec kT75 = B(48).First(4).In(8, 40, 0);
constexpr TcpSpec kT76 = B(16).First(4).In(8, 2, 0).In(10, 1, 2);
constexpr TcpSpec kT77 = B(20).First(4).In(8, 3, 0).In(11, 2, 3).In(13, 2, 5);
constexpr TcpSpec kT78 = B(16).First(4).In(8, 3, 0);
constexpr TcpSpec kT79 = B(20).First(4).In(8, 2, 0).In(10, 2, 2).In(12, 3, 4);
constexpr TcpSpec kT82 = B(12).In(4, 8, 0);
constexpr TcpSpec kT83 = B(12).First(4).In(8, 4, 0);
constexpr TcpSpec kT85 = B(8).First(4);
constexpr TcpSpec kT117 = B(48).First(4).In(8, 40, 0);

// A row without a spec needs a handler that does not read one. Rows sharing a spec, such as 33 to
// 35, differ on the wire only in the command byte. Codes from 256 up do not fit that byte, and
// their handlers build their own short requests.
constexpr TcpRow kTcpRows[] = {
    {0, TcpGeneric, &kT0},
    {1, TcpGeneric, &kT1},
    {2, TcpGeneric, &kT2},
    {3, TcpGeneric, &kT3},
    {4, TcpConfigUpload},
    {9, TcpGeneric, &kByte},
    {10, TcpPassword},
    {14, TcpGeneric, &kHead},
    {16, TcpGeneric, &kT16},
    {17, TcpPassword},
    {18, TcpGeneric, &kByte},
    {19, TcpGeneric, &kByte},
    {23, TcpGeneric, &kHead},
    {25, TcpGeneric, &kByte},
    {26, TcpGeneric, &kT26},
    {27, TcpGeneric, &kT27},
    {28, TcpGeneric, &kT28},
    {33, TcpGeneric, &kT33},
    {34, TcpGeneric, &kT33},
    {35, TcpGeneric, &kT33},
    {36, TcpGeneric, &kT36},
    {37, TcpGeneric, &kT37},
    {39, TcpGeneric, &kT39},
    {40, TcpGeneric, &kT40},
    {41, TcpGeneric, &kT41},
    {44, TcpGeneric, &kT44},
    {49, TcpGeneric, &kT49},
    {50, TcpGeneric, &kT50},
    {52, TcpGeneric, &kT50},
    {55, TcpGeneric, &kT55},
    {64, TcpGeneric, &kT64},
    {65, TcpGeneric, &kT65},
    {66, TcpGeneric, &kT66},
    {68, TcpGeneric, &kT68},
    {69, TcpGeneric, &kT68},
    {70, TcpGeneric, &kT70},
    {71, TcpGeneric, &kT71},
    {72, TcpGeneric, &kT72},
    {73, TcpGeneric, &kT73},
    {74, TcpGeneric, &kT74},
    {75, TcpGeneric, &kT75},
    {76, TcpGeneric, &kT76},
    {77, TcpGeneric, &kT77},
    {78, TcpGeneric, &kT78},
    {79, TcpGeneric, &kT79},
    {81, TcpIpFilter},
    {82, TcpGeneric, &kT82},
    {83, TcpGeneric, &kT83},
    {84, TcpGeneric, &kHead},
    {85, TcpGeneric, &kT85},
    {86, TcpGeneric, &kT85},
    {96, TcpMailLoginWrite},
    {97, TcpMailLoginRead},
    {113, TcpRecordWrite},
    {114, TcpRecordRead},
    {115, TcpEntriesWrite},
    {116, TcpEntriesRead},
    {117, TcpGeneric, &kT117},
    {118, TcpRecords118},
    {119, TcpPppWrite},
    {120, TcpPppRead},
    {122, TcpFamily},
    {256, TcpSecondNonce},
    {257, TcpSecondProof},
    {258, TcpSecondSave},
};

}  // namespace

// `out` must hold `spec.size` bytes. Everything is cleared first, so gaps between puts, short
// texts and a null input go out as zeros.
void EncodeTcp(const TcpSpec& spec, std::uint8_t command, const dsc_args& args, std::uint8_t* out) {
  std::memset(out, 0, spec.size);
  out[0] = command;
  out[1] = 1;
  PutBe16(out + 2, static_cast<std::uint16_t>(spec.size - 4));
  const auto* input = static_cast<const std::uint8_t*>(args.input);
  for (std::size_t i = 0; i < spec.put_count; ++i) {
    const Put& p = spec.puts[i];
    switch (p.source) {
      case Source::kFirst:
      case Source::kSecond: {
        const std::uint32_t v = p.source == Source::kFirst ? args.first : args.second;
        // The bound of 4 keeps the shift below the 32 bits of the value; a wider field keeps zeros
        // behind it. With width 4, 0x01020304 is written as 04 03 02 01.
        for (std::size_t b = 0; b < p.width && b < 4; ++b) out[p.at + b] = static_cast<std::uint8_t>(v >> (8 * b));
        break;
      }
      case Source::kInput:
        if (input) std::memcpy(out + p.at, input + p.from, p.width);
        break;
      case Source::kInputText:
        // Taking the smaller of limit and width keeps a text inside its own field even if a row
        // gives a larger limit.
        if (input) PutText(out + p.at, reinterpret_cast<const char*>(input + p.from), std::min(p.limit, p.width));
        break;
    }
  }
}

// Applies the handlers' decoding to bytes already received, without a socket. The sizes below must
// match the reply sizes those handlers and specs expect.
int DecodeTcpReply(int code, std::span<const std::uint8_t> received, const dsc_args& args) {
  std::size_t size = 0;
  switch (code) {
    case 0:
    case 3:
      size = 8;
      break;
    case 97:
      size = 40;
      break;
    case 114:
      size = 1868;
      break;
    case 116:
      size = 652;
      break;
    case 118:
      size = 48;
      break;
    case 120:
      size = 524;
      break;
    default:
      return kTransportFailed;
  }
  // The decoders index fixed offsets, so a short reply is padded with zeros to the full size and a
  // longer one is cut.
  Bytes reply(size, 0);
  std::memcpy(reply.data(), received.data(), std::min(size, received.size()));
  switch (code) {
    case 0:
    case 3: {
      // Rows 0 and 3 are both in the table with a spec, so the lookup needs no null check.
      // Removing either row would break this.
      const TcpSpec& spec = *FindTcpRow(code)->spec;
      if (args.output) DecodeFields({spec.fields, spec.field_count}, reply, args.output);
      break;
    }
    case 97: {
      const auto* out = static_cast<const dsc_mail_login*>(args.input);
      if (!out || !out->user || !out->password) return kTransportFailed;
      DecodeMailLogin(reply, true, *out);
      break;
    }
    case 114: {
      auto* in = const_cast<dsc_masked_records*>(static_cast<const dsc_masked_records*>(args.input));
      if (!in || !in->records || in->capacity == 0) return kTransportFailed;
      // One reply carries one record, so it goes to the first place and the count is 1, even when
      // the request's number was 0.
      DecodeRecord114(reply, in->records, in->key);
      in->count = 1;
      break;
    }
    case 116: {
      auto* in = const_cast<dsc_masked_records*>(static_cast<const dsc_masked_records*>(args.input));
      if (!in || !in->records) return kTransportFailed;
      in->count = static_cast<std::uint32_t>(DecodeEntries116(reply, *in));
      break;
    }
    case 118: {
      auto* in = const_cast<dsc_records*>(static_cast<const dsc_records*>(args.input));
      if (!in || !in->records || in->capacity == 0) return kTransportFailed;
      std::memcpy(in->records, &reply[8], 40);
      in->count = 1;
      break;
    }
    case 120: {
      auto* in = const_cast<dsc_ppp_table*>(static_cast<const dsc_ppp_table*>(args.input));
      if (!in || !in->rows) return kTransportFailed;
      // As in TcpPppRead, up to 16 rows are written, so the caller's buffer must have room for all
      // of them.
      in->count = static_cast<std::uint32_t>(DecodePpp120(reply, *in));
      break;
    }
  }
  pf::Wipe(reply.data(), reply.size());
  return kTransportOk;
}

std::span<const TcpRow> TcpTable() { return kTcpRows; }

// Linear search in which the first match wins, so codes must stay unique. The pointer refers to
// the constant table and stays valid for the whole run; an unknown code gives null.
const TcpRow* FindTcpRow(int code) {
  for (const TcpRow& row : kTcpRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace plugins::legacy
