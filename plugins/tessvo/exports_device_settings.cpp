// The plain C exports of the device settings: clock and time zone, the
// accessible-IP lists, log destinations, console access and services.
#include <cstdint>
#include <cstring>

#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_args.hpp"
#include "plugins/tessvo/settings_console.hpp"
#include "plugins/tessvo/settings_filter.hpp"
#include "plugins/tessvo/settings_logs.hpp"
#include "plugins/tessvo/settings_time.hpp"
#include "plugins/tessvo/tessvo_exports.h"

using namespace plugins::tessvo;

namespace {

// A text callback's buffer.
constexpr std::size_t kTextBuffer = 256;

// Carries the device settings across the C boundary: setters pack separate arguments into arrays,
// masks or rule records, and getters unpack them again into callback arguments. Each function
// makes a key from ip and mac, runs one operation and logs a nonzero result. Getters start from
// zeroed or default-built storage and call the callback even after a failure, so only the return
// code tells whether the values were read. This helper reduces a code to 0 or 1, so -3 becomes 1;
// the clock, time zone, time server and filter getters skip it and return the code itself.
int32_t Flag(int rc) { return rc != 0 ? 1 : 0; }

}  // namespace

// Clock, time zone and time server.

int32_t dll_getSystemDateTime(tessvo_text_cb callback, const char* ip, const char* mac) {
  // Zeroed so that a read which fails before writing leaves a valid empty text for the callback.
  // The buffer lives on this stack frame, so the pointer is good only during the callback.
  char text[kTextBuffer] = {};
  int rc = getSystemDateTime(MakeKey(ip, mac), text);
  if (rc != 0) Log("getSystemDateTime error\n");
  if (callback) callback(text);
  return rc;
}

// The zone is chosen by its index, and no range is checked here; the number goes to the operation
// as given.
int32_t dll_setSystemTimeZone(const char* ip, const char* mac, const char* user, const char* password,
                              int32_t zone_index) {
  int rc = setSystemTimeZone(MakeKey(ip, mac), user, password, zone_index);
  if (rc != 0) Log("setSystemTimeZone error\n");
  return Flag(rc);
}

int32_t dll_getSystemTimeZone(tessvo_zone_index_cb callback, const char* ip, const char* mac) {
  // Also what the callback reports if the read fails without storing anything, so an index of 0
  // means something only together with a return code of 0.
  int32_t index = 0;
  int rc = getSystemTimeZone(MakeKey(ip, mac), &index);
  if (rc != 0) Log("getSystemTimeZone error\n");
  if (callback) callback(index);
  return rc;
}

int32_t dll_setSystemTimeServer(const char* ip, const char* mac, const char* user, const char* password,
                                const char* server) {
  int rc = setSystemTimeServer(MakeKey(ip, mac), user, password, server);
  if (rc != 0) Log("setSystemTimeServer error\n");
  return Flag(rc);
}

int32_t dll_getSystemTimeServer(tessvo_text_cb callback, const char* ip, const char* mac) {
  // Takes part by size only: getSystemTimeServer is given no length, so the buffer must stay at
  // least as large as the longest text it writes.
  char text[kTextBuffer] = {};
  int rc = getSystemTimeServer(MakeKey(ip, mac), text);
  if (rc != 0) Log("getSystemTimeServer error\n");
  if (callback) callback(text);
  return rc;
}

// Date, zone and server go out in one operation. The zone is a text identifier here, while the
// getter below reports a numeric index.
int32_t dll_setSystemDateTime_G2(const char* ip, const char* mac, const char* user, const char* password,
                                 const char* datetime, const char* zone_id, const char* server) {
  int rc = setSystemDateTime_G2(MakeKey(ip, mac), user, password, datetime, zone_id, server);
  if (rc != 0) Log("setSystemDateTime_G2 error\n");
  return Flag(rc);
}

int32_t dll_getSystemDateTime_G2(tessvo_date_zone_server_cb callback, const char* ip, const char* mac,
                                 const char* user, const char* password) {
  char datetime[kTextBuffer] = {};
  // Has its own size constant, apart from the general text buffer; the operation gets only the
  // pointer, so the two must stay matched.
  char server[kSecureServerSize] = {};
  int32_t zone_index = 0;
  int rc = getSystemDateTime_G2(MakeKey(ip, mac), user, password, datetime, &zone_index, server);
  if (rc != 0) Log("getSystemDateTime_G2 error\n");
  if (callback) callback(datetime, zone_index, server);
  return rc;
}

// Accessible-IP lists.

