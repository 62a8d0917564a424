/*
 * Runs the client's UDP commands: a handler builds a request, sends it through an exchange and
 * decodes the reply into the caller's buffers. A table ties command codes to handlers; plain
 * commands share generic handlers driven by offset tables, the rest have code of their own.
 * DecodeUdpReply applies the same decoders to bytes already received. The device record is shared
 * state: command 1 fills its identity fields, and replies to codes from 257 up renew the challenge
 * kept in apid. The next request's digest is made from that challenge, so the order of those
 * exchanges matters.
 */
#include "plugins/legacy-protocol/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/credentials.hpp"
#include "plugins/legacy-protocol/transport.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/platform/tick.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;
using Bytes = std::vector<std::uint8_t>;

// Takes 32 bits but stores the low 16 only, so 0x12345 goes out as 45 23.
void PutLe16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint32_t GetBe32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more moved up by 24
  // would not fit.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
// The result is null when the caller gave no output, so handlers test args.output before they
// write through it.
auto* Out(const UdpCall& call) { return static_cast<std::uint8_t*>(call.args.output); }

// --- Main-set UDP rows ---

// --- Decoding of the rows with algorithms of their own: each takes the
// zero-filled reply buffer of the row's limit and `got` bytes received. ---

// Entries at offsets 10, 22, 34 and 46 of command 73 carry words the caller
// must not see.
void ClearOpMode73(std::uint8_t* out, std::size_t entries) {
  // Works on the caller's copy, whose entries lie 52 bytes apart, so it has to run after the
  // entries were copied there. In entry 1 the first word cleared is at 52 + 10 = 62.
  for (std::size_t e = 0; e < entries; ++e) {
    for (std::size_t at : {10, 22, 34, 46}) std::memset(out + e * 52 + at, 0, 2);
  }
}

// Must give the same count as DecodeUdp, since its result says how many output entries exist. Port
// 0 asks for all ports, with their number in reply byte 21; another port gives one entry. The last
// bound keeps entries inside the buffer: for command 73 that is (858 - 24) / 52 = 16.
std::size_t PortEntries(const UdpSpec& spec, std::span<const std::uint8_t> reply, std::uint32_t port) {
  if (!spec.entry || reply.size() < 24) return 0;
  std::size_t count = port == 0 ? std::min<std::size_t>(reply[21], kMaxPortEntries) : 1;
  return std::min(count, (reply.size() - 24) / spec.entry);
}

// Identity check: the record's zero fields take the reply's; a set field
// that differs ends with -1.
int DecodeIdentity(std::span<const std::uint8_t> reply, dsc_device& d) {
  const std::uint32_t apid = GetLe32(&reply[8]);
  const std::uint16_t hwid = GetLe16(&reply[12]);
  std::uint32_t address;
  // The address is copied as raw bytes, so it keeps the byte order it had in the reply.
  std::memcpy(&address, &reply[20], 4);
  static const std::uint8_t zero[6] = {};
  // All comparisons come before the first assignment, so a device that does not match leaves the
  // record exactly as it was. A zero field accepts whatever the reply holds.
  if ((d.apid && d.apid != apid) || (d.hwid && d.hwid != hwid) ||
      (std::memcmp(d.mac1, zero, 6) != 0 && std::memcmp(d.mac1, &reply[14], 6) != 0)) {
    return kFailed;
  }
  if (!d.apid) d.apid = apid;
  if (!d.hwid) d.hwid = hwid;
  if (std::memcmp(d.mac1, zero, 6) == 0) std::memcpy(d.mac1, &reply[14], 6);
  // The reported address is no part of the comparison: a different one is no mismatch, and an
  // address already stored stays.
  if (!d.lan1_reported) d.lan1_reported = address;
  return kTransportOk;
}

// Command 3: a length L at 20, a byte at 22 and L - 3 bytes from 23. The
// output is u16 L, the byte, then the bytes (at most 512).
void DecodeLengthText(std::span<const std::uint8_t> reply, std::size_t got, std::uint8_t* out) {
  // The length counts its own two bytes and the byte after them, so the text is L - 3 bytes long.
  // The first three bytes are passed on even when L is below 3.
  const std::uint16_t length = GetLe16(&reply[20]);
  std::memcpy(out, &reply[20], 3);
  if (length >= 3) {
    // Three bounds apply: the claimed length, the bytes received and the room in the buffer (535 -
    // 23 = 512). With L = 10 and 28 bytes received, 7 are claimed, 5 arrived, and 5 are copied.
    // The test for L >= 3 keeps the unsigned subtraction from wrapping.
    std::size_t n = std::min<std::size_t>({length - 3u, got > 23 ? got - 23 : 0, reply.size() - 23});
    std::memcpy(out + 3, &reply[23], n);
  }
}

// A 24-byte header and 256 entries of 16 bytes make 4120; the next constant derives the 256 back
// from it.
constexpr std::size_t kListLimit = 4120;
constexpr std::size_t kListMax = (kListLimit - 24) / 16;

// Lists of 16-byte entries: min(wanted, the reply's count) entries, of
// which `take` bytes each.
std::size_t DecodeList(std::span<const std::uint8_t> reply, std::uint32_t wanted, std::size_t take,
                       std::uint8_t* entries) {
  const std::size_t n = std::min<std::size_t>({wanted, GetLe16(&reply[20]), kListMax});
  // Entries stay 16 bytes apart in the output even when only 15 are taken; the last byte then
  // keeps what the caller's buffer held, which is why the list handlers clear it beforehand.
  for (std::size_t i = 0; i < n; ++i) std::memcpy(entries + 16 * i, &reply[24 + 16 * i], take);
  return n;
}

// Row 0 reads the whole list, with the number of rows in reply byte 21. Another row number reads a
// single row, which lands in rows[0] and not at its own index.
void DecodeIpFilter(std::span<const std::uint8_t> reply, std::uint32_t row, const dsc_ip_filter_read& in) {
  if (in.enable) *in.enable = reply[22];
  if (in.mode == 127 && in.extra) *in.extra = reply[23];
  const std::size_t n = row == 0 ? std::min<std::size_t>(reply[21], kMaxPortEntries) : 1;
  // A row is copied only if it lies wholly inside the reply; the 216-byte buffer ends exactly
  // after row 16, as 24 + 12 * 16 = 216.
  for (std::size_t i = 0; i < n && 24 + 12 * (i + 1) <= reply.size(); ++i) {
    std::memcpy(&in.rows[i], &reply[24 + 12 * i], 12);
  }
}

// --- Main-set UDP rows ---

