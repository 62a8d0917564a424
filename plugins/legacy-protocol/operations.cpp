/*
 * Reads and writes the settings of a device, one function per setting. Each function checks its
 * arguments, then picks a command by the device's command set: main-set commands go through Read
 * or Write, second-set ones through Second, which adds the session's number and password. The
 * account settings share one command, 122, and differ by a class and a sub number, with their data
 * packed low byte first. Some second-set commands replace several values at once, so the session
 * keeps the address, netmask and modes last known; dsc_GetKernelInfo fills them and successful
 * setters update them.
 */
#include "plugins/legacy-protocol/operations.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/credentials.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/legacy-protocol/transport.hpp"
#include "plugins/platform/crypto.hpp"

namespace plugins::legacy {
namespace {

namespace pf = plugins::platform;

// Accepts 0 to 256. Negative numbers must be stopped here, because the callers cast lan to an
// unsigned number before sending it.
bool LanOk(std::int32_t lan) { return lan == 255 || (lan >= 0 && lan <= 256); }
// Port 0 passes as well as 1 to 16, so code that indexes with port - 1 has to deal with 0 first.
bool SerialOk(std::uint32_t port) { return port <= 16; }
// Follows both the session and its device pointer, so it may be called only after AttachedSession
// has returned a session.
bool SecondSet(const dsc_session* s) { return (s->device->flags & kFlagSecondSet) != 0; }

// Leaves the operation's kind at its default, where Write sets it to kWrite. The same code number
// can therefore stand for different commands in the two helpers.
int Read(int handle, int code, std::uint32_t first, std::uint32_t second, const void* input, void* output,
         bool swap = true) {
  Operation op;
  op.main_code = code;
  op.swap_lan = swap;
  op.args = {first, second, input, output};
  return RunOperation(handle, op);
}

// A main-set write over TCP (login checked, LAN order left alone unless
// the operation has a second-set form).
int Write(int handle, int code, std::uint32_t first, std::uint32_t second, const void* input,
          bool swap = false) {
  Operation op;
  op.kind = OperationKind::kWrite;
  op.main_code = code;
  op.swap_lan = swap;
  op.args = {first, second, input, nullptr};
  return RunOperation(handle, op);
}

// A second-set command with the session's number and password in front of
// the row's own fields.
int Second(int handle, int code, const void* fields, void* output, std::uint32_t first = 0) {
  // The session is used without a test, so every caller checks the handle before coming here.
  dsc_session* s = AttachedSession(handle);
  dsc_second_input in;
  in.device_number = s->second_set.device_number;
  std::memcpy(in.password, s->password, sizeof in.password);
  in.fields = fields;
  Operation op;
  op.main_code = code;
  op.args = {first, 0, &in, output};
  int rc = RunOperation(handle, op);
  // The copy of the password on the stack is cleared on success and on failure alike.
  pf::Wipe(in.password, sizeof in.password);
  return rc;
}

// The 80-byte information block of a second-set device.
int SecondBlock(int handle, std::uint8_t block[80]) { return Read(handle, 257, 0, 0, nullptr, block); }

// Copying avoids a misaligned read, since the 10-byte filter rows put their numbers at addresses
// that are not multiples of 4. The bytes are taken in the host's order.
std::uint32_t Le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads a setting of class 2. The sub number picks the setting, c1 and c2 are numbers sent with
// the request, and up to three outputs receive the reply; those not needed stay null.
int Family(int handle, std::uint16_t sub, std::uint16_t c1, std::uint16_t c2, void* o1, void* o2 = nullptr,
           void* o3 = nullptr) {
  dsc_family_request in{2, sub, c1, c2};
  dsc_family_outputs out{o1, o2, o3};
  return Read(handle, 122, 0, 0, &in, &out);
}

// Goes to TcpDispatch directly and not through RunOperation, so the transport code has to be
// mapped here before it reaches the caller.
int FamilyWrite(int handle, std::uint16_t klass, std::uint16_t sub, const std::vector<std::uint8_t>& data) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  dsc_family_request in{klass, sub, 0, 0, data.data(), data.size()};
  dsc_args args;
  args.input = &in;
  return MapTransportCode(TcpDispatch(122, handle, args, s->timing));
}

// Low byte first, with anything above 16 bits dropped: 0x1234 becomes 34 12.
void Append16(std::vector<std::uint8_t>& d, std::uint32_t v) {
  d.push_back(static_cast<std::uint8_t>(v));
  d.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low byte first: 0x12345678 becomes 78 56 34 12.
void Append32(std::vector<std::uint8_t>& d, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// With n of 0 nothing is added, and p may then be null.
void AppendBytes(std::vector<std::uint8_t>& d, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  d.insert(d.end(), b, b + n);
}

// Sends a 2-byte count followed by the values as they lie in memory. Three values of 2 bytes give
// 03 00 and 6 more bytes, 8 in all. A count of 0 sends the count alone, and values may then be
// null.
int CountedWrite(int handle, std::uint16_t sub, std::uint16_t count, const void* values, std::size_t size) {
  if (!AttachedSession(handle)) return kBadArgument;
  if (count && !values) return kBadArgument;
  std::vector<std::uint8_t> d;
  Append16(d, count);
  AppendBytes(d, values, std::size_t{count} * size);
  return FamilyWrite(handle, 2, sub, d);
}

// The capacity travels as the request's first number; the count and the values come back as two
// separate outputs.
int CountedRead(int handle, std::uint16_t sub, std::uint16_t capacity, std::uint16_t* count, void* values) {
  if (!AttachedSession(handle) || !count || !values) return kBadArgument;
  return Family(handle, sub, capacity, 0, count, values);
}

}  // namespace

// --- Identity and time ---

int dsc_Locate(int handle, std::int32_t on) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  if (!SecondSet(s)) return Read(handle, 2, static_cast<std::uint32_t>(on), 0, nullptr, nullptr);
  if (on != 0 && on != 1) return MapTransportCode(on);
  // The second set has a command for each state, 305 for on and 306 for off, where the main set
  // takes the state as an argument of a single command.
  return Second(handle, on == 1 ? 305 : 306, nullptr, nullptr);
}

int dsc_GetBuildDate(int handle, std::uint32_t* date) {
  if (!AttachedSession(handle) || !date) return kBadArgument;
  return Read(handle, 4, 0, 0, nullptr, date);
}

// A second-set device gives its name as a 30-byte field inside the information block, without a
// terminator of its own. The buffer needs 31 bytes for that case, because the terminator can land
// at index 30.
int dsc_GetName(int handle, char* name) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !name) return kBadArgument;
  if (!SecondSet(s)) return Read(handle, 16, 0, 0, nullptr, name);
  std::uint8_t block[80] = {};
  int rc = SecondBlock(handle, block);
  if (rc != kOk) return rc;
  std::memcpy(name, block + 22, 30);
  // Finds the last byte that is not a space. A name of 3 characters followed by 27 spaces gives k
  // = 2 and a terminator at index 3. Index 0 is not examined, so a field of spaces comes back as a
  // single space.
  int k = 0;
  for (int i = 29; i >= 1; --i) {
    if (name[i] != ' ') {
      k = i;
      break;
    }
  }
  name[k + 1] = 0;
  return rc;
}

