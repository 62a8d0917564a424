/*
 * Carries out the calls that change settings on a gateway over a session's open TCP connection. A
 * call first has its session checked by LoggedIn, then its arguments, and only then builds a
 * record or passes its values on. Writes go through dsc_DispatchTcp, which picks either the
 * gateway's own command row or a handler shared with the legacy client. Its transport code goes
 * through dsc_MapResult before a caller of the API sees it. The session supplies the socket,
 * timing, device, nonce and the current password, which dsc_SetPassword also updates.
 */
#include "plugins/gateway-protocol/writes.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/credentials.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/tcp.hpp"
#include "plugins/gateway-protocol/tcp_rows.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;

// The gateway's rows that run the legacy client's handlers.
constexpr int kSharedCodes[] = {2, 10, 16, 17, 18, 19, 23, 25, 26, 27, 28, 33, 34, 35, 36, 39, 40, 82, 122,
                                117, 119,
                                // Rows only the dispatcher reaches.
                                9, 14, 37, 41, 49, 50, 52, 55, 64, 65, 66, 68, 69, 70, 71, 72, 73, 74, 75, 76,
                                77, 78, 79, 83, 84, 85, 86, 96, 97};

// A logged-in session, or the API code that refuses the call.
dsc_session* LoggedIn(int session, int* refusal) {
  dsc_session* s = AttachedSession(session);
  // Without an attached session the answer depends on the library: a bad argument once it is
  // started, a plain failure before that.
  if (!s) {
    *refusal = dsc_Started() ? kBadArgument : kFailed;
    return nullptr;
  }
  if (s->socket == pf::kInvalidSocket) {
    *refusal = kNotLoggedIn;
    return nullptr;
  }
  return s;
}

// kDefaultPort passes whatever the lower bound is. Other ports must lie between first and
// kLastPort inclusive, so with a first of 1 the port 0 is refused unless it is the default port
// itself.
bool ValidPort(std::int32_t port, std::int32_t first) {
  return port == kDefaultPort || (port >= first && port <= kLastPort);
}

int Write(int session, int code, std::uint32_t first, std::uint32_t second, const void* input = nullptr) {
  int refusal = kOk;
  dsc_session* s = LoggedIn(session, &refusal);
  if (!s) return refusal;
  legacy::dsc_args args;
  args.first = first;
  args.second = second;
  args.input = input;
  return dsc_MapResult(dsc_DispatchTcp(code, *s, args));
}

// The login test comes before the port test, so a session that is not logged in gets its own code
// even when the port is wrong too. The port travels as the first argument and the value as the
// second.
int PortWrite(int session, int code, std::int32_t port, std::int32_t first_port, std::uint32_t value,
              const void* input = nullptr) {
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  if (!ValidPort(port, first_port)) return kBadArgument;
  return Write(session, code, static_cast<std::uint32_t>(port), value, input);
}

constexpr int kFamilyCommand = 122;
constexpr std::uint16_t kFamilyClass = 2;
constexpr std::uint16_t kTrapKey = 8;
constexpr std::uint16_t kPasswordKey = 3;
// Keys the gateway writes over TCP (key 2, the account login, is the login's).
constexpr std::uint16_t kWriteKeys[] = {3, 4, 5, 6, 7, 8, 10, 11, 13};

// One write of the 122 family through the legacy client's handler: 1, or
// -20 for anything but a reply of status 1 with a length of at least 8.
int FamilyWrite(dsc_session& s, std::uint16_t key, const std::uint8_t* record, std::size_t size) {
  // Nothing is copied here: the request points at the caller's record and args points at the
  // request, so both must stay valid until the dispatch returns.
  legacy::dsc_family_request request;
  request.klass = kFamilyClass;
  request.sub = key;
  request.data = record;
  request.data_size = size;
  legacy::dsc_args args;
  args.input = &request;
  return dsc_DispatchTcp(kFamilyCommand, s, args);
}

}  // namespace

