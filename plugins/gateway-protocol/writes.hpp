#pragma once
// Writes of a logged-in session over TCP, through the command rows the
// gateway shares with the legacy client. Results are API codes.
#include <cstddef>
#include <cstdint>

#include "plugins/legacy-protocol/commands.hpp"

namespace plugins::gateway {

struct dsc_session;

// The row of a TCP command shared with the legacy client, run on the
// session's connection with the temporary path around it. A code the
// gateway's table does not hold gives 1 and sends nothing.
int dsc_DispatchTcp(int code, dsc_session& session, const legacy::dsc_args& args);

int dsc_SaveAndRestart(int session);
// The 164-byte SNMP record of the read (community sent as the record holds
// it).
int dsc_SetSNMP(int session, const std::uint8_t record[164]);
int dsc_SetToFactoryDefault(int session);
// The 16-byte date-and-time record.
int dsc_SetTime(int session, const std::uint8_t record[16]);
// The four 16-bit automatic-warning flag words.
int dsc_SetAutoWarning(int session, const std::uint16_t flags[4]);
// At most 40 characters.
int dsc_SetName(int session, const char* name);
int dsc_SetConsole(int session, std::uint32_t flags);
// Port 0..64 or 255; the address must not end in .0 or .255.
int dsc_SetIP(int session, std::int32_t port, std::uint32_t address);
int dsc_SetNetmask(int session, std::int32_t port, std::uint32_t netmask);
int dsc_SetGateway(int session, std::int32_t port, std::uint32_t gateway);
int dsc_SetIPConfig(int session, std::int32_t port, std::uint32_t mode);
// Port 1..64 or 255.
int dsc_SetDNS(int session, std::int32_t port, std::uint32_t first, std::uint32_t second);

// A new password of at most 16 characters, proved with the password of the
// session's login; on success the session keeps the new one for later
// changes.
int dsc_SetPassword(int session, const char* password);

// Largest record one 122 frame carries (the length field holds 16 bits).
inline constexpr std::size_t kFamilyRecordLimit = 65535 - 8;
// A settings write of the 122 family (class 2): `record` is what follows the
// key header, laid out as the key's read gives it (key 6 with its 16 zero
// bits at the end). Keys 3-8, 10, 11 and 13; any other gives -5.
int dsc_SetFamily(int session, std::uint16_t key, const std::uint8_t* record, std::size_t size);

// An account's password change (command 122, key 3), proved with the old
// password as `old_mode` says: 0 MD5 of old password and session nonce in a
// field of 16/32/64/128 bytes by `old_code`, 1 the old password under
// credential version 1, 2 SHA-256 of the old password (and of the account).
// The new password goes under the old one: `new_mode` 0 AES-128, 2
// Rijndael-256. Another mode sends nothing and gives -1.
int dsc_SetPassword_Ex(int session, std::uint16_t user_length, const char* user, std::uint16_t old_mode,
                       std::uint16_t old_code, const char* old_password, std::uint16_t new_mode,
                       std::uint16_t new_code, const char* new_password);

inline constexpr std::size_t kTrapRowSize = 194;
inline constexpr std::size_t kTrapRowLimit = 337;  // rows one frame can carry
// SNMP trap receivers (command 122, key 8): `count` rows of 194 bytes. The
// community of a row whose byte 162 is 2 travels encrypted; the caller's
// rows are left as they were. Bytes 163-193 of each row go out as zeros.
int dsc_SetTrap(int session, std::uint16_t count, std::uint8_t* rows);

// The accessible-IP list: the 16 rows of 12 bytes each with command 81, then
// the list's enable value with row 0. The first failed row ends the call
// with its code (rows already sent stay written).
int dsc_SetAccessibleIP(int session, std::int32_t enable, const std::uint8_t* rows);
// The same for `count` rows in the extended form, closed by the
// enable value and the extended-filter flag.
int dsc_SetIPFilterWithPlus(int session, std::int32_t enable, std::int32_t extended, const std::uint8_t* rows,
                            std::int32_t count);

}  // namespace plugins::gateway