int dsc_GetKernelInfo(int handle, void* info) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !info) return kBadArgument;
  if (!SecondSet(s)) return Read(handle, 22, 0, 0, nullptr, info);
  std::uint8_t block[80] = {};
  int rc = SecondBlock(handle, block);
  if (rc != kOk) return rc;
  // Besides answering the caller, this refreshes the values the session keeps. dsc_SetIP,
  // dsc_SetNetmask and dsc_SetOPMode send them for the parts their caller does not give, and
  // Second sends the device number with each command. The number is low byte first: 34 12 gives
  // 0x1234.
  s->second_set.device_number = static_cast<std::uint32_t>(block[6] | block[7] << 8);
  std::memcpy(&s->second_set.address, block + 68, 4);
  std::memcpy(&s->second_set.netmask, block + 72, 4);
  std::memcpy(s->second_set.modes, block + 52, 16);
  auto* out = static_cast<std::uint8_t*>(info);
  // The caller's record is 16 bytes here: four bytes of the block at 0, the device number at 8 and
  // one byte at 12. The rest stays zero.
  std::memset(out, 0, 16);
  std::memcpy(out, block + 16, 4);
  std::memcpy(out + 8, &s->second_set.device_number, 4);
  out[12] = block[20];
  return rc;
}

int dsc_GetConsole(int handle, std::uint32_t* value) {
  if (!AttachedSession(handle) || !value) return kBadArgument;
  // Starting from 0 gives the caller a defined value when the read fails without filling it, since
  // the output is set whatever the result. Only the low byte is passed on.
  std::uint16_t raw = 0;
  int rc = Read(handle, 25, 0, 0, nullptr, &raw);
  *value = raw & 0xffu;
  return rc;
}

int dsc_GetTime(int handle, void* time) {
  if (!AttachedSession(handle) || !time) return kBadArgument;
  return Read(handle, 26, 0, 0, nullptr, time);
}

int dsc_GetTimeServer(int handle, char* server) {
  if (!AttachedSession(handle) || !server) return kBadArgument;
  return Read(handle, 27, 0, 0, nullptr, server);
}

int dsc_GetTimeZone(int handle, std::uint32_t* value, std::uint32_t* index) {
  if (!AttachedSession(handle) || !value || !index) return kBadArgument;
  // The reply is two numbers side by side, while the caller's two variables can lie anywhere. Both
  // are written even after a failure, as zeros if nothing was read.
  std::uint32_t both[2] = {};
  int rc = Read(handle, 28, 0, 0, nullptr, both);
  *value = both[0];
  *index = both[1];
  return rc;
}

