/*
 * Turns each security setting into a read or write of one keyed record, passed to dsc_GetFamily or
 * dsc_SetFamily. Every operation first asks Refusal about the session, then checks its arguments,
 * so a bad session is reported ahead of a bad pointer. Counted lists share ListRead and ListWrite,
 * while the other records are laid out by their own functions. Trap rows and the SNMP agent record
 * carry encrypted credentials: they are opened or encrypted in a work copy, which is wiped once it
 * has held clear text.
 */
#include "plugins/gateway-protocol/family.hpp"

#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/credentials.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/platform/crypto.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;
using Bytes = std::vector<std::uint8_t>;

// Positions within one trap row: the community takes bytes 2 to 33, exactly one 32-byte unit of
// credential version 2, and byte 162 tells whether it is encrypted.
constexpr std::size_t kTrapCommunity = 2, kTrapCommunitySize = 32, kTrapVersion = 162;

// Low byte first, whatever the host's own order: 0x0102 is appended as 02 01.
void Append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Append32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The session's refusal before the arguments are looked at: -5 (or -1
// before start-up) for a bad session, -12 for a write without a login.
int Refusal(int session, bool write) {
  dsc_session* s = AttachedSession(session);
  if (!s) return dsc_Started() ? kBadArgument : kFailed;
  // Only writes need the connection; a read passes with an attached session that has no socket.
  if (write && s->socket == platform::kInvalidSocket) return kNotLoggedIn;
  return kOk;
}

int ListRead(int session, std::uint16_t key, std::uint16_t max, std::uint16_t* count, void* items) {
  // Shared by the list settings; `key` picks the record. A maximum of 0 may come with null items,
  // but the count always needs a place, because it is stored even when the list is too long.
  if (int r = Refusal(session, false); r != kOk) return r;
  if (!count || (max > 0 && !items)) return kBadArgument;
  legacy::dsc_family_request request;
  request.klass = 2;
  request.sub = key;
  request.first_size = max;
  legacy::dsc_family_outputs outputs;
  outputs.first = count;
  outputs.second = items;
  return dsc_GetFamily(session, request, outputs);
}

// A count and its items of `width` bytes.
int ListWrite(int session, std::uint16_t key, std::uint16_t count, const void* items, std::size_t width) {
  if (int r = Refusal(session, true); r != kOk) return r;
  if (count > 0 && !items) return kBadArgument;
  // Worked out in std::size_t and checked before anything is allocated. Three syslog rows make 2 +
  // 134 * 3 = 404 bytes.
  const std::size_t size = 2 + width * count;
  if (size > kFamilyRecordLimit) return kBadArgument;
  Bytes record;
  record.reserve(size);
  Append16(record, count);
  const auto* p = static_cast<const std::uint8_t*>(items);
  // Items are copied as they lie in memory, so 16-bit and 32-bit values go out in the host's byte
  // order; they match the low-byte-first count on a little-endian host. An empty list is the two
  // count bytes alone, and `items` may then be null.
  if (count) record.insert(record.end(), p, p + width * count);
  return dsc_SetFamily(session, key, record.data(), record.size());
}

// The SNMP agent record's credential fields, by its encryption version.
constexpr std::size_t kAgentFields[] = {3, 67, 260, 324, 389, 454, 518, 583};
// A subset of the eight fields above. Each field is 64 bytes, which is two version-2 units or four
// 16-byte blocks; the last ends at 583 + 64 = 647, right before the version byte.
constexpr std::size_t kAgentPasswords[] = {324, 389, 518, 583};
constexpr std::size_t kAgentField = 64, kAgentVersion = 647;

bool CryptAgent(std::uint8_t* record, std::uint8_t direction) {
  // The version byte lies outside every encrypted field, so it reads the same before and after,
  // and both directions choose the same scheme.
  if (record[kAgentVersion] == 2) {
    for (std::size_t at : kAgentFields) {
      // A failure can leave earlier fields already changed, so callers must pass a copy and
      // discard it when this returns false.
      if (!dsc_CryptCredential(record + at, kAgentField, 2, direction)) return false;
    }
    return true;
  }
  for (std::size_t at : kAgentPasswords) {
    if (!dsc_CryptRuntimeKey(record + at, kAgentField / 16, direction)) return false;
  }
  return true;
}

}  // namespace

