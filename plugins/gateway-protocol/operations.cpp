/*
 * Turns each public read into one or more UDP exchanges with the device of an attached session and
 * maps the transport result to an API code. Reads that need only a number go through Read or
 * PortRead, while those that send a record or several values fill a dsc_udp_args and go through
 * ReadArgs. These helpers look up the session, so the small wrappers check only their own
 * pointers. The reads that change the session's timing or work on the answer look the session up
 * themselves.
 */
#include "plugins/gateway-protocol/operations.hpp"

#include <cstring>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/credentials.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/udp_rows.hpp"
#include "plugins/gateway-protocol/udp_table.hpp"

namespace plugins::gateway {
namespace {

// Accepts 0 to 64 and 255; 65 to 254 and negative numbers are refused, so the cast to unsigned in
// PortRead never sees a negative value.
bool ValidPort(std::int32_t port) { return port == kDefaultPort || (port >= 0 && port <= kLastPort); }

// A null session means either that the library is not started or that the slot is bad or free, and
// the two get different codes. The session's own timing governs the exchange.
int Read(int session, std::uint16_t code, std::uint32_t argument, void* out0, void* out1 = nullptr) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  return dsc_MapResult(dsc_DispatchUdp(code, *s->device, argument, out0, out1, s->timing));
}

int PortRead(int session, std::uint16_t code, std::int32_t port, void* out0, void* out1 = nullptr) {
  if (!ValidPort(port)) return kBadArgument;
  return Read(session, code, static_cast<std::uint32_t>(port), out0, out1);
}

}  // namespace

// Only the low 16 bits are sent: 0x12345 goes out as 0x2345. No output is expected, hence the
// null.
int dsc_Locate(int session, std::uint32_t value) { return Read(session, 2, value & 0xffff, nullptr); }

// The pointer is checked before the session, so a null gives kBadArgument even when the library is
// not started. The short wrappers below keep the same order.
int dsc_GetName(int session, char name[40]) { return name ? Read(session, 16, 0, name) : kBadArgument; }

int dsc_GetKernelInfo(int session, dsc_kernel_info* out) { return out ? Read(session, 22, 0, out) : kBadArgument; }

int dsc_GetConsole(int session, std::uint32_t* flags) { return flags ? Read(session, 25, 0, flags) : kBadArgument; }

int dsc_GetTimeZone(int session, std::uint32_t* first, std::uint32_t* second) {
  return first && second ? Read(session, 28, 0, first, second) : kBadArgument;
}

int dsc_GetNetmask(int session, std::int32_t port, std::uint32_t* netmask) {
  return netmask ? PortRead(session, 34, port, netmask) : kBadArgument;
}

int dsc_GetGateway(int session, std::int32_t port, std::uint32_t* gateway) {
  return gateway ? PortRead(session, 35, port, gateway) : kBadArgument;
}

int dsc_GetIPConfig(int session, std::int32_t port, std::uint32_t* mode) {
  return mode ? PortRead(session, 36, port, mode) : kBadArgument;
}

int dsc_GetDNS(int session, std::int32_t port, std::uint32_t* first, std::uint32_t* second) {
  return first && second ? PortRead(session, 39, port, first, second) : kBadArgument;
}

int dsc_GetAutoWarning(int session, std::uint16_t flags[4]) {
  return flags ? Read(session, 82, 0, flags) : kBadArgument;
}

// Makes two reads: the kernel flags, which tell whether the community is masked, and then the
// settings. The flags start at zero, and a failure of the first read does not stop the second.
int dsc_GetSNMP(int session, std::uint8_t record[kSnmpRecordSize]) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  if (!record) return kBadArgument;
  // Without the kernel flags the community is taken as sent.
  dsc_kernel_info kernel;
  (void)dsc_GetKernelInfo(session, &kernel);
  int rc = dsc_DispatchUdp(40, *s->device, 0, record, nullptr, s->timing);
  // An unmasked record goes back just as it was received; only a successful read with the flag set
  // continues to the unmasking.
  if (rc != kTransportOk || !(kernel.flags & kMaskedCommunityFlag)) return dsc_MapResult(rc);
  std::uint8_t digest[16];
  char key[33];
  // The 16 digest bytes become 32 lowercase hexadecimal digits, one for each masked byte.
  md5_Digest(digest, s->device->mac, sizeof s->device->mac);
  dsc_HexLower(digest, sizeof digest, key);
  std::uint8_t masked[32];
  // The masked bytes must be copied out before the field is cleared. The clearing covers all 40
  // bytes of the field, 4 to 43, while only 32 are unmasked, so its last 8 stay zero.
  std::memcpy(masked, record + 4, sizeof masked);
  std::memset(record + 4, 0, 40);
  // XOR with the digit's character code undoes the mask: 0x11 under the digit 'a' (0x61) gives
  // 0x70, the letter 'p'. A masked byte equal to its digit gives zero.
  for (std::size_t i = 0; i < sizeof masked; ++i) record[4 + i] = static_cast<std::uint8_t>(masked[i] ^ key[i]);
  platform::Wipe(masked, sizeof masked);
  platform::Wipe(key, sizeof key);
  return kOk;
}