int dsc_SaveAndRestart(int handle) {
  dsc_session* s = AttachedSession(handle);
  if (!s) return kBadArgument;
  if (SecondSet(s)) return Second(handle, 258, nullptr, nullptr);
  // Code 2 is a write here; dsc_Locate uses the same number as a read, so choosing the wrong
  // helper would send another command.
  return Write(handle, 2, 0, 0, nullptr, true);
}

int dsc_SaveAndRestart_Ex(int handle, std::int32_t option, std::uint8_t mode) {
  if (!AttachedSession(handle)) return kBadArgument;
  // The mode goes first and the option second, the reverse of the parameter order.
  return Write(handle, 2, mode, static_cast<std::uint32_t>(option), nullptr);
}

int dsc_SetName(int handle, const char* name) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !name) return kBadArgument;
  // The limit of 41 is enough to tell a 40-character name from a longer one, which is all that
  // both checks below need.
  const std::size_t n = TextLength(name, 41);
  if (SecondSet(s)) {
    if (n > 30) return kBadArgument;
    // A name of 30 characters fills this field completely and travels without a terminator; a
    // shorter one is followed by zeros.
    char field[30] = {};
    std::memcpy(field, name, n);
    return Second(handle, 310, field, nullptr);
  }
  if (n > 40) return kBadArgument;
  char field[41] = {};
  std::memcpy(field, name, n);
  return Write(handle, 16, 0, 0, field, true);
}

int dsc_SetToFactoryDefault(int handle) { return Write(handle, 23, 0, 0, nullptr); }
int dsc_SetConsole(int handle, std::uint32_t value) { return Write(handle, 25, value, 0, nullptr); }

int dsc_SetTime(int handle, const void* time) {
  if (!time) return kBadArgument;
  return Write(handle, 26, 0, 0, time);
}

int dsc_SetTimeServer(int handle, const char* server) {
  if (!server) return kBadArgument;
  // A longer text is cut to 40 characters where dsc_SetName would refuse it, and the last byte
  // remains as the terminator.
  char field[41] = {};
  std::memcpy(field, server, TextLength(server, 40));
  return Write(handle, 27, 0, 0, field);
}

int dsc_SetTimeZone(int handle, std::uint32_t value, std::uint32_t index) {
  return Write(handle, 28, value, index, nullptr);
}

// --- Network ---

namespace {
// Shared by the three address getters. The code is the main-set command, and block_at is where the
// same value lies in the second-set block: 68, 72 or 76. For a second-set device lan is checked
// but not sent, and a failed block read leaves the output unchanged.
int AddressRead(int handle, std::int32_t lan, std::uint32_t* out, int code, std::size_t block_at) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !out || !LanOk(lan)) return kBadArgument;
  if (!SecondSet(s)) return Read(handle, code, static_cast<std::uint32_t>(lan), 0, nullptr, out);
  std::uint8_t block[80] = {};
  int rc = SecondBlock(handle, block);
  if (rc == kOk) std::memcpy(out, block + block_at, 4);
  return rc;
}
}  // namespace

int dsc_GetIP(int handle, std::int32_t lan, std::uint32_t* a) { return AddressRead(handle, lan, a, 33, 68); }
int dsc_GetNetmask(int handle, std::int32_t lan, std::uint32_t* m) { return AddressRead(handle, lan, m, 34, 72); }
int dsc_GetGateway(int handle, std::int32_t lan, std::uint32_t* a) { return AddressRead(handle, lan, a, 35, 76); }

int dsc_GetIPConfig(int handle, std::int32_t lan, std::uint32_t* mode) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !mode || !LanOk(lan)) return kBadArgument;
  // The caller's value is read before anything is stored, so it must be initialised even though
  // this is a getter. It is replaced only after success.
  std::uint8_t value = static_cast<std::uint8_t>(*mode);
  std::uint8_t answer = 0;
  int rc = SecondSet(s) ? Second(handle, 325, &value, &answer)
                        : Read(handle, 36, static_cast<std::uint32_t>(lan), 0, nullptr, &answer);
  if (rc == kOk) *mode = answer;
  return rc;
}

int dsc_GetIPAddrReport(int handle, std::int32_t lan, void* report) {
  if (!AttachedSession(handle) || !report || !LanOk(lan)) return kBadArgument;
  return Read(handle, 37, static_cast<std::uint32_t>(lan), 0, nullptr, report);
}

int dsc_GetDNS(int handle, std::int32_t lan, std::uint32_t* first, std::uint32_t* second) {
  if (!AttachedSession(handle) || !first || !second || !LanOk(lan)) return kBadArgument;
  // Collected in one array because the reply holds both servers together; after a failure that
  // filled nothing, the caller gets two zeros.
  std::uint32_t both[2] = {};
  int rc = Read(handle, 39, static_cast<std::uint32_t>(lan), 0, nullptr, both);
  *first = both[0];
  *second = both[1];
  return rc;
}