int RunUdpSpec(const UdpCall& call, const UdpSpec& spec) {
  // The largest request size in the tables is 24. A spec with a longer request needs a larger
  // array here, because EncodeUdp writes request_size bytes without knowing the room.
  std::uint8_t request[24] = {};
  std::size_t size = EncodeUdp(spec, static_cast<std::uint8_t>(call.row->code), call.device, call.args, request);
  Bytes reply(spec.limit);
  int rc = UdpExchange(kKindMain, call.set, call.address, {request, size}, reply, call.timing);
  // Rows marked on_failure write the caller's output after a failed exchange too, from a buffer
  // that started as zeros. For the other rows a failure leaves the output untouched.
  if ((rc == kTransportOk || spec.on_failure) && call.args.output) {
    DecodeUdp(spec, reply, call.args, call.args.output);
    if (rc == kTransportOk && call.row->code == 73) ClearOpMode73(Out(call), PortEntries(spec, reply, call.args.first));
  }
  return rc;
}

// Reads the row's spec without a test, so a table row may name this handler only if it has one.
int UdpGeneric(const UdpCall& call) { return RunUdpSpec(call, *call.row->spec); }

int UdpLocate(const UdpCall& call) {
  // These two values are refused before the exchange, so nothing is sent for them.
  if (call.args.first == 128 || call.args.first == 129) return kTransportFailed;
  return RunUdpSpec(call, *call.row->spec);
}

int UdpIdentity(const UdpCall& call) {
  // The request is constant and takes nothing from the device record, because this command is the
  // one that fills the record's identity. Bytes 2 and 3 hold the request's length, 8, high byte
  // first.
  std::uint8_t request[8] = {1, 0, 0, 8, 0, 0, 0, 0};
  std::uint8_t reply[24] = {};
  int rc = UdpExchange(kKindMain, call.set, call.address, request, reply, call.timing);
  if (rc != kTransportOk) return rc;
  // An exchange that worked can still end in -1 here, when the device that answered is not the one
  // the record describes.
  return DecodeIdentity(reply, call.device);
}

int UdpLengthText(const UdpCall& call) {
  Bytes request = MainHeader(3, call.device, 20);
  Bytes reply(535);
  std::size_t got = 0;
  // The received size is asked for because the text is cut to what arrived; the zero-filled rest
  // of the buffer is not handed out as text.
  int rc = UdpExchange(kKindMain, call.set, call.address, request, reply, call.timing, &got);
  if (rc == kTransportOk && call.args.output) DecodeLengthText(reply, got, Out(call));
  return rc;
}

// Serves two ways of ownership. Without `allocate` the caller supplies an array of wanted * 16
// bytes; with it the entries go into a new block, which then belongs to the caller and is released
// with free.
int UdpList(const UdpCall& call, bool allocate) {
  auto* out = static_cast<dsc_list_output*>(call.args.output);
  if (!out || (!allocate && !out->entries)) return kTransportFailed;
  const std::uint32_t wanted = call.args.first;
  Bytes request = MainHeader(static_cast<std::uint8_t>(call.row->code), call.device, 22);
  // The wanted number goes out high byte first, unlike the numeric arguments of the Tail::kArg16
  // rows, and only its low 16 bits are sent.
  PutBe16(request.data() + 20, static_cast<std::uint16_t>(wanted));
  Bytes reply(kListLimit);
  int rc = UdpExchange(kKindMain, call.set, call.address, request, reply, call.timing);
  // Nothing of the caller's output has been changed up to here, so a failed exchange leaves the
  // old list and count in place.
  if (rc != kTransportOk) return rc;
  if (allocate) {
    const std::size_t n = std::min<std::size_t>({wanted, GetLe16(&reply[20]), kListMax});
    // An empty list still gets a block of one entry. A calloc of zero entries may return null,
    // which the next line would take for lack of memory.
    auto* entries = static_cast<std::uint8_t*>(std::calloc(n ? n : 1, 16));
    if (!entries) return kTransportNoMemory;
    out->entries = entries;
  } else {
    // Clears the full wanted length, not just the entries received, so unused entries and the
    // sixteenth byte of used ones read as zero.
    std::memset(out->entries, 0, static_cast<std::size_t>(wanted) * 16);
  }
  // DecodeList works out the same minimum as the allocation above, so the copy fits the new block.
  // out->entries must already be set at this point.
  out->count = static_cast<std::uint32_t>(DecodeList(reply, wanted, allocate ? 16 : 15, out->entries));
  return rc;
}
int UdpList20(const UdpCall& call) { return UdpList(call, false); }
int UdpList38(const UdpCall& call) { return UdpList(call, true); }

// Command 29: the list page by page until page 0 or the wanted number.
int UdpPaged29(const UdpCall& call) {
  auto* out = static_cast<dsc_list_output*>(call.args.output);
  if (!out || !out->entries) return kTransportFailed;
  const std::uint32_t wanted = call.args.first;
  // Clearing once before the loop lets later pages be added behind earlier ones. If a later
  // exchange fails, the entries already taken stay and the count covers them.
  std::memset(out->entries, 0, static_cast<std::size_t>(wanted) * 16);
  out->count = 0;
  std::uint32_t taken = 0;
  std::uint16_t page = 0;
  Bytes reply(kListLimit);
  // With wanted 0 the loop never starts: nothing is sent and the call succeeds with a count of 0.
  while (taken < wanted) {
    Bytes request = MainHeader(29, call.device, 24);
    PutBe16(request.data() + 20, static_cast<std::uint16_t>(wanted - taken));
    PutLe16(request.data() + 22, page);
    int rc = UdpExchange(kKindMain, call.set, call.address, request, reply, call.timing);
    if (rc != kTransportOk) return rc;
    // Each page is appended behind the previous one. With 300 wanted and a first page of 256, the
    // second request asks for 44 and its entries go to byte 16 * 256 = 4096.
    taken += static_cast<std::uint32_t>(DecodeList(reply, wanted - taken, 15, out->entries + 16 * taken));
    out->count = taken;
    const std::uint16_t reply_page = GetLe16(&reply[22]);
    if (reply_page == 0) break;
    // The next request names the page after the one the reply reported: a reply with page 1 is
    // followed by a request for page 2.
    page = static_cast<std::uint16_t>(reply_page + 1);
  }
  return kTransportOk;
}

