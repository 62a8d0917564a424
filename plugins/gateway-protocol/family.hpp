#pragma once
// The gateway's security settings (command 122) as named operations: reads
// over UDP on an attached session, writes over the logged-in connection.
// Each reads or writes the key's record through dsc_GetFamily and
// dsc_SetFamily. Results are API codes; a read whose list or texts exceed
// the caller's maximum gives -1 with the device's count (or lengths)
// stored and nothing else written.
#include <cstddef>
#include <cstdint>

namespace plugins::gateway {

// Login notification (key 4): the two texts with their lengths. A read
// takes texts of at most the two capacities into the buffers; a write sends
// the lengths and texts as the record holds them.
#pragma pack(push, 1)
struct dsc_notification {
  std::uint16_t login_length = 0;
  char* login = nullptr;
  std::uint16_t failure_length = 0;
  char* failure = nullptr;
};
#pragma pack(pop)
int dsc_GetLoginNotification(int session, std::uint16_t login_room, std::uint16_t failure_room,
                             dsc_notification* notification);
int dsc_SetLoginNotification(int session, const dsc_notification* notification);

// Password policy (key 5): at most `max_count` 16-bit values.
int dsc_GetPasswordPolicy(int session, std::uint16_t max_count, std::uint16_t* count, std::uint16_t* values);
int dsc_SetPasswordPolicy(int session, std::uint16_t count, const std::uint16_t* values);

// Account lockout (key 6).
int dsc_GetAccountLockout(int session, std::uint16_t* enable, std::uint32_t* max_retries, std::uint32_t* lockout_time);
int dsc_SetAccountLockout(int session, std::uint32_t enable, std::uint32_t max_retries, std::uint32_t lockout_time);

// Syslog servers (key 7): rows of 134 bytes.
inline constexpr std::size_t kSyslogRowSize = 134;
int dsc_GetSyslogServer(int session, std::uint16_t max_rows, std::uint16_t* count, std::uint8_t* rows);
int dsc_SetSyslogServer(int session, std::uint16_t count, const std::uint8_t* rows);

// SNMP trap receivers (key 8): rows of 194 bytes (dsc_SetTrap writes them).
// The community of a row whose byte 162 is 2 arrives encrypted and is
// handed out in clear; -1 when the key to do so is not configured.
int dsc_GetTrap(int session, std::uint16_t max_rows, std::uint16_t* count, std::uint8_t* rows);

// Management interface (key 10): `type` 16-bit values; a read takes at most
// `type` of them.
int dsc_GetConsole_Ex(int session, std::uint16_t type, std::uint16_t* count, std::uint16_t* values);
int dsc_SetConsole_Ex(int session, std::uint16_t type, const std::uint16_t* values);

// SNMP agent (key 11): the 648-byte record with its credential fields in
// clear. Byte 647 says how they travel: 2, all eight under credential
// version 2; otherwise the four passwords under the run-time key. The
// caller's record is never changed by a write; -1 and nothing sent (or
// nothing handed out) when the key for it is not configured.
inline constexpr std::size_t kSnmpAgentSize = 648;
int dsc_GetSNMPAgent(int session, std::uint8_t record[kSnmpAgentSize]);
int dsc_SetSnmpAgent(int session, const std::uint8_t record[kSnmpAgentSize]);

// System log (key 13): 32-bit event-flag words.
int dsc_GetSystemLog(int session, std::uint16_t max_words, std::uint16_t* count, std::uint32_t* words);
int dsc_SetSystemLog(int session, std::uint16_t count, const std::uint32_t* words);

}  // namespace plugins::gateway