int32_t dll_setIPFilter(const char* ip, const char* mac, const char* user, const char* password,
                        int32_t enable, int32_t second_flag, const int32_t* modes, const char** addresses,
                        const char** netmasks, int32_t count) {
  FilterRules rules;
  // The same count is given for all three arrays, which must therefore each hold that many
  // entries. Rules that cannot be converted give -1 before the device is asked, while a failed
  // operation gives 1, so the host can tell the two apart.
  if (!FilterFromHost(modes, count, addresses, count, netmasks, count, &rules)) return -1;
  int rc = setIPFilter(MakeKey(ip, mac), user, password, enable, second_flag, rules);
  if (rc != 0) Log("setIPfilter error\n");
  return Flag(rc);
}

int32_t dll_getIPFilter(tessvo_filter_cb callback, const char* ip, const char* mac) {
  FilterRules rules;
  int32_t enable = 0;
  int32_t second = 0;
  int rc = getIPFilter(MakeKey(ip, mac), &enable, &second, &rules);
  if (rc != 0) Log("getIPFilter error\n");
  // One callback per rule slot, kFilterRules in all, whether or not the read succeeded. The
  // callback test sits in the loop condition, so a null callback means no turn at all.
  for (int j = 0; j < kFilterRules && callback; ++j) {
    // Both buffers are filled anew for each rule and end with the turn, so the host must copy the
    // texts before its callback returns.
    char address[kFilterTextSize];
    char netmask[kFilterTextSize];
    FilterText(rules.addresses[j], address);
    FilterText(rules.netmasks[j], netmask);
    // The two list-wide values are repeated with every rule; j is the zero-based slot and the only
    // thing that tells the calls apart.
    callback(enable, second, j, rules.flags[j], address, netmask);
  }
  return rc;
}

// Same conversion and same -1 for refused rules as the function above, but with a single list-wide
// flag instead of two.
int32_t dll_setIPFilter_G2(const char* ip, const char* mac, const char* user, const char* password,
                           int32_t enable, const int32_t* modes, const char** addresses,
                           const char** netmasks, int32_t count) {
  FilterRules rules;
  if (!FilterFromHost(modes, count, addresses, count, netmasks, count, &rules)) return -1;
  int rc = setIPFilter_G2(MakeKey(ip, mac), user, password, enable, rules);
  if (rc != 0) Log("setIPFilter_G2 error\n");
  return Flag(rc);
}

int32_t dll_getIPFilter_G2(tessvo_filter_g2_cb callback, const char* ip, const char* mac, const char* user,
                           const char* password) {
  int32_t enable = 0;
  int32_t flags[kFilterRules] = {};
  // Here the operation delivers finished texts, one row per rule, so no FilterText step is needed.
  // Zeroed rows read as empty texts if nothing is written.
  char addresses[kFilterRules][kFilterTextSize] = {};
  char netmasks[kFilterRules][kFilterTextSize] = {};
  int rc = getIPFilter_G2(MakeKey(ip, mac), user, password, &enable, flags, addresses, netmasks);
  if (rc != 0) Log("getIPFilter_G2 error\n");
  for (int j = 0; j < kFilterRules && callback; ++j) callback(enable, j, flags[j], addresses[j], netmasks[j]);
  return rc;
}

// Log destinations and events.

int32_t dll_setSyslogServer(const char* ip, const char* mac, const char* user, const char* password,
                            const char* server, int32_t first, int32_t second) {
  // The values 1 and 514 are fixed here and cannot be chosen by the host. Both numbers are
  // narrowed to 16 bits, so 65537 would arrive as 1.
  int rc = setSyslogServer(MakeKey(ip, mac), user, password, 1, static_cast<std::uint16_t>(first),
                           static_cast<std::uint16_t>(second), 514, server);
  if (rc != 0) Log("setSyslogServer error\n");
  return Flag(rc);
}

int32_t dll_getSyslogServer(tessvo_text_cb callback, const char* ip, const char* mac, const char* user,
                            const char* password) {
  char server[kSyslogServerSize] = {};
  // The operation insists on places for both numbers, but they are not passed on: the callback
  // takes the server text alone.
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  int rc = getSyslogServer(MakeKey(ip, mac), user, password, &first, &second, server);
  if (rc != 0) Log("getSyslogServer error\n");
  if (callback) callback(server);
  return Flag(rc);
}

int32_t dll_setSystemLog(const char* ip, const char* mac, const char* user, const char* password,
                         const int32_t* first, const int32_t* second, const int32_t* third,
                         const int32_t* fourth, int32_t count) {
  // The four arrays share one count from the host, while SystemLogMasks takes a count for each, so
  // the number is repeated. Each array must hold at least count entries.
  const int32_t* const arrays[4] = {first, second, third, fourth};
  const int32_t counts[4] = {count, count, count, count};
  std::uint32_t masks[kSystemLogWords];
  // The masks have no starting value and may be used only after this succeeds. A refusal returns
  // -1 before the device is contacted, apart from the 1 of a failed operation.
  if (!SystemLogMasks(arrays, counts, masks)) return -1;
  int rc = setSystemLog(MakeKey(ip, mac), user, password, masks);
  if (rc != 0) Log("setSystemLog error\n");
  return Flag(rc);
}