// Command 81: the accessible-IP list with its enable flag (and the extra
// value of mode 127).
int UdpIpFilter(const UdpCall& call) {
  // The destinations of this read come in through args.input, and args.output is not used. Only
  // `rows` is required; enable and extra may be null.
  const auto* in = static_cast<const dsc_ip_filter_read*>(call.args.input);
  if (!in || !in->rows) return kTransportFailed;
  Bytes request = MainHeader(81, call.device, 21);
  request[20] = static_cast<std::uint8_t>(call.args.first);
  Bytes reply(216);
  int rc = UdpExchange(kKindMain, call.set, call.address, request, reply, call.timing);
  if (rc == kTransportOk) DecodeIpFilter(reply, call.args.first, *in);
  return rc;
}

// The 122 family over UDP.
int UdpFamily(const UdpCall& call) {
  const auto* in = static_cast<const dsc_family_request*>(call.args.input);
  const auto* outputs = static_cast<const dsc_family_outputs*>(call.args.output);
  if (!in || !outputs) return kTransportFailed;
  // 28 bytes are the 20-byte header, a 32-bit word, the class and the key. Keys that return lists
  // or texts add the caller's sizes: one word makes 30, two make 32.
  std::size_t size = 28;
  if (in->klass == 2) {
    switch (in->sub) {
      case 4:
        size = 32;
        break;
      case 5: case 7: case 8: case 10: case 12: case 13:
        size = 30;
        break;
      case 3: case 6: case 11:
        break;
      // An unknown key is refused before sending, since neither its request size nor its reply
      // layout is known here.
      default:
        return kTransportFailed;
    }
  } else if (in->klass != 256) {
    return kTransportFailed;
  }
  Bytes request = MainHeader(122, call.device, size);
  PutLe32(request.data() + 20, 1);
  PutLe16(request.data() + 24, in->klass);
  PutLe16(request.data() + 26, in->sub);
  // The sizes sent are the same ones DecodeFamily later holds the reply against, so the request
  // and the caller's buffers have to agree.
  if (size >= 30) PutLe16(request.data() + 28, in->first_size);
  if (size >= 32) PutLe16(request.data() + 30, in->second_size);
  Bytes reply(FamilyReplyLimit(*in));
  std::size_t got = 0;
  // Class 256 goes through the selecting exchange and has a fixed answer of four bytes at 28.
  // FamilyReplyLimit gives 32 bytes for this class, so the copy lies inside the buffer whatever
  // size was received.
  if (in->klass == 256) {
    int rc = UdpExchangeSelected(call.set, call.address, request, reply, call.timing, 256, 256, &got);
    if (rc == kTransportOk && outputs->first) std::memcpy(outputs->first, reply.data() + 28, 4);
    return rc;
  }
  int rc = UdpExchange(kKindMain, call.set, call.address, request, reply, call.timing, &got);
  if (rc != kTransportOk) return rc;
  // Only the bytes received are passed on, so a short reply is refused and not read as zeros.
  // DecodeFamily's 1 and 0 equal kTransportOk and kTransportFailed.
  return DecodeFamily(*in, std::span(reply).first(got), *outputs);
}

// --- Second-set UDP rows ---

// The common part: command, length, digest of the session's password and
// the record's challenge, hwid and device number.
Bytes SecondRequest(int code, const dsc_device& device, const dsc_second_input& in, std::size_t size) {
  // The common part ends at byte 26, so `size` must be at least 26 and a command's own data starts
  // there. Bytes that no one fills stay zero.
  Bytes r(size, 0);
  // Codes of the second set are the wire command plus 256: 258 travels as 2 and 368 as 112.
  r[0] = static_cast<std::uint8_t>(code - 256);
  PutBe16(r.data() + 2, static_cast<std::uint16_t>(size));
  std::uint8_t challenge[4];
  // In the second set apid serves as the challenge. Its bytes are taken as they lie in memory, the
  // same way SecondExchange stores them, so both sides digest the same four bytes.
  std::memcpy(challenge, &device.apid, 4);
  DigestWith(r.data() + 6, in.password, 16, challenge);
  PutLe16(r.data() + 22, device.hwid);
  PutLe16(r.data() + 24, in.device_number);
  return r;
}

// Every successful second-set exchange renews the record's challenge.
int SecondExchange(const UdpCall& call, std::span<const std::uint8_t> request, std::span<std::uint8_t> reply) {
  int rc = UdpExchange(kKindSecond, call.set, call.address, request, reply, call.timing);
  // Without this copy the next request would carry a digest made from the old challenge. The reply
  // buffer must hold at least 10 bytes; the smallest one used is 18.
  if (rc == kTransportOk) std::memcpy(&call.device.apid, reply.data() + 6, 4);
  return rc;
}

int SecondGeneric(const UdpCall& call) {
  const auto* in = static_cast<const dsc_second_input*>(call.args.input);
  if (!in) return kTransportFailed;
  const SecondSpec& spec = *call.row->second;
  Bytes request = SecondRequest(call.row->code, call.device, *in, spec.request_size);
  // Null fields are no error: the data part then goes out as zeros. The spec has to satisfy 26 +
  // data <= request_size, as in 26 + 406 = 432 for command 316.
  if (spec.data && in->fields) std::memcpy(request.data() + 26, in->fields, spec.data);
  Bytes reply(spec.limit);
  int rc = SecondExchange(call, request, reply);
  // A row with reply_width 0 has nothing for the caller, yet its reply still renewed the
  // challenge.
  if (rc == kTransportOk && spec.reply_width && call.args.output) {
    std::memcpy(call.args.output, reply.data() + spec.reply_from, spec.reply_width);
  }
  return rc;
}

// 257: the information block, no digest.
int SecondInfo(const UdpCall& call) {
  // Needs neither a password nor an earlier challenge, so it can come first and supply the
  // challenge for the commands with a digest. The 80 bytes handed out begin with those same four
  // challenge bytes.
  std::uint8_t request[6] = {1, 0, 0, 6, 0, 0};
  std::uint8_t reply[86] = {};
  int rc = SecondExchange(call, request, reply);
  if (rc == kTransportOk && call.args.output) std::memcpy(call.args.output, reply + 6, 80);
  return rc;
}

// 305 and 306: the locate signal; the challenge is stored whatever the
// outcome.
int SecondLocate(const UdpCall& call) {
  const auto* in = static_cast<const dsc_second_input*>(call.args.input);
  std::uint8_t request[10] = {static_cast<std::uint8_t>(call.row->code - 256), 0, 0, 10, 0, 0};
  PutLe16(request + 6, call.device.hwid);
  // A missing input is accepted here and sends device number 0, since no password is needed.
  PutLe16(request + 8, in ? in->device_number : 0);
  std::uint8_t reply[18] = {};
  // Calls UdpExchange directly because SecondExchange would store the challenge on success only.
  // If the exchange leaves the reply at zeros, the stored challenge becomes 0.
  int rc = UdpExchange(kKindSecond, call.set, call.address, request, reply, call.timing);
  std::memcpy(&call.device.apid, reply + 6, 4);
  return rc;
}