int dsc_GetLoginNotification(int session, std::uint16_t login_room, std::uint16_t failure_room,
                             dsc_notification* n) {
  if (int r = Refusal(session, false); r != kOk) return r;
  // A text pointer may be null only when its capacity is 0.
  if (!n || (login_room && !n->login) || (failure_room && !n->failure)) return kBadArgument;
  legacy::dsc_family_request request;
  request.klass = 2;
  request.sub = 4;
  request.first_size = login_room;
  request.second_size = failure_room;
  // The two lengths are not adjacent in the notification, but the read takes them as one array.
  // They start with the caller's values, so a read that stores no lengths leaves those in place.
  std::uint16_t lengths[2] = {n->login_length, n->failure_length};
  legacy::dsc_family_outputs outputs;
  outputs.first = n->login;
  outputs.second = n->failure;
  outputs.lengths = lengths;
  int rc = dsc_GetFamily(session, request, outputs);
  // Copied back before the result is looked at: when a text exceeds its capacity, the caller gets
  // -1 and learns from these lengths how much room is needed.
  n->login_length = lengths[0];
  n->failure_length = lengths[1];
  return rc;
}

int dsc_SetLoginNotification(int session, const dsc_notification* n) {
  if (int r = Refusal(session, true); r != kOk) return r;
  if (!n || (n->login_length && !n->login) || (n->failure_length && !n->failure)) return kBadArgument;
  Bytes record;
  // Each text follows its own length and has no terminating zero added: texts of 5 and 3 bytes
  // give 2 + 5 + 2 + 3 = 12 bytes.
  Append16(record, n->login_length);
  record.insert(record.end(), n->login, n->login + n->login_length);
  Append16(record, n->failure_length);
  record.insert(record.end(), n->failure, n->failure + n->failure_length);
  if (record.size() > kFamilyRecordLimit) return kBadArgument;
  return dsc_SetFamily(session, 4, record.data(), record.size());
}

int dsc_GetPasswordPolicy(int session, std::uint16_t max_count, std::uint16_t* count, std::uint16_t* values) {
  return ListRead(session, 5, max_count, count, values);
}

int dsc_SetPasswordPolicy(int session, std::uint16_t count, const std::uint16_t* values) {
  return ListWrite(session, 5, count, values, 2);
}

int dsc_GetAccountLockout(int session, std::uint16_t* enable, std::uint32_t* max_retries, std::uint32_t* lockout_time) {
  if (int r = Refusal(session, false); r != kOk) return r;
  if (!enable || !max_retries || !lockout_time) return kBadArgument;
  legacy::dsc_family_request request;
  request.klass = 2;
  request.sub = 6;
  legacy::dsc_family_outputs outputs;
  outputs.first = enable;
  outputs.second = max_retries;
  outputs.third = lockout_time;
  return dsc_GetFamily(session, request, outputs);
}

int dsc_SetAccountLockout(int session, std::uint32_t enable, std::uint32_t max_retries, std::uint32_t lockout_time) {
  if (int r = Refusal(session, true); r != kOk) return r;
  Bytes record;
  // The setting is 16 bits wide in the record, though passed as 32. With the two 32-bit values and
  // a closing 16-bit zero, the record is always 12 bytes.
  Append16(record, static_cast<std::uint16_t>(enable));
  Append32(record, max_retries);
  Append32(record, lockout_time);
  Append16(record, 0);
  return dsc_SetFamily(session, 6, record.data(), record.size());
}

int dsc_GetSyslogServer(int session, std::uint16_t max_rows, std::uint16_t* count, std::uint8_t* rows) {
  return ListRead(session, 7, max_rows, count, rows);
}