int dsc_SetIP(int handle, std::int32_t lan, std::uint32_t address) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !LanOk(lan)) return kBadArgument;
  const std::uint8_t last = reinterpret_cast<const std::uint8_t*>(&address)[3];
  if (last == 0 || last == 255) return kBadArgument;
  if (!SecondSet(s)) {
    if (s->tcp == pf::kInvalidSocket) return kNotLoggedIn;
    return Write(handle, 33, static_cast<std::uint32_t>(lan), address, nullptr, true);
  }
  // Command 307 sets address and netmask together, so the netmask kept by the session fills the
  // second place. A stale value there would change the device's netmask as well.
  std::uint32_t fields[2] = {address, s->second_set.netmask};
  int rc = Second(handle, 307, fields, nullptr);
  // Kept only after success, so that a following dsc_SetNetmask sends the new address and not the
  // old one.
  if (rc == kOk) s->second_set.address = address;
  return rc;
}

int dsc_SetNetmask(int handle, std::int32_t lan, std::uint32_t mask) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !LanOk(lan)) return kBadArgument;
  if (!SecondSet(s)) return Write(handle, 34, static_cast<std::uint32_t>(lan), mask, nullptr, true);
  // The mirror of dsc_SetIP: the same command, with the kept address in front of the new mask.
  std::uint32_t fields[2] = {s->second_set.address, mask};
  int rc = Second(handle, 307, fields, nullptr);
  if (rc == kOk) s->second_set.netmask = mask;
  return rc;
}

int dsc_SetGateway(int handle, std::int32_t lan, std::uint32_t address) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !LanOk(lan)) return kBadArgument;
  if (!SecondSet(s)) return Write(handle, 35, static_cast<std::uint32_t>(lan), address, nullptr, true);
  // The gateway has a command of its own, so no kept value is needed to complete it.
  return Second(handle, 308, &address, nullptr);
}

int dsc_SetIPConfig(int handle, std::int32_t lan, std::uint32_t mode) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !LanOk(lan)) return kBadArgument;
  if (!SecondSet(s)) return Write(handle, 36, static_cast<std::uint32_t>(lan), mode, nullptr, true);
  std::uint8_t value = static_cast<std::uint8_t>(mode);
  std::uint8_t answer = 0;
  // The command returns a byte, which needs somewhere to go although the caller is not given it.
  return Second(handle, 325, &value, &answer);
}

int dsc_SetIPAddrReport(int handle, std::int32_t lan, const void* report) {
  if (!AttachedSession(handle) || !report || !LanOk(lan)) return kBadArgument;
  return Write(handle, 37, static_cast<std::uint32_t>(lan), 0, report);
}

int dsc_SetDNS(int handle, std::int32_t lan, std::uint32_t first, std::uint32_t second) {
  // LAN 0 is refused here, though the other network setters accept it.
  if (!AttachedSession(handle) || lan == 0 || !LanOk(lan)) return kBadArgument;
  std::uint32_t both[2] = {first, second};
  return Write(handle, 39, static_cast<std::uint32_t>(lan), 0, both);
}

// --- IPv6 ---

namespace {
int Ipv6Setting(int handle, std::uint32_t selector, std::int32_t lan, const char* text, std::uint16_t length) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !LanOk(lan)) return kBadArgument;
  // The selector decides which argument is required: a nonzero length for the prefix length, a
  // text for the address and the gateway.
  if (selector == kIpv6PrefixLength ? length == 0 : !text) return kBadArgument;
  std::uint8_t parsed[16];
  // The parsed bytes serve only as a check of the form; what is sent is the text itself.
  if (text && !pf::ParseIpv6(text, parsed)) return kBadArgument;
  // Only the main set needs an open login here; a second-set session may go on without a
  // connection.
  if (!SecondSet(s) && s->tcp == pf::kInvalidSocket) return kNotLoggedIn;
  dsc_args args{static_cast<std::uint32_t>(lan), length, text, nullptr};
  return MapTransportCode(TcpDispatch121(selector, handle, args, s->timing));
}
}  // namespace

int dsc_SetIP_V6(int handle, std::int32_t lan, const char* address) {
  return Ipv6Setting(handle, kIpv6Address, lan, address, 0);
}
int dsc_SetPrefixLength_V6(int handle, std::int32_t lan, std::uint16_t length) {
  return Ipv6Setting(handle, kIpv6PrefixLength, lan, nullptr, length);
}
int dsc_SetGateway_V6(int handle, std::int32_t lan, const char* address) {
  return Ipv6Setting(handle, kIpv6Gateway, lan, address, 0);
}

// --- SNMP and mail ---