// 312: password change with the device number in both digests.
int SecondPassword(const UdpCall& call) {
  const auto* in = static_cast<const dsc_second_input*>(call.args.input);
  // For this command `fields` points to a structure with the new password, not to raw bytes as in
  // the generic rows.
  const auto* change = in ? static_cast<const dsc_password_change*>(in->fields) : nullptr;
  if (!change) return kTransportFailed;
  Bytes request = SecondRequest(312, call.device, *in, 66);
  // Must follow SecondRequest, which puts the device number into bytes 24 and 25 that are passed
  // here. The change fills the 40 bytes from 26 to the end of the 66.
  PasswordChange(request.data() + 26, in->password, change->fresh, {request.data() + 24, 2}, pf::TickMs());
  std::uint8_t reply[18] = {};
  int rc = SecondExchange(call, request, reply);
  // The request holds material derived from both passwords, so it is wiped after success and
  // failure alike before its memory is released.
  pf::Wipe(request.data(), request.size());
  return rc;
}

// 318: line settings; the fields are the port (u16), the caller's speed
// index, format byte and parity byte.
int SecondLineWrite(const UdpCall& call) {
  const auto* in = static_cast<const dsc_second_input*>(call.args.input);
  const auto* f = in ? static_cast<const std::uint8_t*>(in->fields) : nullptr;
  // The caller's speed is an index into a translation table, so the bound has to be tested before
  // the lookup below.
  if (!f || f[2] >= sizeof kSecondSpeedIndex) return kTransportFailed;
  Bytes request = SecondRequest(318, call.device, *in, 92);
  request[26] = f[0];
  request[27] = f[1];
  // The caller's speed index and format are turned into the device's own numbering; the port bytes
  // go out as given. The rest of the 92-byte request stays zero.
  request[28] = kSecondSpeedIndex[f[2]];
  request[29] = SecondFormatByte(f[3], f[4]);
  std::uint8_t reply[18] = {};
  return SecondExchange(call, request, reply);
}

// 319: line settings read; the output is the speed (u32), format, parity.
int SecondLineRead(const UdpCall& call) {
  const auto* in = static_cast<const dsc_second_input*>(call.args.input);
  if (!in || !call.args.output) return kTransportFailed;
  Bytes request = SecondRequest(319, call.device, *in, 28);
  // The caller counts ports from 1 and this request from 0, so port 3 is sent as 2.
  PutLe16(request.data() + 26, call.args.first - 1);
  std::uint8_t reply[84] = {};
  int rc = SecondExchange(call, request, reply);
  if (rc != kTransportOk) return rc;
  std::uint32_t speed = 0;
  std::uint8_t format = 0, parity = 0;
  // An index outside the speed table is no setting at all.
  if (DecodeSecondLine(reply[20], reply[21], &speed, &format, &parity) != 0) return kTransportFailed;
  // The output is six packed bytes: the speed in 0-3 in the machine's byte order, the format in 4
  // and the parity in 5. The copy also works at an unaligned address.
  std::memcpy(Out(call), &speed, 4);
  Out(call)[4] = format;
  Out(call)[5] = parity;
  return rc;
}

// 321: the 16 operating modes, 18 read as 2.
int SecondModes(const UdpCall& call) {
  // The generic handler has already copied the modes, so the replacement works on the caller's 16
  // bytes, and only after a success that wrote them.
  int rc = SecondGeneric(call);
  if (rc == kTransportOk && call.args.output) {
    for (int i = 0; i < 16; ++i) {
      if (Out(call)[i] == 18) Out(call)[i] = 2;
    }
  }
  return rc;
}

// 368: up to four ports, k entries of 94 bytes.
int SecondPorts(const UdpCall& call) {
  const auto* in = static_cast<const dsc_second_input*>(call.args.input);
  const auto* ports = in ? static_cast<const std::uint8_t*>(in->fields) : nullptr;
  if (!ports || !call.args.output) return kTransportFailed;
  const std::size_t k = std::min<std::uint32_t>(call.args.first, 4);
  Bytes request = SecondRequest(368, call.device, *in, 30);
  // The request has four port slots, and unused ones carry 255. With two ports the slots are p0,
  // p1, 255, 255 and the caller receives 2 * 94 = 188 bytes.
  for (std::size_t i = 0; i < 4; ++i) request[26 + i] = i < k ? ports[i] : 255;
  // Room for the largest answer: 22 bytes and four entries of 94 make 398.
  std::uint8_t reply[398] = {};
  int rc = SecondExchange(call, request, reply);
  if (rc == kTransportOk) std::memcpy(call.args.output, reply + 22, 94 * k);
  return rc;
}

// --- The main UDP table as data ---

constexpr UdpSpec Header(std::uint16_t limit, std::initializer_list<Field> fields, bool on_failure = false,
                         Tail tail = Tail::kNone) {
  UdpSpec s;
  // The header takes 20 bytes and a 16-bit argument two more. Specs with another size set it after
  // this call.
  s.request_size = tail == Tail::kNone ? 20 : 22;
  s.tail = tail;
  s.limit = limit;
  s.on_failure = on_failure;
  // Specs are built as constants, so more fields than the array holds stops the build.
  for (const Field& f : fields) s.fields[s.field_count++] = f;
  return s;
}
constexpr UdpSpec Arg(std::uint16_t limit, std::initializer_list<Field> fields, bool on_failure = false) {
  return Header(limit, fields, on_failure, Tail::kArg16);
}
constexpr UdpSpec Port(std::uint16_t size, std::uint16_t limit, std::uint16_t entry, std::uint16_t take = 0,
                       Copy kind = Copy::kRaw) {
  UdpSpec s;
  s.request_size = size;
  s.tail = Tail::kPort;
  s.limit = limit;
  s.entry = entry;
  // A `take` of 0 means the whole entry. A smaller value copies just the front of each entry, and
  // DecodeUdp zeroes the remainder.
  s.take = take ? take : entry;
  s.entry_kind = kind;
  return s;
}
constexpr UdpSpec PortFields(std::uint16_t limit, std::initializer_list<Field> fields) {
  UdpSpec s = Header(limit, fields, false, Tail::kPort);
  // Header gives 22 bytes for any tail; this form sends the port alone, hence 21. No entry size is
  // set, so the reply is read through its fields and not as a list.
  s.request_size = 21;
  return s;
}

