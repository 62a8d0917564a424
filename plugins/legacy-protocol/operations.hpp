/*
 * Declares the calls that read and write a device's settings, with the device named by the handle
 * of its session. Reads fill memory the caller supplies; writes take plain values, text or a
 * record. Where a pointer comes without a size, providing the number of bytes noted beside it is
 * the caller's duty. Only the operating-mode wrappers have bodies here: they fix an item code and
 * pass the rest on to three general functions. The header itself keeps no state.
 */
#pragma once
// The settings operations on the device of an attached session. Reads go as
// UDP commands, writes over the session's TCP connection; a device of the
// second command set uses its own UDP commands where it has them. Results
// are API codes (codes.hpp); outputs are meaningful only when the result
// is 1. Record sizes are the commands' (commands.hpp and the tables).
#include <cstdint>

#include "plugins/legacy-protocol/commands.hpp"

namespace plugins::legacy {

// Identity and time.
int dsc_Locate(int handle, std::int32_t on);
int dsc_GetBuildDate(int handle, std::uint32_t* date);
// No size is passed, so the call cannot check the buffer. It needs one byte more than the 40 of
// dsc_GetTimeServer, so the two buffers are not interchangeable.
int dsc_GetName(int handle, char* name);           // 41 bytes
int dsc_GetKernelInfo(int handle, void* info);     // 16 bytes
int dsc_GetConsole(int handle, std::uint32_t* value);
int dsc_GetTime(int handle, void* time);           // 16 bytes
int dsc_GetTimeServer(int handle, char* server);   // 40 bytes
// The zone is a pair, and dsc_SetTimeZone takes both halves. To change one alone, read both here
// first and pass the other back unchanged.
int dsc_GetTimeZone(int handle, std::uint32_t* value, std::uint32_t* index);
int dsc_SaveAndRestart(int handle);
int dsc_SaveAndRestart_Ex(int handle, std::int32_t option, std::uint8_t mode);
int dsc_SetName(int handle, const char* name);
int dsc_SetToFactoryDefault(int handle);
int dsc_SetConsole(int handle, std::uint32_t value);
int dsc_SetTime(int handle, const void* time);
int dsc_SetTimeServer(int handle, const char* server);
int dsc_SetTimeZone(int handle, std::uint32_t value, std::uint32_t index);

// Network.
int dsc_GetIP(int handle, std::int32_t lan, std::uint32_t* address);
int dsc_GetNetmask(int handle, std::int32_t lan, std::uint32_t* mask);
int dsc_GetGateway(int handle, std::int32_t lan, std::uint32_t* address);
int dsc_GetIPConfig(int handle, std::int32_t lan, std::uint32_t* mode);
int dsc_GetIPAddrReport(int handle, std::int32_t lan, void* report);  // 44 bytes
// Both addresses are written together by dsc_SetDNS, so replacing one means reading the pair
// first.
int dsc_GetDNS(int handle, std::int32_t lan, std::uint32_t* first, std::uint32_t* second);
int dsc_SetIP(int handle, std::int32_t lan, std::uint32_t address);
int dsc_SetNetmask(int handle, std::int32_t lan, std::uint32_t mask);
int dsc_SetGateway(int handle, std::int32_t lan, std::uint32_t address);
int dsc_SetIPConfig(int handle, std::int32_t lan, std::uint32_t mode);
int dsc_SetIPAddrReport(int handle, std::int32_t lan, const void* report);
int dsc_SetDNS(int handle, std::int32_t lan, std::uint32_t first, std::uint32_t second);

// IPv6 settings; the address is text.
int dsc_SetIP_V6(int handle, std::int32_t lan, const char* address);
int dsc_SetPrefixLength_V6(int handle, std::int32_t lan, std::uint16_t length);
int dsc_SetGateway_V6(int handle, std::int32_t lan, const char* address);

// SNMP and mail.
int dsc_GetSNMP(int handle, void* record);          // 164 bytes
int dsc_SetSNMP(int handle, const void* record);
int dsc_GetMailServer(int handle, void* record);    // 364 bytes
int dsc_SetMailServer(int handle, const void* record);
int dsc_SetMailLogin(int handle, const char* user, const char* password);
// Each pointer needs its own 16 bytes, 32 in all, and nothing in the signature lets the call check
// that.
int dsc_GetMailLogin(int handle, char* user, char* password);  // 16 bytes each

// Serial lines and operating modes; port 0 means every port where the
// command allows it (16 entries).
int dsc_GetSerialSetting(int handle, std::uint32_t port, std::uint32_t selector, void* out);
// A write carries speed, format and parity together. There is no selector as in
// dsc_GetSerialSetting, so a caller that changes one must supply the other two as well.
int dsc_SetSerialSetting(int handle, std::uint32_t port, std::uint8_t speed, std::uint8_t format,
                         std::uint8_t parity);
// Where port 0 is allowed, the answer covers 16 entries, so a buffer sized for a single port is
// too small for it.
int dsc_GetSerialItem50(int handle, std::uint32_t port, std::uint32_t selector, void* out);
int dsc_GetSerialItem52(int handle, std::uint32_t port, std::uint32_t selector, void* out);
int dsc_GetSerialItem55(int handle, std::uint32_t port, void* out);
int dsc_SetSerialItem50(int handle, std::uint32_t port, std::uint32_t value);
int dsc_SetSerialItem52(int handle, std::uint32_t port, std::uint32_t value);
int dsc_SetSerialItem55(int handle, std::uint32_t port, const char* text);
// If port 0 is used, modes must have room for 16 values of 32 bits, which is 64 bytes.
int dsc_GetOPMode(int handle, std::uint32_t port, std::int32_t* modes);
int dsc_SetOPMode(int handle, std::uint32_t port, std::uint32_t mode);
// The record size goes with the code, and the void pointer hides a mismatch from the compiler.
// Check the size before reusing one item's buffer for another.
int dsc_GetOPModeItem(int handle, int code, std::uint32_t port, void* out);  // 64, 68, 69, 73, 76 to 79
int dsc_SetOPModeItem(int handle, int code, std::uint32_t port, const void* record);
// These two codes carry a single 16-bit number, so it is passed by value and no record has to be
// built.
int dsc_SetOPModeValue(int handle, int code, std::uint32_t port, std::uint16_t value);  // 68, 69

// The wrappers add no checks of their own: dsc_GetOPModeItem64(h, 2, out) is exactly
// dsc_GetOPModeItem(h, 64, 2, out), with the same result code and the same rules for the port.
inline int dsc_GetOPModeItem64(int h, std::uint32_t port, void* out) { return dsc_GetOPModeItem(h, 64, port, out); }
inline int dsc_GetOPModeItem68(int h, std::uint32_t port, void* out) { return dsc_GetOPModeItem(h, 68, port, out); }
inline int dsc_GetOPModeItem69(int h, std::uint32_t port, void* out) { return dsc_GetOPModeItem(h, 69, port, out); }
inline int dsc_GetOPModeItem73(int h, std::uint32_t port, void* out) { return dsc_GetOPModeItem(h, 73, port, out); }
inline int dsc_GetOPModeItem76(int h, std::uint32_t port, void* out) { return dsc_GetOPModeItem(h, 76, port, out); }
// Code 77 goes by the name Option2 instead of Item77, in the read and the write alike.
inline int dsc_GetOPModeOption2(int h, std::uint32_t port, void* out) { return dsc_GetOPModeItem(h, 77, port, out); }
inline int dsc_GetOPModeItem78(int h, std::uint32_t port, void* out) { return dsc_GetOPModeItem(h, 78, port, out); }
inline int dsc_GetOPModeItem79(int h, std::uint32_t port, void* out) { return dsc_GetOPModeItem(h, 79, port, out); }
inline int dsc_SetOPModeItem64(int h, std::uint32_t port, const void* r) { return dsc_SetOPModeItem(h, 64, port, r); }
// 68 and 69 differ from their neighbours: they take the number itself and go through
// dsc_SetOPModeValue, although their reads still fill memory through a pointer.
inline int dsc_SetOPModeItem68(int h, std::uint32_t port, std::uint16_t v) { return dsc_SetOPModeValue(h, 68, port, v); }
inline int dsc_SetOPModeItem69(int h, std::uint32_t port, std::uint16_t v) { return dsc_SetOPModeValue(h, 69, port, v); }
inline int dsc_SetOPModeItem73(int h, std::uint32_t port, const void* r) { return dsc_SetOPModeItem(h, 73, port, r); }
inline int dsc_SetOPModeItem76(int h, std::uint32_t port, const void* r) { return dsc_SetOPModeItem(h, 76, port, r); }
inline int dsc_SetOPModeOption2(int h, std::uint32_t port, const void* r) { return dsc_SetOPModeItem(h, 77, port, r); }
inline int dsc_SetOPModeItem78(int h, std::uint32_t port, const void* r) { return dsc_SetOPModeItem(h, 78, port, r); }
inline int dsc_SetOPModeItem79(int h, std::uint32_t port, const void* r) { return dsc_SetOPModeItem(h, 79, port, r); }

// Accessible-IP lists: 16 rows.
int dsc_GetAccessibleIP(int handle, std::uint32_t row, std::uint32_t* enable, dsc_ip_row* rows);
// The extra value is read into 32 bits, while dsc_SetIPFilterWithPlus takes 16, so only the low
// half of a value can be written back.
int dsc_GetIPFilterWithPlus(int handle, std::uint32_t row, std::uint32_t* enable, std::uint32_t* extra,
                            dsc_ip_row* rows);
// Unlike the reads, a write names no row, so rows has to supply the whole list. To change one row,
// read the list, edit it and write it all back.
int dsc_SetAccessibleIP(int handle, std::uint32_t enable, const dsc_ip_row* rows);
int dsc_SetIPFilterWithPlus(int handle, std::uint32_t enable, std::uint16_t extra, const dsc_ip_row* rows);

// Warnings, protection, PPP.
int dsc_GetAutoWarning(int handle, void* record);  // 8 bytes
int dsc_SetAutoWarning(int handle, const void* record);
int dsc_GetPortAutoWarning(int handle, std::uint32_t port, void* record);
int dsc_SetPortAutoWarning(int handle, std::uint32_t port, const void* record);
int dsc_GetResetProtect(int handle, std::uint8_t* flag);
int dsc_SetResetProtect(int handle, std::uint32_t flag);
// The count is in rows, not bytes: 3 rows means 96 bytes behind the pointer.
int dsc_SetPPPTable(int handle, std::uint32_t count, const std::uint8_t* rows);  // rows of 32 bytes
// The 512 bytes are room for 16 rows of 32 bytes, the row size dsc_SetPPPTable takes.
int dsc_GetPPPTable(int handle, std::uint32_t* count, std::uint8_t* rows);       // 512 bytes

// Account settings (the 122 family).
struct dsc_login_notification {
  // Each length belongs to the pointer that follows it. The struct has no destructor and so frees
  // neither text; whoever made them must keep them alive while it is in use. As it holds pointers,
  // its own bytes cannot serve as a record to send.
  std::uint16_t length1 = 0;
  char* text1 = nullptr;
  std::uint16_t length2 = 0;
  char* text2 = nullptr;
};
int dsc_GetLLDP(int handle, std::uint32_t* value);
// The 2 is not enforced, since C++ turns an array parameter into a pointer; a shorter array would
// compile and be read past its end.
int dsc_SetLLDP(int handle, const std::uint16_t values[2]);
int dsc_GetLoginNotification(int handle, std::uint16_t size1, std::uint16_t size2, dsc_login_notification* out);
int dsc_SetLoginNotification(int handle, const dsc_login_notification* record);
// Lists: the count written to `count` (16-bit), the entries to `entries`.
int dsc_GetPasswordPolicy(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint16_t* values);
int dsc_SetPasswordPolicy(int handle, std::uint16_t count, const std::uint16_t* values);
int dsc_GetAccountLockout(int handle, std::uint16_t* first, std::uint32_t* second, std::uint32_t* third);
int dsc_SetAccountLockout(int handle, std::uint16_t first, std::uint32_t second, std::uint32_t third);
int dsc_GetSyslogServer(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint8_t* entries);
// The count is in entries: 3 of them take 3 * 134 = 402 bytes.
int dsc_SetSyslogServer(int handle, std::uint16_t count, const std::uint8_t* entries);  // 134 bytes each
int dsc_GetConsole_Ex(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint16_t* values);
int dsc_SetConsole_Ex(int handle, std::uint16_t count, const std::uint16_t* values);
int dsc_GetSSLConfig(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint16_t* values);
int dsc_SetSSLConfig(int handle, std::uint16_t count, const std::uint16_t* values);
// Values are 32 bits wide here, against 16 in the password, console and SSL lists, so the same
// number of entries needs twice the memory.
int dsc_GetSystemLog(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint32_t* values);
int dsc_SetSystemLog(int handle, std::uint16_t count, const std::uint32_t* values);

}  // namespace plugins::legacy