int dsc_GetSNMP(int handle, void* record) {
  if (!AttachedSession(handle) || !record) return kBadArgument;
  return Read(handle, 40, 0, 0, nullptr, record);
}
int dsc_SetSNMP(int handle, const void* record) {
  if (!record) return kBadArgument;
  return Write(handle, 40, 0, 0, record);
}
int dsc_GetMailServer(int handle, void* record) {
  if (!AttachedSession(handle) || !record) return kBadArgument;
  return Read(handle, 41, 0, 0, nullptr, record);
}
int dsc_SetMailServer(int handle, const void* record) {
  if (!record) return kBadArgument;
  return Write(handle, 41, 0, 0, record);
}

int dsc_SetMailLogin(int handle, const char* user, const char* password) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !user || !password) return kBadArgument;
  // The record is shared with dsc_GetMailLogin, which needs writable pointers, so the const has to
  // be cast away for sending.
  dsc_mail_login in{const_cast<char*>(user), const_cast<char*>(password), s->password};
  return Write(handle, 96, 0, 0, &in);
}

int dsc_GetMailLogin(int handle, char* user, char* password) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !user || !password) return kBadArgument;
  dsc_mail_login in{user, password, s->password};
  // A getter that goes through Write, so it is treated as an operation that needs a login. The
  // answer comes back through the pointers in the record.
  return Write(handle, 97, 0, 0, &in);
}

// --- Serial lines and operating modes ---

int dsc_GetSerialSetting(int handle, std::uint32_t port, std::uint32_t selector, void* out) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !out || !SerialOk(port)) return kBadArgument;
  if (!SecondSet(s)) return Read(handle, 49, port, selector, nullptr, out);
  // The port travels as the first argument; the selector has no place in the second-set command.
  return Second(handle, 319, nullptr, out, port);
}

int dsc_SetSerialSetting(int handle, std::uint32_t port, std::uint8_t speed, std::uint8_t format,
                         std::uint8_t parity) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !SerialOk(port)) return kBadArgument;
  if (!SecondSet(s)) {
    std::uint8_t word[4] = {speed, format, parity, 0};
    return Write(handle, 49, port, 0, word, true);
  }
  // The speed is an index into kSecondSpeedIndex and has to lie within the table. The main-set
  // path above sends it without this limit.
  if (speed >= sizeof kSecondSpeedIndex) return kBadArgument;
  // The second set counts ports from 0, low byte first: port 16 is sent as 0F 00. Port 0 wraps
  // around and is sent as FF FF.
  std::uint8_t fields[5] = {static_cast<std::uint8_t>(port - 1), static_cast<std::uint8_t>((port - 1) >> 8), speed,
                            format, parity};
  return Second(handle, 318, fields, nullptr);
}

int dsc_GetSerialItem50(int handle, std::uint32_t port, std::uint32_t selector, void* out) {
  if (!AttachedSession(handle) || !out || !SerialOk(port)) return kBadArgument;
  return Read(handle, 50, port, selector, nullptr, out);
}
int dsc_GetSerialItem52(int handle, std::uint32_t port, std::uint32_t selector, void* out) {
  if (!AttachedSession(handle) || !out || !SerialOk(port)) return kBadArgument;
  return Read(handle, 52, port, selector, nullptr, out);
}
int dsc_GetSerialItem55(int handle, std::uint32_t port, void* out) {
  if (!AttachedSession(handle) || !out || !SerialOk(port)) return kBadArgument;
  return Read(handle, 55, port, 0, nullptr, out);
}
int dsc_SetSerialItem50(int handle, std::uint32_t port, std::uint32_t value) {
  if (!SerialOk(port)) return kBadArgument;
  return Write(handle, 50, port, value, nullptr);
}
int dsc_SetSerialItem52(int handle, std::uint32_t port, std::uint32_t value) {
  if (!SerialOk(port)) return kBadArgument;
  return Write(handle, 52, port, value, nullptr);
}
int dsc_SetSerialItem55(int handle, std::uint32_t port, const char* text) {
  if (!text || !SerialOk(port)) return kBadArgument;
  // At most 15 characters are copied, so the sixteenth byte stays zero as the terminator; longer
  // texts are cut.
  char field[16] = {};
  std::memcpy(field, text, TextLength(text, 15));
  return Write(handle, 55, port, 0, field);
}

int dsc_GetOPMode(int handle, std::uint32_t port, std::int32_t* modes) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !modes || !SerialOk(port)) return kBadArgument;
  if (!SecondSet(s)) return Read(handle, 65, port, 0, nullptr, modes);
  // The command returns the modes of all 16 ports, even when the caller wants just one.
  std::uint8_t raw[16] = {};
  int rc = Second(handle, 321, nullptr, raw);
  if (rc != kOk) return rc;
  // For port 0 the caller's array needs 16 entries, otherwise one is enough. The bytes are widened
  // as signed numbers, so FF becomes -1.
  if (port == 0) {
    for (int i = 0; i < 16; ++i) modes[i] = static_cast<std::int8_t>(raw[i]);
  } else {
    modes[0] = static_cast<std::int8_t>(raw[port - 1]);
  }
  return rc;
}