// The arguments are the offset in the reply and then the offset in the output: U32(72, 52) moves
// reply bytes 72-75 to output bytes 52-55.
constexpr Field U32(std::uint16_t from, std::uint16_t to) { return {from, 4, to}; }
constexpr Field U16(std::uint16_t from, std::uint16_t to) { return {from, 2, to}; }
constexpr Field Raw(std::uint16_t from, std::uint16_t width, std::uint16_t to) { return {from, width, to}; }
constexpr Field Text(std::uint16_t from, std::uint16_t width, std::uint16_t to) {
  return {from, width, to, Copy::kText};
}

constexpr UdpSpec kU2 = Arg(20, {});
constexpr UdpSpec kU4 = Header(24, {U32(20, 0)});
constexpr UdpSpec kU7 = Header(64, {Raw(20, 44, 0)});
// A text is closed with a zero byte behind it, so a full 40 characters need 41 bytes of output.
// Command 27 takes 39 and therefore fits in 40.
constexpr UdpSpec kU16 = Header(60, {Text(20, 40, 0)});
constexpr UdpSpec kU17 = Header(68, {Raw(20, 48, 0)});
// Two reply bytes become a 32-bit 0 or 1, so the output has to hold four bytes.
constexpr UdpSpec kU18 = Header(22, {{20, 2, 0, Copy::kNonZero16}});
// Reads the same word as kU23 but also writes it after a failed exchange; the flag is the only
// difference.
constexpr UdpSpec kU19 = Header(22, {U16(20, 0)}, true);
// Not a straight copy: reply bytes 70 and 71 are left out, and output bytes 50 and 51 are not
// written.
constexpr UdpSpec kU21 = Header(76, {Raw(20, 40, 0), U32(60, 40), U16(64, 44), Raw(66, 4, 46), U32(72, 52)});
constexpr UdpSpec kU22 = Header(36, {U32(20, 0), U32(24, 4), U32(28, 8), U16(32, 12), U16(34, 14)});
constexpr UdpSpec kU23 = Header(22, {U16(20, 0)});
constexpr UdpSpec kU25 = Header(22, {U16(20, 0)}, true);
constexpr UdpSpec kU26 = Header(36, {Raw(20, 16, 0)}, true);
constexpr UdpSpec kU27 = Header(60, {Text(20, 39, 0)}, true);
constexpr UdpSpec kU28 = Header(28, {U32(20, 0), U32(24, 4)}, true);
constexpr UdpSpec kU33 = Arg(24, {U32(20, 0)});
constexpr UdpSpec kU36 = Arg(21, {Raw(20, 1, 0)});
constexpr UdpSpec kU37 = Arg(64, {Raw(20, 40, 0), U16(60, 40), U16(62, 42)});
constexpr UdpSpec kU39 = Arg(28, {U32(20, 0), U32(24, 4)}, true);
// The SNMP record: community texts in the order the device keeps them.
constexpr UdpSpec kU40 = Header(184, {Raw(20, 1, 0), Raw(24, 40, 4), Raw(104, 40, 44), Raw(64, 40, 84),
                                      Raw(144, 40, 124)},
                                true);
constexpr UdpSpec kU41 = Header(384, {Raw(20, 40, 0), U32(60, 40), Raw(64, 320, 44)}, true);
constexpr UdpSpec kU43 = Arg(28, {U32(20, 0), U32(24, 4)});
// Reply bytes 21 and 22 are not passed on, and output bytes 1 and 2 keep what the caller had
// there.
constexpr UdpSpec kU44 = Header(264, {Raw(20, 1, 0), Raw(23, 1, 3), Raw(24, 240, 4)}, true);
// Entries are 8 bytes apart but only 6 are taken, so the caller sees zeros in the last two. The
// limit leaves room for (152 - 24) / 8 = 16 entries.
constexpr UdpSpec kU49 = Port(22, 152, 8, 6);
constexpr UdpSpec kU50 = Port(22, 40, 1);
constexpr UdpSpec kU53 = Port(21, 40, 1);
constexpr UdpSpec kU54 = Port(21, 280, 16);
// The limit holds exactly one entry, 24 + 80 = 104, so even a request for port 0 yields no more
// than one.
constexpr UdpSpec kU58 = Port(21, 104, 80);
constexpr UdpSpec kU64 = PortFields(208, {Raw(24, 184, 0)});
// One-byte entries grow to 32 bits in the output, so 16 of them need 64 bytes there.
constexpr UdpSpec kU65 = Port(21, 40, 1, 1, Copy::kSignExtend);
constexpr UdpSpec kU66 = Port(22, 152, 8);
constexpr UdpSpec kU68 = Port(21, 88, 2);
constexpr UdpSpec kU71 = Port(21, 152, 8);
constexpr UdpSpec kU72 = PortFields(196, {Raw(24, 172, 0)});
constexpr UdpSpec kU73 = Port(21, 858, 52);
constexpr UdpSpec kU74 = Port(24, 728, 44);
constexpr UdpSpec kU75 = Port(24, 664, 40);
constexpr UdpSpec kU76 = Port(24, 152, 8);
constexpr UdpSpec kU77 = Port(22, 216, 12);
constexpr UdpSpec kU79 = Port(21, 216, 12);
constexpr UdpSpec kU82 = Header(28, {U16(20, 0), U16(22, 2), U16(24, 4), U16(26, 6)}, true);
constexpr UdpSpec kU83 = Port(21, 88, 4);
constexpr UdpSpec kU84 = Header(24, {Raw(20, 1, 0)});
constexpr UdpSpec kU86 = Header(28, {U32(20, 0)});
constexpr UdpSpec kU113 = Port(24, 216, 12);
constexpr UdpSpec kU114 = Port(24, 280, 16);

// The numbers are the request size, the data bytes placed at 26, the reply limit, and the offset
// and width of the part handed out. The defaults describe a command that returns nothing but its
// status and a new challenge.
constexpr SecondSpec Second(std::uint16_t size, std::uint16_t data, std::uint16_t limit = 18,
                            std::uint16_t from = 0, std::uint16_t width = 0) {
  return {size, data, limit, from, width};
}
constexpr SecondSpec kU258 = Second(26, 0);
constexpr SecondSpec kU307 = Second(34, 8);
constexpr SecondSpec kU308 = Second(30, 4);
constexpr SecondSpec kU310 = Second(56, 30);
constexpr SecondSpec kU311 = Second(42, 16);
constexpr SecondSpec kU315 = Second(28, 0, 424, 18, 406);
// Writes a record of 406 bytes, the size that command 315 reads.
constexpr SecondSpec kU316 = Second(432, 406, 22);
constexpr SecondSpec kU321 = Second(26, 0, 34, 18, 16);
// One data byte in a 28-byte request: byte 27 stays zero. The answer is the single byte at 18.
constexpr SecondSpec kU325 = Second(28, 1, 20, 18, 1);