int dsc_SetPassword(int session, const char* password) {
  int refusal = kOk;
  dsc_session* s = LoggedIn(session, &refusal);
  if (!s) return refusal;
  // The terminator must be among the first 17 bytes, so 16 characters pass and 17 do not. The
  // search ends at the first zero and does not read past the end of a shorter string.
  if (!password || std::find(password, password + 17, '\0') == password + 17) return kBadArgument;
  legacy::dsc_password_change change;
  change.current = s->password;
  change.fresh = password;
  change.nonce = s->nonce;
  legacy::dsc_args args;
  args.input = &change;
  int rc = dsc_MapResult(dsc_DispatchTcp(17, *s, args));
  // The session's copy changes only after success; a refused change leaves the old password in
  // place for the next attempt. The copy below leaves out the terminator, so the wipe has to come
  // first to clear the tail of a longer earlier password.
  if (rc == kOk) {
    // Later changes prove the password the device has now.
    pf::Wipe(s->password, sizeof s->password);
    std::memcpy(s->password, password, std::strlen(password));
  }
  return rc;
}

int dsc_SetTrap(int session, std::uint16_t count, std::uint8_t* rows) {
  int refusal = kOk;
  dsc_session* s = LoggedIn(session, &refusal);
  if (!s) return refusal;
  // A count of 0 is valid even with null rows and sends a record of just the two count bytes. The
  // limit is tested before the record is allocated.
  if ((count > 0 && !rows) || count > kTrapRowLimit) return kBadArgument;
  // The record is built from a copy, so the caller's rows stay in clear.
  std::vector<std::uint8_t> record(2 + kTrapRowSize * count, 0);
  // The count goes low byte first: 3 rows give 03 00.
  record[0] = static_cast<std::uint8_t>(count);
  record[1] = static_cast<std::uint8_t>(count >> 8);
  // Offsets within one row: 32 bytes of community from 2, and the version byte at 162, which is
  // the last byte taken from the caller.
  constexpr std::size_t kCommunity = 2, kCommunitySize = 32, kVersion = 162;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* row = record.data() + 2 + kTrapRowSize * i;
    std::memcpy(row, rows + kTrapRowSize * i, kVersion + 1);  // the rest goes out as zeros
    // Only rows with version 2 have their community encrypted, in place in the copy. One failure
    // abandons the whole record, including rows already prepared.
    if (row[kVersion] == 2 && !dsc_CryptCredential(row + kCommunity, kCommunitySize, 2, 1)) {
      pf::Wipe(record.data(), record.size());
      return kFailed;  // no constant to protect the community with: nothing is sent
    }
  }
  int rc = FamilyWrite(*s, kTrapKey, record.data(), record.size());
  pf::Wipe(record.data(), record.size());
  return dsc_MapResult(rc);
}