int dsc_SetOPMode(int handle, std::uint32_t port, std::uint32_t mode) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !SerialOk(port)) return kBadArgument;
  if (!SecondSet(s)) return Write(handle, 65, port, mode, nullptr, true);
  std::uint8_t modes[16];
  if (port == 0) {
    std::memset(modes, static_cast<std::uint8_t>(mode), 16);
  } else {
    // Command 311 replaces all 16 modes, so the other ports are sent with the values the session
    // keeps. For port 3 only modes[2] differs from them.
    std::memcpy(modes, s->second_set.modes, 16);
    modes[port - 1] = static_cast<std::uint8_t>(mode);
  }
  int rc = Second(handle, 311, modes, nullptr);
  // Kept after success only, so the next change of a single port starts from what the device
  // accepted.
  if (rc == kOk) std::memcpy(s->second_set.modes, modes, 16);
  return rc;
}

int dsc_GetOPModeItem(int handle, int code, std::uint32_t port, void* out) {
  if (!AttachedSession(handle) || !out || !SerialOk(port)) return kBadArgument;
  // Item 76 is read from the LAN1 address in use.
  return Read(handle, code, port, 0, nullptr, out, code != 76);
}

// The caller chooses the command code, and the record must have the layout which that code
// expects. dsc_SetOPModeValue does the same for items that are a plain number.
int dsc_SetOPModeItem(int handle, int code, std::uint32_t port, const void* record) {
  if (!record || !SerialOk(port)) return kBadArgument;
  return Write(handle, code, port, 0, record);
}

int dsc_SetOPModeValue(int handle, int code, std::uint32_t port, std::uint16_t value) {
  if (!SerialOk(port)) return kBadArgument;
  return Write(handle, code, port, value, nullptr);
}

// --- Accessible-IP lists ---

namespace {

// A row counts as used unless its address is all zeros or all ones or its flag is 0. Reading and
// writing share this test, so both skip the same rows.
bool Listed(std::uint32_t address, std::uint32_t flag) {
  return address != 0 && address != 0xffffffffu && flag != 0;
}

int SecondFilterRead(int handle, std::uint32_t row, std::uint32_t* enable, dsc_ip_row* rows) {
  // Room for a 6-byte head and 40 rows of 10 bytes, 6 + 400 = 406.
  std::uint8_t block[406] = {};
  std::uint16_t zero = 0;
  int rc = Second(handle, 315, &zero, block);
  if (rc != kOk) return rc;
  *enable = 1;
  std::fill_n(rows, 16, dsc_ip_row{});
  // The count comes from the device, low byte first, and is capped at the 40 rows the block can
  // hold, so the loop stays inside it.
  const std::size_t count = std::min<std::size_t>(block[4] | block[5] << 8, 40);
  std::size_t out = 0;
  // Unused rows are skipped and the used ones move up, so the caller's 16 rows have no gaps. Rows
  // beyond the sixteenth used one are not returned.
  for (std::size_t i = 0; i < count && out < 16; ++i) {
    const std::uint8_t* r = block + 6 + 10 * i;
    const std::uint32_t flag = static_cast<std::uint32_t>(r[8] | r[9] << 8);
    const std::uint32_t address = Le32(r);
    if (!Listed(address, flag)) continue;
    rows[out] = {flag, address, Le32(r + 4)};
    ++out;
    // A nonzero row asks for one entry, counted from 1 among the used ones, and it is copied over
    // rows[0]. With row 3 the third used entry appears in rows[0] and also stays in rows[2]. If
    // fewer are used, rows[0] keeps the first.
    if (row != 0 && out == row) rows[0] = rows[out - 1];
  }
  return rc;
}

int SecondFilterWrite(int handle, const dsc_ip_row* rows) {
  std::uint8_t block[406] = {};
  block[0] = 40;
  // The count is given as 40 although at most 16 rows are filled. The others stay zero, which
  // Listed takes as unused when the table is read back.
  block[4] = 40;
  std::size_t out = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (!Listed(rows[i].address, rows[i].flag)) continue;
    // The position advances only for used rows, so the first lies at offset 6 and the second at
    // 16, with no gap for a skipped one.
    std::uint8_t* r = block + 6 + 10 * out++;
    std::memcpy(r, &rows[i].address, 4);
    std::memcpy(r + 4, &rows[i].mask, 4);
    r[8] = static_cast<std::uint8_t>(rows[i].flag);
    r[9] = static_cast<std::uint8_t>(rows[i].flag >> 8);
  }
  return Second(handle, 316, block, nullptr);
}