// The columns are code, handler, main spec, second spec and reply limit. The limit is filled in
// only where both specs are null and has to match the handler's reply buffer, because
// DecodeUdpReply sizes its copy from it.
constexpr UdpRow kUdpRows[] = {
    {1, UdpIdentity, nullptr, nullptr, 24},
    {2, UdpLocate, &kU2},
    {3, UdpLengthText, nullptr, nullptr, 535},
    {4, UdpGeneric, &kU4},
    {7, UdpGeneric, &kU7},
    {16, UdpGeneric, &kU16},
    {17, UdpGeneric, &kU17},
    {18, UdpGeneric, &kU18},
    {19, UdpGeneric, &kU19},
    {20, UdpList20, nullptr, nullptr, 4120},
    {21, UdpGeneric, &kU21},
    {22, UdpGeneric, &kU22},
    {23, UdpGeneric, &kU23},
    {24, UdpGeneric, &kU23},
    {25, UdpGeneric, &kU25},
    {26, UdpGeneric, &kU26},
    {27, UdpGeneric, &kU27},
    {28, UdpGeneric, &kU28},
    {29, UdpPaged29, nullptr, nullptr, 4120},
    {33, UdpGeneric, &kU33},
    {34, UdpGeneric, &kU33},
    {35, UdpGeneric, &kU33},
    {36, UdpGeneric, &kU36},
    {37, UdpGeneric, &kU37},
    {38, UdpList38, nullptr, nullptr, 4120},
    {39, UdpGeneric, &kU39},
    {40, UdpGeneric, &kU40},
    {41, UdpGeneric, &kU41},
    {43, UdpGeneric, &kU43},
    {44, UdpGeneric, &kU44},
    {49, UdpGeneric, &kU49},
    {50, UdpGeneric, &kU50},
    {52, UdpGeneric, &kU50},
    {53, UdpGeneric, &kU53},
    {54, UdpGeneric, &kU54},
    {55, UdpGeneric, &kU54},
    {58, UdpGeneric, &kU58},
    {64, UdpGeneric, &kU64},
    {65, UdpGeneric, &kU65},
    {66, UdpGeneric, &kU66},
    {68, UdpGeneric, &kU68},
    {69, UdpGeneric, &kU68},
    {70, UdpGeneric, &kU53},
    {71, UdpGeneric, &kU71},
    {72, UdpGeneric, &kU72},
    {73, UdpGeneric, &kU73},
    {74, UdpGeneric, &kU74},
    {75, UdpGeneric, &kU75},
    {76, UdpGeneric, &kU76},
    {77, UdpGeneric, &kU77},
    {78, UdpGeneric, &kU71},
    {79, UdpGeneric, &kU79},
    {81, UdpIpFilter, nullptr, nullptr, 216},
    {82, UdpGeneric, &kU82},
    {83, UdpGeneric, &kU83},
    {84, UdpGeneric, &kU84},
    {85, UdpGeneric, &kU84},
    {86, UdpGeneric, &kU86},
    {113, UdpGeneric, &kU113},
    {114, UdpGeneric, &kU114},
    {122, UdpFamily, nullptr, nullptr, 65535},
    {257, SecondInfo, nullptr, nullptr, 86},
    {258, SecondGeneric, nullptr, &kU258},
    {305, SecondLocate, nullptr, nullptr, 18},
    {306, SecondLocate, nullptr, nullptr, 18},
    {307, SecondGeneric, nullptr, &kU307},
    {308, SecondGeneric, nullptr, &kU308},
    {310, SecondGeneric, nullptr, &kU310},
    {311, SecondGeneric, nullptr, &kU311},
    {312, SecondPassword, nullptr, nullptr, 18},
    {315, SecondGeneric, nullptr, &kU315},
    {316, SecondGeneric, nullptr, &kU316},
    {318, SecondLineWrite, nullptr, nullptr, 18},
    {319, SecondLineRead, nullptr, nullptr, 84},
    {321, SecondModes, nullptr, &kU321},
    {325, SecondGeneric, nullptr, &kU325},
    {368, SecondPorts, nullptr, nullptr, 398},
};
// Adding or removing a row means changing this number too, or the build stops.
static_assert(std::size(kUdpRows) == 77);

}  // namespace

// `out` must have room for spec.request_size bytes. The header is copied first and the tail then
// overwrites bytes from 20 on, so the order cannot be swapped.
std::size_t EncodeUdp(const UdpSpec& spec, std::uint8_t command, const dsc_device& device, const dsc_args& args,
                      std::uint8_t* out) {
  Bytes header = MainHeader(command, device, spec.request_size);
  std::memcpy(out, header.data(), header.size());
  switch (spec.tail) {
    case Tail::kNone:
      break;
    case Tail::kArg16:
      PutLe16(out + 20, args.first);
      break;
    case Tail::kArgBe16:
      PutBe16(out + 20, static_cast<std::uint16_t>(args.first));
      break;
    case Tail::kPort:
      out[20] = static_cast<std::uint8_t>(args.first);
      // Requests of 21 bytes end with the port, and writing `second` there would run past the size
      // being sent.
      if (spec.request_size >= 22) out[21] = static_cast<std::uint8_t>(args.second);
      break;
  }
  return header.size();
}

void DecodeFields(std::span<const Field> fields, std::span<const std::uint8_t> reply, void* output) {
  auto* out = static_cast<std::uint8_t*>(output);
  for (const Field& f : fields) {
    // A field that reaches beyond the reply is skipped and its output bytes keep their old value.
    // The handlers pass a buffer of the full limit, so this matters for callers with shorter
    // replies.
    if (f.from + f.width > reply.size()) continue;
    const std::uint8_t* p = reply.data() + f.from;
    switch (f.kind) {
      case Copy::kText: {
        std::size_t n = 0;
        while (n < f.width && p[n]) ++n;
        std::memcpy(out + f.to, p, n);
        out[f.to + n] = 0;
        break;
      }
      case Copy::kNonZero16: {
        // The flag is widened to 32 bits: any nonzero word counts as 1, so 0x0100 gives 1 as well.
        std::uint32_t v = GetLe16(p) != 0 ? 1 : 0;
        std::memcpy(out + f.to, &v, 4);
        break;
      }
      case Copy::kBe32: {
        std::uint32_t v = GetBe32(p);
        std::memcpy(out + f.to, &v, 4);
        break;
      }
      default:
        std::memcpy(out + f.to, p, f.width);
        break;
    }
  }
}