int32_t dll_getSystemLog(tessvo_system_log_cb callback, const char* ip, const char* mac, const char* user,
                         const char* password) {
  std::uint32_t words[kSystemLogWords] = {};
  int rc = getSystemLog(MakeKey(ip, mac), user, password, words);
  if (rc != 0) Log("dll_getSystemLog error\n");
  int32_t pairs[4][kSystemLogWords];
  // Fills the four arrays from the words on failure as well, since the callback below runs in
  // either case and pairs has no initial values of its own.
  SystemLogPairs(words, pairs);
  if (callback) callback(pairs[0], pairs[1], pairs[2], pairs[3]);
  return Flag(rc);
}

int32_t dll_setSyslogG2(const char* ip, const char* mac, const char* user, const char* password,
                        int32_t system, int32_t network, int32_t security, int32_t maintenance,
                        int32_t serial, const char* server1, int32_t port1, const char* server2,
                        int32_t port2) {
  // The position in this array is the category, and dll_getSyslogG2 reads it back in the same
  // order. Reordering one side alone would exchange the meaning of the flags.
  const int32_t flags[kEventCategories] = {system, network, security, maintenance, serial};
  int rc = setSyslogG2(MakeKey(ip, mac), user, password, flags, server1, port1, server2, port2);
  if (rc != 0) Log("setSyslogG2 error\n");
  return Flag(rc);
}

int32_t dll_getSyslogG2(tessvo_syslog_g2_cb callback, const char* ip, const char* mac, const char* user,
                        const char* password) {
  int32_t flags[kEventCategories] = {};
  char server1[kRemoteServerTextSize] = {};
  char server2[kRemoteServerTextSize] = {};
  int32_t port1 = 0;
  int32_t port2 = 0;
  // Each server text is paired with its port in the argument list, and the callback keeps that
  // pairing.
  int rc = getSyslogG2(MakeKey(ip, mac), user, password, flags, server1, &port1, server2, &port2);
  if (rc != 0) Log("getSyslogG2 error\n");
  if (callback) callback(flags[0], flags[1], flags[2], flags[3], flags[4], server1, port1, server2, port2);
  return Flag(rc);
}

// Console access and services.

int32_t dll_setConsole(const char* ip, const char* mac, const char* user, const char* password, int32_t web,
                       int32_t secure_web, int32_t telnet) {
  // The three switches are folded into a single value by ConsoleValue, so each call states all
  // three; one cannot be changed while the others are left out.
  int rc = setConsole(MakeKey(ip, mac), user, password, ConsoleValue(web, secure_web, telnet));
  if (rc != 0) Log("setConsole error\n");
  return Flag(rc);
}

int32_t dll_getConsole(tessvo_console_cb callback, const char* ip, const char* mac) {
  // The operation's second flag is the word's bit 0x2 (telnet to the host)
  // and its third bit 0x10 (secure web).
  int32_t web = 0;
  int32_t telnet = 0;
  int32_t secure_web = 0;
  int rc = getConsole(MakeKey(ip, mac), &web, &telnet, &secure_web);
  if (rc != 0) Log("dll_getConsole error\n");
  // The host's order is web, secure web, telnet, while getConsole delivers telnet before secure
  // web. All three are int32_t, so the compiler would not notice a mix-up.
  if (callback) callback(web, secure_web, telnet);
  return Flag(rc);
}

int32_t dll_setSystemService(const char* ip, const char* mac, const char* user, const char* password,
                             int32_t https, int32_t serial_console, int32_t snmp_agent, int32_t zorv_command,
                             int32_t wins) {
  // The order is fixed by position: index 0 is https and index 4 is wins. The getter hands the
  // slots out in the same order, so a new switch must be added to both.
  const int32_t switches[kServiceSwitches] = {https, serial_console, snmp_agent, zorv_command, wins};
  int rc = setSystemService(MakeKey(ip, mac), user, password, switches);
  if (rc != 0) Log("setSystemService error\n");
  return Flag(rc);
}

int32_t dll_getSystemService(tessvo_services_cb callback, const char* ip, const char* mac, const char* user,
                             const char* password) {
  int32_t switches[kServiceSwitches] = {};
  int rc = getSystemService(MakeKey(ip, mac), user, password, switches);
  if (rc != 0) Log("dll_getSystemService error\n");
  // The five slots become separate arguments. After a failed read that stored nothing they are all
  // 0, which looks the same as every service being off.
  if (callback) callback(switches[0], switches[1], switches[2], switches[3], switches[4]);
  return Flag(rc);
}