// Sends the 16 rows one request at a time, then a closing request with the enable value. The first
// failure ends it: rows already sent are not taken back, and the closing request is not made.
int MainFilterWrite(int handle, std::uint32_t enable, bool plus, std::uint16_t extra, const dsc_ip_row* rows) {
  for (std::uint32_t r = 0; r < 16; ++r) {
    dsc_ip_filter_write in{1, r, 0, &rows[r]};
    int rc = Write(handle, 81, 0, 0, &in, true);
    if (rc != kOk) return rc;
  }
  // The closing request is told from a row by its second number: 127 for the form with the extra
  // value, otherwise 0.
  dsc_ip_filter_write closing{enable, plus ? 127u : 0u, extra, &rows[0]};
  return Write(handle, 81, 0, 0, &closing, true);
}

}  // namespace

int dsc_GetAccessibleIP(int handle, std::uint32_t row, std::uint32_t* enable, dsc_ip_row* rows) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !enable || !rows) return kBadArgument;
  if (SecondSet(s)) return SecondFilterRead(handle, row, enable, rows);
  // The number 126 asks for the form without the extra value, so its pointer can be null;
  // dsc_GetIPFilterWithPlus uses 127 and supplies one.
  dsc_ip_filter_read in{enable, nullptr, 126, rows};
  return Read(handle, 81, row, 0, &in, nullptr);
}

int dsc_GetIPFilterWithPlus(int handle, std::uint32_t row, std::uint32_t* enable, std::uint32_t* extra,
                            dsc_ip_row* rows) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !enable || !extra || !rows) return kBadArgument;
  // A second-set device has no extra value, so that output is left as the caller set it.
  if (SecondSet(s)) return SecondFilterRead(handle, row, enable, rows);
  dsc_ip_filter_read in{enable, extra, 127, rows};
  return Read(handle, 81, row, 0, &in, nullptr);
}

int dsc_SetAccessibleIP(int handle, std::uint32_t enable, const dsc_ip_row* rows) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !rows) return kBadArgument;
  // The second-set table is sent whole in one command, which has no place for the enable value.
  if (SecondSet(s)) return SecondFilterWrite(handle, rows);
  if (s->tcp == pf::kInvalidSocket) return kNotLoggedIn;
  return MainFilterWrite(handle, enable, false, 0, rows);
}

int dsc_SetIPFilterWithPlus(int handle, std::uint32_t enable, std::uint16_t extra, const dsc_ip_row* rows) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !rows) return kBadArgument;
  if (SecondSet(s)) return SecondFilterWrite(handle, rows);
  // Tested once before the series of 17 writes begins.
  if (s->tcp == pf::kInvalidSocket) return kNotLoggedIn;
  return MainFilterWrite(handle, enable, true, extra, rows);
}

// --- Warnings, protection, PPP ---

int dsc_GetAutoWarning(int handle, void* record) {
  if (!AttachedSession(handle) || !record) return kBadArgument;
  return Read(handle, 82, 0, 0, nullptr, record);
}
int dsc_SetAutoWarning(int handle, const void* record) {
  if (!record) return kBadArgument;
  return Write(handle, 82, 0, 0, record);
}
int dsc_GetPortAutoWarning(int handle, std::uint32_t port, void* record) {
  if (!AttachedSession(handle) || !record || !SerialOk(port)) return kBadArgument;
  return Read(handle, 83, port, 0, nullptr, record);
}
int dsc_SetPortAutoWarning(int handle, std::uint32_t port, const void* record) {
  if (!record || !SerialOk(port)) return kBadArgument;
  return Write(handle, 83, port, 0, record);
}
int dsc_GetResetProtect(int handle, std::uint8_t* flag) {
  if (!AttachedSession(handle) || !flag) return kBadArgument;
  return Read(handle, 85, 0, 0, nullptr, flag);
}
// Written with code 86 but read with 85, while the warning records above use one code for both
// directions.
int dsc_SetResetProtect(int handle, std::uint32_t flag) { return Write(handle, 86, flag, 0, nullptr); }

int dsc_SetPPPTable(int handle, std::uint32_t count, const std::uint8_t* rows) {
  dsc_session* s = AttachedSession(handle);
  // The limit matches the table dsc_GetPPPTable clears: 512 bytes, or 32 for each of 16 rows.
  if (!s || !rows || count > 16) return kBadArgument;
  dsc_ppp_table in{count, const_cast<std::uint8_t*>(rows), s->password};
  return Write(handle, 119, 0, 0, &in);
}

int dsc_GetPPPTable(int handle, std::uint32_t* count, std::uint8_t* rows) {
  dsc_session* s = AttachedSession(handle);
  if (!s || !count || !rows) return kBadArgument;
  // The caller's buffer must hold 512 bytes whatever the number of rows in use; clearing it first
  // leaves the unused ones zero.
  std::memset(rows, 0, 512);
  // The count starts at 0 and is copied to the caller after the call, also on failure. Like
  // dsc_GetMailLogin, this read goes through Write.
  dsc_ppp_table in{0, rows, s->password};
  int rc = Write(handle, 120, 0, 0, &in);
  *count = in.count;
  return rc;
}