int dsc_GetFamily(int session, const legacy::dsc_family_request& request, const legacy::dsc_family_outputs& outputs) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  return dsc_MapResult(dsc_ReadFamily(*s->device, s->timing, request, outputs));
}

int dsc_GetSerialNumber(int session, dsc_serial_number* out) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  if (!out) return kBadArgument;
  // Cleared before the exchange so that a failed read does not leave an older serial number in the
  // text.
  std::memset(out->text, 0, sizeof out->text);
  const std::uint32_t retries = s->timing.retries;
  // The retry count lives in the session, so it is lowered for this one exchange and put back
  // whatever the result: a session set to 3 is at 3 again on return.
  s->timing.retries = 1;
  int rc = dsc_DispatchUdp(122, *s->device, 0, out, nullptr, s->timing, 1);
  s->timing.retries = retries;
  return dsc_MapResult(rc);
}

namespace {

// The counterpart of Read for commands whose input or output does not fit a single number and two
// pointers.
int ReadArgs(int session, std::uint16_t code, const dsc_udp_args& args) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  return dsc_MapResult(dsc_DispatchUdp(code, *s->device, args, s->timing));
}

// The record lives on this stack frame, which is enough because the exchange is over when ReadArgs
// returns.
int SubRead(int session, std::uint16_t code, std::uint32_t sub, void* out) {
  if (!out) return kBadArgument;
  dsc_sub_record record;
  record.sub = sub;
  dsc_udp_args args;
  args.input = &record;
  args.output = out;
  return ReadArgs(session, code, args);
}

}  // namespace

int dsc_GetSecurityInfo(int session, dsc_security_info* info) {
  // The record carries pointers to two buffers that the caller supplies; both must be set before
  // the call.
  if (!info || !info->first || !info->second) return kBadArgument;
  dsc_udp_args args;
  args.output = info;
  return ReadArgs(session, 3, args);
}

int dsc_GetAccessibleIP(int session, std::uint32_t row, std::uint32_t* enable, std::uint32_t* extended,
                        std::uint8_t out_row[12]) {
  if (!enable || !extended || !out_row) return kBadArgument;
  // Row 0 answers with the whole list: it lands here, not in the caller's
  // one row.
  std::uint8_t rows[kMaxPortRecords * kAccessRowSize] = {};
  // The two values are also received in locals, so a failed read leaves all three of the caller's
  // outputs unchanged.
  std::uint32_t on = 0, ext = 0;
  dsc_access_read in{&row, &on, &ext};
  dsc_udp_args args;
  args.input = &in;
  args.output = rows;
  int rc = ReadArgs(session, 81, args);
  if (rc != kOk) return rc;
  *enable = on;
  *extended = ext;
  // For row 0 this is the first row of the list; for any other it is the single row asked for.
  std::memcpy(out_row, rows, kAccessRowSize);
  return kOk;
}

int dsc_GetFirmwareBuild90(int session, std::uint8_t date[4]) { return SubRead(session, 90, 9, date); }

int dsc_GetFirmwareBuild91(int session, std::uint8_t date[4]) { return SubRead(session, 91, 41, date); }

int dsc_GetFirmwareBuild92(int session, std::uint8_t record[16]) {
  if (!record) return kBadArgument;
  // ReadArgs would find a bad session too, but only after the record had been changed; checking
  // here leaves it untouched in that case.
  if (!AttachedSession(session)) return dsc_Started() ? kBadArgument : kFailed;
  std::memset(record + 12, 0, 4);
  dsc_key_record key;
  key.key = 1;
  dsc_udp_args args;
  args.input = &key;
  args.output = record;
  return ReadArgs(session, 92, args);
}

}  // namespace plugins::gateway