int dsc_SetSyslogServer(int session, std::uint16_t count, const std::uint8_t* rows) {
  return ListWrite(session, 7, count, rows, kSyslogRowSize);
}

int dsc_GetTrap(int session, std::uint16_t max_rows, std::uint16_t* count, std::uint8_t* rows) {
  if (int r = Refusal(session, false); r != kOk) return r;
  // ListRead below is given the local count and work area, so it would not notice null pointers
  // from the caller; they have to be refused here.
  if (!count || (max_rows > 0 && !rows)) return kBadArgument;
  // Read into a work area, so rows whose community cannot be opened never
  // reach the caller.
  Bytes work(kTrapRowSize * max_rows);
  std::uint16_t n = 0;
  int rc = ListRead(session, 8, max_rows, &n, work.data());
  *count = n;
  // The count is already stored at this point, so a caller whose maximum was too small can read
  // the number of rows and ask again.
  if (rc != kOk) return rc;
  // Only the rows taken are opened: a count beyond the maximum took none.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* row = work.data() + kTrapRowSize * i;
    if (row[kTrapVersion] == 2 && !dsc_CryptCredential(row + kTrapCommunity, kTrapCommunitySize, 2, 0)) {
      // Rows before this one may already be in clear, so the whole area is wiped. The caller keeps
      // the count but gets no rows.
      pf::Wipe(work.data(), work.size());
      return kFailed;
    }
  }
  // Only the n rows received are copied; with 2 rows that is 388 bytes, and the rest of the
  // caller's buffer stays as it was.
  std::memcpy(rows, work.data(), kTrapRowSize * n);
  pf::Wipe(work.data(), work.size());
  return kOk;
}

int dsc_GetConsole_Ex(int session, std::uint16_t type, std::uint16_t* count, std::uint16_t* values) {
  // `type` serves as the list's maximum here and as the number of values in the write below.
  return ListRead(session, 10, type, count, values);
}

int dsc_SetConsole_Ex(int session, std::uint16_t type, const std::uint16_t* values) {
  return ListWrite(session, 10, type, values, 2);
}

int dsc_GetSNMPAgent(int session, std::uint8_t record[kSnmpAgentSize]) {
  if (int r = Refusal(session, false); r != kOk) return r;
  if (!record) return kBadArgument;
  std::uint8_t work[kSnmpAgentSize];
  legacy::dsc_family_request request;
  request.klass = 2;
  request.sub = 11;
  legacy::dsc_family_outputs outputs;
  outputs.first = work;
  int rc = dsc_GetFamily(session, request, outputs);
  if (rc != kOk) return rc;
  // Decryption happens in the work copy, so a record with only some fields opened never reaches
  // the caller.
  if (!CryptAgent(work, 0)) {
    pf::Wipe(work, sizeof work);
    return kFailed;
  }
  std::memcpy(record, work, sizeof work);
  pf::Wipe(work, sizeof work);
  return kOk;
}

int dsc_SetSnmpAgent(int session, const std::uint8_t record[kSnmpAgentSize]) {
  if (int r = Refusal(session, true); r != kOk) return r;
  if (!record) return kBadArgument;
  // A copy goes out encrypted; the caller's record stays as it was.
  std::uint8_t work[kSnmpAgentSize];
  std::memcpy(work, record, sizeof work);
  // If encryption fails, nothing is sent. The copy is wiped on either path, as it held the
  // credentials in clear and may still hold some of them.
  int rc = CryptAgent(work, 1) ? dsc_SetFamily(session, 11, work, sizeof work) : kFailed;
  pf::Wipe(work, sizeof work);
  return rc;
}

int dsc_GetSystemLog(int session, std::uint16_t max_words, std::uint16_t* count, std::uint32_t* words) {
  return ListRead(session, 13, max_words, count, words);
}

int dsc_SetSystemLog(int session, std::uint16_t count, const std::uint32_t* words) {
  // Each word is 4 bytes, so the record takes 2 + 4 * count bytes.
  return ListWrite(session, 13, count, words, 4);
}

}  // namespace plugins::gateway