void DecodeUdp(const UdpSpec& spec, std::span<const std::uint8_t> reply, const dsc_args& args, void* output) {
  DecodeFields({spec.fields, spec.field_count}, reply, output);
  // Specs made of fields alone are finished here; what follows handles lists of entries starting
  // at byte 24.
  if (!spec.entry || reply.size() < 24) return;
  auto* out = static_cast<std::uint8_t*>(output);
  // The same count as in PortEntries; a change to one has to be made in the other. An entry for a
  // single port is written at the start of the output, whatever the port number.
  std::size_t count = args.first == 0 ? std::min<std::size_t>(reply[21], kMaxPortEntries) : 1;
  count = std::min(count, (reply.size() - 24) / spec.entry);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = reply.data() + 24 + spec.entry * i;
    if (spec.entry_kind == Copy::kSignExtend) {
      // The byte is read as signed, so 0xFF becomes -1 and not 255. Output values lie 4 bytes
      // apart here, not spec.entry.
      std::int32_t v = static_cast<std::int8_t>(e[0]);
      std::memcpy(out + 4 * i, &v, 4);
    } else {
      // Clearing before the copy gives defined zeros behind `take` bytes.
      std::memset(out + spec.entry * i, 0, spec.entry);
      std::memcpy(out + spec.entry * i, e, spec.take);
    }
  }
}

std::size_t FamilyReplyLimit(const dsc_family_request& r) {
  // Replies never exceed one datagram, whatever sizes the caller names.
  constexpr std::size_t kDatagram = 65536;
  // 28 bytes of header and key plus a 16-bit count or value. This is also the size for key 3.
  std::size_t limit = 30;
  if (r.klass == 256) return 32;
  switch (r.sub) {
    case 4:
      // Two length words explain the 32: sizes of 100 and 50 give 182 bytes.
      limit = std::size_t{r.first_size} + r.second_size + 32;
      break;
    case 5: case 10: case 12:
      limit = 2 * std::size_t{r.first_size} + 30;
      break;
    case 6:
      limit = 40;
      break;
    case 7:
      limit = 134 * std::size_t{r.first_size} + 30;
      break;
    case 8:
      limit = 226 * std::size_t{r.first_size} + 30;
      break;
    case 11:
      // 28 bytes and the fixed record of 648.
      limit = 676;
      break;
    case 13:
      limit = 4 * std::size_t{r.first_size} + 30;
      break;
    default:
      break;
  }
  // Needed because the sizes come from the caller: 65535 rows of 134 bytes would ask for more than
  // 8 MB.
  return std::min(limit, kDatagram);
}

// Expects just the bytes received and returns 1 when the reply is whole and fits the caller's
// sizes, otherwise 0. With count_when_refused the reply's own count or lengths are reported even
// if they exceed those sizes, which tells the caller how much room is needed. Null outputs are
// skipped.
int DecodeFamily(const dsc_family_request& r, std::span<const std::uint8_t> reply, const dsc_family_outputs& o,
                 bool count_when_refused) {
  auto fits = [&](std::size_t at, std::size_t n) { return at + n <= reply.size(); };
  auto list = [&](std::size_t entry) {
    if (!fits(28, 2)) return 0;
    const std::size_t n = GetLe16(reply.data() + 28);
    if (count_when_refused && o.first) PutLe16(static_cast<std::uint8_t*>(o.first), static_cast<std::uint32_t>(n));
    // Both tests come before the entries are copied, so a refused reply never leaves a partly
    // filled list. Three entries of 134 bytes need 30 + 402 = 432 bytes of reply.
    if (n > r.first_size || !fits(30, n * entry)) return 0;
    // An empty list is a success: the count is written as 0 and no entries are copied.
    if (o.first) PutLe16(static_cast<std::uint8_t*>(o.first), static_cast<std::uint32_t>(n));
    if (o.second && n) std::memcpy(o.second, reply.data() + 30, n * entry);
    return 1;
  };
  switch (r.sub) {
    case 3:
      if (!fits(28, 2)) return 0;
      if (o.first) std::memcpy(o.first, reply.data() + 28, 2);
      return 1;
    case 4: {
      if (!fits(28, 2)) return 0;
      const std::size_t l1 = GetLe16(reply.data() + 28);
      if (count_when_refused && o.lengths) o.lengths[0] = static_cast<std::uint16_t>(l1);
      // The extra 2 covers the second length word, which sits right behind the first text and is
      // read next.
      if (l1 > r.first_size || !fits(30, l1 + 2)) return 0;
      // The position depends on the first text: with l1 = 5 the second length is at 35 and its
      // text starts at 37.
      const std::size_t l2 = GetLe16(reply.data() + 30 + l1);
      if (count_when_refused && o.lengths) o.lengths[1] = static_cast<std::uint16_t>(l2);
      if (l2 > r.second_size || !fits(32 + l1, l2)) return 0;
      // Copying waits until both lengths have passed, so a bad second text does not leave the
      // first one changed.
      if (o.first && l1) std::memcpy(o.first, reply.data() + 30, l1);
      if (o.second && l2) std::memcpy(o.second, reply.data() + 32 + l1, l2);
      if (o.lengths) {
        o.lengths[0] = static_cast<std::uint16_t>(l1);
        o.lengths[1] = static_cast<std::uint16_t>(l2);
      }
      return 1;
    }
    case 5: case 10: case 12:
      return list(2);
    case 6:
      // Ten bytes hold one 16-bit and two 32-bit values, at 28, 30 and 34, each copied in wire
      // order.
      if (!fits(28, 10)) return 0;
      if (o.first) std::memcpy(o.first, reply.data() + 28, 2);
      if (o.second) std::memcpy(o.second, reply.data() + 30, 4);
      if (o.third) std::memcpy(o.third, reply.data() + 34, 4);
      return 1;
    case 7:
      return list(134);
    case 8:
      return list(194);
    case 11:
      if (!fits(28, 648)) return 0;
      if (o.first) std::memcpy(o.first, reply.data() + 28, 648);
      return 1;
    case 13:
      return list(4);
    default:
      return 0;
  }
}