// --- Account settings ---

int dsc_GetLLDP(int handle, std::uint32_t* value) {
  if (!AttachedSession(handle) || !value) return kBadArgument;
  // Built by hand because Family always asks for class 2, and this setting has class and sub
  // number 256.
  dsc_family_request in{256, 256};
  dsc_family_outputs out{value};
  return Read(handle, 122, 0, 0, &in, &out);
}

int dsc_SetLLDP(int handle, const std::uint16_t values[2]) {
  if (!AttachedSession(handle) || !values) return kBadArgument;
  // Only the low byte of the first value is sent, followed by a zero byte, then the second value
  // in 2 bytes. The values 1 and 30 become 01 00 1E 00.
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(values[0]), 0};
  Append16(d, values[1]);
  return FamilyWrite(handle, 256, 256, d);
}

int dsc_GetLoginNotification(int handle, std::uint16_t size1, std::uint16_t size2, dsc_login_notification* out) {
  if (!AttachedSession(handle) || !out || !out->text1 || !out->text2) return kBadArgument;
  // The sizes sent are the arguments, not the lengths in the record, and only the record's two
  // text pointers are handed on. Both buffers must be supplied by the caller.
  return Family(handle, 4, size1, size2, out->text1, out->text2);
}

int dsc_SetLoginNotification(int handle, const dsc_login_notification* r) {
  // A null text is accepted only together with a length of 0.
  if (!AttachedSession(handle) || !r || (r->length1 && !r->text1) || (r->length2 && !r->text2)) return kBadArgument;
  // Each text follows its own 2-byte length. "Hi" and an empty second text give 02 00 48 69 00 00.
  std::vector<std::uint8_t> d;
  Append16(d, r->length1);
  AppendBytes(d, r->text1, r->length1);
  Append16(d, r->length2);
  AppendBytes(d, r->text2, r->length2);
  return FamilyWrite(handle, 2, 4, d);
}

int dsc_GetPasswordPolicy(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint16_t* values) {
  return CountedRead(handle, 5, capacity, count, values);
}
int dsc_SetPasswordPolicy(int handle, std::uint16_t count, const std::uint16_t* values) {
  return CountedWrite(handle, 5, count, values, 2);
}

int dsc_GetAccountLockout(int handle, std::uint16_t* first, std::uint32_t* second, std::uint32_t* third) {
  if (!AttachedSession(handle) || !first || !second || !third) return kBadArgument;
  return Family(handle, 6, 0, 0, first, second, third);
}
int dsc_SetAccountLockout(int handle, std::uint16_t first, std::uint32_t second, std::uint32_t third) {
  if (!AttachedSession(handle)) return kBadArgument;
  // The data is 12 bytes: a 2-byte number, two of 4 bytes and a closing zero word. The values 5,
  // 10 and 300 give 05 00, 0A 00 00 00, 2C 01 00 00 and 00 00.
  std::vector<std::uint8_t> d;
  Append16(d, first);
  Append32(d, second);
  Append32(d, third);
  Append16(d, 0);
  return FamilyWrite(handle, 2, 6, d);
}

int dsc_GetSyslogServer(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint8_t* entries) {
  return CountedRead(handle, 7, capacity, count, entries);
}
// Each entry takes 134 bytes, so two entries make 2 + 268 = 270 bytes of data.
int dsc_SetSyslogServer(int handle, std::uint16_t count, const std::uint8_t* entries) {
  return CountedWrite(handle, 7, count, entries, 134);
}
int dsc_GetConsole_Ex(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint16_t* values) {
  return CountedRead(handle, 10, capacity, count, values);
}
int dsc_SetConsole_Ex(int handle, std::uint16_t count, const std::uint16_t* values) {
  return CountedWrite(handle, 10, count, values, 2);
}
int dsc_GetSSLConfig(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint16_t* values) {
  return CountedRead(handle, 12, capacity, count, values);
}
int dsc_SetSSLConfig(int handle, std::uint16_t count, const std::uint16_t* values) {
  return CountedWrite(handle, 12, count, values, 2);
}
int dsc_GetSystemLog(int handle, std::uint16_t capacity, std::uint16_t* count, std::uint32_t* values) {
  return CountedRead(handle, 13, capacity, count, values);
}
// The values here are 4 bytes wide, not 2 as in the SSL and console lists. The size given to
// CountedWrite has to match the pointer's type: three values make 2 + 12 = 14 bytes.
int dsc_SetSystemLog(int handle, std::uint16_t count, const std::uint32_t* values) {
  return CountedWrite(handle, 13, count, values, 4);
}

}  // namespace plugins::legacy