namespace {

// Rounds up to a multiple of unit; 0 stays 0. With a unit of 16, 16 stays 16 and 17 becomes (17 +
// 15) / 16 * 16 = 32.
std::size_t RoundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// Appends at the end of the vector, low byte first: 0x0123 becomes 23 01.
void PutLe16At(std::vector<std::uint8_t>& v, std::uint16_t value) {
  v.push_back(static_cast<std::uint8_t>(value));
  v.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The old-password part: mode, size value and field. False when the mode is
// unknown or its cipher has no configured key.
bool OldPasswordPart(std::vector<std::uint8_t>& r, std::uint16_t mode, std::uint16_t code, const char* old,
                     std::uint32_t nonce) {
  // The field is built apart and appended only when complete, so a false return leaves r as it
  // was.
  const std::size_t length = std::strlen(old);
  std::vector<std::uint8_t> field;
  std::uint16_t sent = code;
  // Mode 0 sends the MD5 of the password followed by the four nonce bytes as they lie in memory.
  // The caller's code sets the field width and is itself sent as the size value: code 2 gives 64
  // bytes, the 16-byte digest and then 48 zeros, announced as 2.
  if (mode == 0) {
    field.assign(code == 1 ? 32 : code == 2 ? 64 : code == 3 ? 128 : 16, 0);
    std::vector<std::uint8_t> material(old, old + length);
    const auto* n = reinterpret_cast<const std::uint8_t*>(&nonce);
    material.insert(material.end(), n, n + 4);
    md5_Digest(field.data(), material.data(), material.size());
    pf::Wipe(material.data(), material.size());
  } else if (mode == 1) {
    // Mode 1 encrypts the password in place, zero-padded to 16-byte blocks, and announces the
    // padded size: 10 characters send 16. An empty password gives an empty field, skips the cipher
    // and sends size 0.
    field.assign(RoundUp(length, 16), 0);
    std::memcpy(field.data(), old, length);
    if (!field.empty() && !dsc_CryptCredential(field.data(), field.size(), 1, 1)) {
      pf::Wipe(field.data(), field.size());
      return false;
    }
    sent = static_cast<std::uint16_t>(field.size());
  } else if (mode == 2) {
    // The password's length sets the field size, not the digest's: 40 characters give 64 bytes,
    // the digest and then 32 zeros. An empty password gives an empty field, and the min below then
    // copies nothing.
    field.assign(RoundUp(length, 32), 0);
    std::uint8_t digest[32];
    sha256_context sha;
    sha256_Update(sha, old, length);
    sha256_Final(sha, digest);
    std::memcpy(field.data(), digest, std::min(field.size(), sizeof digest));
    pf::Wipe(digest, sizeof digest);
    sent = static_cast<std::uint16_t>(field.size());
  } else {
    return false;
  }
  PutLe16At(r, mode);
  PutLe16At(r, sent);
  r.insert(r.end(), field.begin(), field.end());
  pf::Wipe(field.data(), field.size());
  return true;
}

// The new-password part: each block encrypted under the old password, zero
// padded to the block size (longer old passwords are cut to the key size).
bool NewPasswordPart(std::vector<std::uint8_t>& r, std::uint16_t mode, std::uint16_t code, const char* old,
                     const char* fresh) {
  // Mode 1 exists only for the old password, so a new password in that mode is refused before
  // anything is appended.
  if (mode != 0 && mode != 2) return false;
  const std::size_t unit = mode == 0 ? 16 : 32;
  const std::size_t length = std::strlen(fresh);
  std::vector<std::uint8_t> field(RoundUp(length, unit), 0);
  std::memcpy(field.data(), fresh, length);
  std::uint8_t key[32] = {};
  // A short old password is filled up with the zeros already in key; a longer one is cut to 16
  // bytes in mode 0 and to 32 in mode 2.
  std::memcpy(key, old, std::min(std::strlen(old), unit));
  // Blocks are encrypted one by one with the same key and nothing carried over. The field is a
  // multiple of unit, so the last block is whole.
  for (std::size_t at = 0; at < field.size(); at += unit) {
    if (mode == 0) {
      aes_Encrypt16(field.data() + at, key);
    } else {
      rijndael256_Encrypt32(field.data() + at, key);
    }
  }
  pf::Wipe(key, sizeof key);
  PutLe16At(r, mode);
  // Mode 0 sends the caller's code unchanged, while mode 2 sends the padded size, so 5 characters
  // are announced as 32.
  PutLe16At(r, mode == 0 ? code : static_cast<std::uint16_t>(field.size()));
  r.insert(r.end(), field.begin(), field.end());
  pf::Wipe(field.data(), field.size());
  return true;
}

}  // namespace

// Builds one record in a fixed order: account length and account, old-password part, new-password
// part. The old mode also decides how the account travels. The old password is needed in clear,
// because it is the key for the new one as well.
int dsc_SetPassword_Ex(int session, std::uint16_t user_length, const char* user, std::uint16_t old_mode,
                       std::uint16_t old_code, const char* old_password, std::uint16_t new_mode,
                       std::uint16_t new_code, const char* new_password) {
  int refusal = kOk;
  dsc_session* s = LoggedIn(session, &refusal);
  if (!s) return refusal;
  if (!user || !old_password || !new_password) return kBadArgument;
  std::vector<std::uint8_t> record;
  if (old_mode == 2) {
    // The account travels as its SHA-256 digest in a field rounded up to 32.
    const std::size_t length = std::strlen(user);
    std::vector<std::uint8_t> field(RoundUp(length, 32), 0);
    std::uint8_t digest[32];
    sha256_context sha;
    sha256_Update(sha, user, length);
    sha256_Final(sha, digest);
    std::memcpy(field.data(), digest, std::min(field.size(), sizeof digest));
    PutLe16At(record, static_cast<std::uint16_t>(field.size()));
    record.insert(record.end(), field.begin(), field.end());
  } else {
    // The caller's length; the text is not read past its terminator.
    std::vector<std::uint8_t> field(user_length, 0);
    // The length sent is the caller's, with zeros after a shorter text: a length of 10 with a
    // 5-character account sends 10, the text and 5 zeros.
    std::memcpy(field.data(), user, strnlen(user, user_length));
    PutLe16At(record, user_length);
    record.insert(record.end(), field.begin(), field.end());
  }
  // This result stands when either part refuses its mode or cipher; nothing has been sent then.
  // The parts are joined by a short circuit, so the new part is not built after the old one fails.
  int rc = kTransportFailed;
  if (OldPasswordPart(record, old_mode, old_code, old_password, s->nonce) &&
      NewPasswordPart(record, new_mode, new_code, old_password, new_password)) {
    rc = record.size() <= kFamilyRecordLimit ? FamilyWrite(*s, kPasswordKey, record.data(), record.size())
                                             : kTransportFailed;
  }
  pf::Wipe(record.data(), record.size());
  return dsc_MapResult(rc);
}

int dsc_SetFamily(int session, std::uint16_t key, const std::uint8_t* record, std::size_t size) {
  int refusal = kOk;
  dsc_session* s = LoggedIn(session, &refusal);
  if (!s) return refusal;
  // The keys of the trap and password records are in the list too. Here their records go out just
  // as the caller laid them out, without the encoding that dsc_SetTrap and dsc_SetPassword_Ex
  // apply.
  if (std::find(std::begin(kWriteKeys), std::end(kWriteKeys), key) == std::end(kWriteKeys)) return kBadArgument;
  if ((size > 0 && !record) || size > kFamilyRecordLimit) return kBadArgument;
  return dsc_MapResult(FamilyWrite(*s, key, record, size));
}

int dsc_DispatchTcp(int code, dsc_session& s, const legacy::dsc_args& args) {
  // The gateway's own rows take precedence over the shared handlers. The found flag is not looked
  // at, since the row's existence has just been tested.
  if (dsc_HasGatewayTcpRow(code)) {
    // The path lives until the function returns, so it covers the whole exchange.
    DevicePath path(*s.device);
    bool found = false;
    return dsc_GatewayTcpRow(code, s.socket, args, s.timing, &found);
  }
  // A code in neither set reports success and sends nothing. A new command that uses a legacy
  // handler must therefore be added to kSharedCodes, or its writes will appear to work without
  // reaching the device.
  if (std::find(std::begin(kSharedCodes), std::end(kSharedCodes), code) == std::end(kSharedCodes)) {
    return kTransportOk;
  }
  const legacy::TcpRow* row = legacy::FindTcpRow(code);
  if (!row) return kTransportOk;
  legacy::dsc_timing timing = LegacyTiming(s.timing);
  DevicePath path(*s.device);
  return row->handler(legacy::TcpCall{s.socket, args, timing, row, kTransportBadLayout, GatewayZeroOk});
}

int dsc_SaveAndRestart(int session) { return Write(session, 2, 0, 0); }

int dsc_SetToFactoryDefault(int session) { return Write(session, 23, 0, 0); }

// Login is tested here as well as in Write so that a missing login is reported ahead of a null
// record. The time, warning and name calls keep the same order.
int dsc_SetSNMP(int session, const std::uint8_t record[164]) {
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  return record ? Write(session, 40, 0, 0, record) : kBadArgument;
}

int dsc_SetTime(int session, const std::uint8_t record[16]) {
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  return record ? Write(session, 26, 0, 0, record) : kBadArgument;
}

int dsc_SetAutoWarning(int session, const std::uint16_t flags[4]) {
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  return flags ? Write(session, 82, 0, 0, flags) : kBadArgument;
}

int dsc_SetName(int session, const char* name) {
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  // The terminator must be within the first 41 bytes, which allows names of up to 40 characters.
  if (!name || std::find(name, name + 41, '\0') == name + 41) return kBadArgument;
  return Write(session, 16, 0, 0, name);
}

int dsc_SetConsole(int session, std::uint32_t flags) { return Write(session, 25, flags, 0); }

int dsc_SetIP(int session, std::int32_t port, std::uint32_t address) {
  // The last octet is the most significant byte of the value in network order.
  const std::uint32_t last = address >> 24;
  int refusal = kOk;
  if (!LoggedIn(session, &refusal)) return refusal;
  if (last == 0 || last == 255) return kBadArgument;
  return PortWrite(session, 33, port, 0, address);
}

int dsc_SetNetmask(int session, std::int32_t port, std::uint32_t netmask) {
  return PortWrite(session, 34, port, 0, netmask);
}

int dsc_SetGateway(int session, std::int32_t port, std::uint32_t gateway) {
  return PortWrite(session, 35, port, 0, gateway);
}

int dsc_SetIPConfig(int session, std::int32_t port, std::uint32_t mode) {
  return PortWrite(session, 36, port, 0, mode);
}

// Ports count from 1 here, not from 0 as in the other port writes. Both servers travel together as
// an input array, and the value argument stays 0.
int dsc_SetDNS(int session, std::int32_t port, std::uint32_t first, std::uint32_t second) {
  const std::uint32_t servers[2] = {first, second};
  return PortWrite(session, 39, port, 1, 0, servers);
}

namespace {

// Command 81 once: 1 or the API code of the failure.
int AccessWrite(dsc_session& s, std::int32_t index, std::int32_t value, std::int32_t mode,
                const std::uint8_t* row) {
  const dsc_access_args a{index, value, mode};
  legacy::dsc_args args;
  args.input = &a;
  // The input pointer already carries the argument record, so the row travels in the output
  // pointer, which is not const.
  args.output = const_cast<std::uint8_t*>(row);
  return dsc_MapResult(dsc_DispatchTcp(kAccessCommand, s, args));
}

}  // namespace

// Reads kAccessRows rows of kAccessRowSize bytes each, so the caller's buffer must hold them all.
// The first failure ends the call, and rows written before it are not taken back.
int dsc_SetAccessibleIP(int session, std::int32_t enable, const std::uint8_t* rows) {
  int refusal = kOk;
  dsc_session* s = LoggedIn(session, &refusal);
  if (!s) return refusal;
  if (!rows) return kBadArgument;
  for (std::size_t i = 0; i < kAccessRows; ++i) {
    int rc = AccessWrite(*s, static_cast<std::int32_t>(i), 1, -1, rows + kAccessRowSize * i);
    if (rc != kOk) return rc;
  }
  // Index 0 is written a second time, now with the caller's enable value in place of 1. This comes
  // last, so it is not sent after a row has failed.
  return AccessWrite(*s, 0, enable, -1, rows);
}

int dsc_SetIPFilterWithPlus(int session, std::int32_t enable, std::int32_t extended, const std::uint8_t* rows,
                            std::int32_t count) {
  int refusal = kOk;
  dsc_session* s = LoggedIn(session, &refusal);
  if (!s) return refusal;
  if (!rows || count < 0) return kBadArgument;
  for (std::int32_t i = 0; i < count; ++i) {
    int rc = AccessWrite(*s, i, 1, 1, rows + kAccessRowSize * static_cast<std::size_t>(i));
    if (rc != kOk) return rc;
  }
  // With a count of 0 this is the only write. It still hands rows on, and null is refused for an
  // empty list too. The caller's extended value takes the place of the mode 1 used for the rows.
  return AccessWrite(*s, 0, enable, extended, rows);
}

}  // namespace plugins::gateway