// Packs format and parity into one byte. Each part has bits of its own, so the additions never
// carry. Format 0x1F with parity 2 gives 8 + 3, then 0x10, then 0x80, in all 0x9B, which
// DecodeSecondLine turns back into 0x1F and 2.
std::uint8_t SecondFormatByte(std::uint8_t f, std::uint8_t p) {
  std::uint8_t c = 0;
  // Bit 4 of the format becomes 8 when one of the low two bits is set and 4 when both are clear;
  // decoding accepts either.
  if (f & 4) c = (f & 3) ? 8 : 4;
  c = static_cast<std::uint8_t>(c + (f & 3));
  if ((f & 0x38) == 0x18) c = static_cast<std::uint8_t>(c + 0x10);
  if ((f & 0x38) == 0x08) c = static_cast<std::uint8_t>(c + 0x20);
  if (p == 1) c = static_cast<std::uint8_t>(c + 0x40);
  if (p == 2) c = static_cast<std::uint8_t>(c + 0x80);
  return c;
}

int DecodeSecondLine(std::uint8_t index, std::uint8_t c, std::uint32_t* speed, std::uint8_t* format,
                     std::uint8_t* parity) {
  // Tested before any output is written, so the caller's values survive a bad index. Success is 0
  // here, not 1 as with the transport codes.
  if (index >= std::size(kSecondLineSpeed)) return -1;
  *speed = kSecondLineSpeed[index];
  *parity = (c & 0x40) ? 1 : (c & 0x80) ? 2 : 0;
  std::uint8_t f = static_cast<std::uint8_t>(c & 3);
  // Both 4 and 8 stand for the same format bit: 0x0B has low bits 3 and the 8, which gives 7.
  if (c & 0x0C) f = static_cast<std::uint8_t>(f + 4);
  if ((c & 0x30) == 0x10) f = static_cast<std::uint8_t>(f + 0x18);
  if ((c & 0x30) == 0x20) f = static_cast<std::uint8_t>(f + 8);
  *format = f;
  return 0;
}

// Decodes a reply that the caller already has, without sending anything. Output layouts match
// those of the handlers, but lists are written into the caller's entries and nothing is allocated.
int DecodeUdpReply(int code, std::span<const std::uint8_t> received, dsc_device& device, const dsc_args& args) {
  const UdpRow* row = FindUdpRow(code);
  // A code without a row has nothing to decode, which counts as success and leaves the output
  // untouched.
  if (!row) return kTransportOk;
  std::size_t limit = row->spec ? row->spec->limit : row->second ? row->second->limit : row->limit;
  if (code == 122) {
    // The size of a family reply depends on the request, so the table's limit is replaced; without
    // the request the reply cannot be judged.
    const auto* in = static_cast<const dsc_family_request*>(args.input);
    if (!in) return kTransportFailed;
    limit = FamilyReplyLimit(*in);
  }
  const std::size_t got = std::min(received.size(), limit);
  // Copying into a zero-filled buffer of the full limit lets the decoders read fixed offsets even
  // when the reply is short; bytes beyond the limit are dropped.
  Bytes reply(limit, 0);
  std::memcpy(reply.data(), received.data(), got);
  auto* out = static_cast<std::uint8_t*>(args.output);
  switch (code) {
    case 1:
      return DecodeIdentity(reply, device);
    case 3:
      if (out) DecodeLengthText(reply, got, out);
      return kTransportOk;
    case 20:
    case 29:
    case 38: {
      auto* list = static_cast<dsc_list_output*>(args.output);
      if (!list || !list->entries) return kTransportFailed;
      // The caller's array is not cleared here, so for commands 20 and 29 the sixteenth byte of an
      // entry keeps its old value. For command 29 this is one page, written from the first entry
      // on.
      list->count = static_cast<std::uint32_t>(DecodeList(reply, args.first, code == 38 ? 16 : 15, list->entries));
      return kTransportOk;
    }
    case 81: {
      const auto* in = static_cast<const dsc_ip_filter_read*>(args.input);
      if (!in || !in->rows) return kTransportFailed;
      DecodeIpFilter(reply, args.first, *in);
      return kTransportOk;
    }
    case 122: {
      const auto* in = static_cast<const dsc_family_request*>(args.input);
      const auto* outputs = static_cast<const dsc_family_outputs*>(args.output);
      if (!outputs) return kTransportFailed;
      if (in->klass == 256) {
        if (outputs->first) std::memcpy(outputs->first, &reply[28], 4);
        return kTransportOk;
      }
      return DecodeFamily(*in, std::span(reply).first(got), *outputs);
    }
    case 257:
      if (out) std::memcpy(out, &reply[6], 80);
      break;
    case 319: {
      std::uint32_t speed = 0;
      std::uint8_t format = 0, parity = 0;
      // Returns before the challenge is stored, so a bad speed index leaves the device record as
      // it was, unlike in SecondLineRead.
      if (DecodeSecondLine(reply[20], reply[21], &speed, &format, &parity) != 0) return kTransportFailed;
      if (out) {
        std::memcpy(out, &speed, 4);
        out[4] = format;
        out[5] = parity;
      }
      break;
    }
    case 368:
      // The copy is capped at four entries, as in SecondPorts, because the buffer holds no more:
      // 22 + 4 * 94 = 398.
      if (out) std::memcpy(out, &reply[22], 94 * std::min<std::uint32_t>(args.first, 4));
      break;
    default:
      if (row->spec && out) {
        DecodeUdp(*row->spec, reply, args, out);
        // Follows DecodeUdp, which would otherwise put the hidden words back into the output.
        if (code == 73) ClearOpMode73(out, PortEntries(*row->spec, reply, args.first));
      } else if (row->second && row->second->reply_width && out) {
        std::memcpy(out, &reply[row->second->reply_from], row->second->reply_width);
        if (code == 321) {
          for (int i = 0; i < 16; ++i) {
            if (out[i] == 18) out[i] = 2;
          }
        }
      }
      break;
  }
  // The second-set cases leave the switch with break and not return so that they reach this line.
  // The challenge is renewed even if the caller wanted no output.
  if (code >= 257) std::memcpy(&device.apid, &reply[6], 4);
  return kTransportOk;
}

// The view refers to a constant table that lives as long as the program, so callers may keep it.
std::span<const UdpRow> UdpTable() { return kUdpRows; }

// A linear search through the table, which needs no sorted order; an unknown code gives null. The
// pointer refers to the constant table and is never freed.
const UdpRow* FindUdpRow(int code) {
  for (const UdpRow& row : kUdpRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace plugins::legacy
