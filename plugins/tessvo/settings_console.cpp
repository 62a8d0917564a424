/*
 * Reads and changes the console word of legacy devices and five service switches of secure
 * devices. Both setters read the device's current state first, change only what the host controls
 * and write the whole back, so that other settings survive. The legacy calls run through
 * LegacyOnly and the secure ones through RunSecureOperation, each passing a callback that receives
 * the open handle or session.
 */
#include "plugins/tessvo/settings_console.hpp"

#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/services.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_kinds.hpp"

namespace plugins::tessvo {
namespace {

// The record's fields in the host's order.
constexpr std::int32_t secure::sdsc_system_service::*kSwitches[kServiceSwitches] = {
    &secure::sdsc_system_service::https, &secure::sdsc_system_service::serial_console,
    &secure::sdsc_system_service::snmp_agent, &secure::sdsc_system_service::zorv_command,
    &secure::sdsc_system_service::wins};

// Replaces one bit of word with the host's: word 0x83, host 0x10 and bit 0x01 give 0x82.
std::uint32_t TakeBit(std::uint32_t word, std::uint32_t host, std::uint32_t bit) {
  return (word & ~bit) | (host & bit);
}

}  // namespace

// A device word of 0x42 and a host word of 0x11 go through 0xC2, 0xC3 and 0xC1 to 0xD1: bit 0x40
// is kept, 0x80 is added and the three host bits are replaced. Other bits in the host's word are
// ignored. If the read fails nothing is written, since the device's own bits would be unknown.
int setConsole(const DeviceKey& key, const char* user, const char* password, std::uint32_t word) {
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    std::uint32_t device = 0;
    int rc = legacy::dsc_GetConsole(handle, &device);
    if (rc != legacy::kOk) {
      Log("dsc_GetConsole fail = %d\n", rc);
      return -1;
    }
    std::uint32_t value = device | 0x80u;
    const std::uint32_t bits[] = {kConsoleHttp, kConsoleHttps, kConsoleTelnet};
    Log("old_settings1 = %d\n", static_cast<int>(value));
    Log("settings1 = %d\n", static_cast<int>(word));
    for (int step = 0; step < 3; ++step) {
      value = TakeBit(value, word, bits[step]);
      Log("old_settings%d = %d\n", step + 2, static_cast<int>(value));
      Log("settings%d = %d\n", step + 2, static_cast<int>(word));
    }
    rc = legacy::dsc_SetConsole(handle, value);
    if (rc != legacy::kOk) {
      Log("dsc_SetConsole fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

// Reads without a login, so it takes no credentials.
int getConsole(const DeviceKey& key, std::int32_t* http, std::int32_t* https, std::int32_t* telnet) {
  if (!http || !https || !telnet) return -1;
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    Log("before getConsole: settings = %d\n", 0);
    std::uint32_t word = 0;
    int result = 0;
    int rc = legacy::dsc_GetConsole(handle, &word);
    if (rc != legacy::kOk) {
      Log("dsc_GetConsole = %d\n", rc);
      // Does not return here: the zeroed word still has to reach the three outputs, and the -1
      // follows at the end.
      result = -1;
      word = 0;
    }
    Log("getConsole: settings = %d\n", static_cast<int>(word));
    *http = (word & kConsoleHttp) ? 1 : 0;
    *https = (word & kConsoleHttps) ? 1 : 0;
    *telnet = (word & kConsoleTelnet) ? 1 : 0;
    return result;
  });
}

int setSystemService(const DeviceKey& key, const char* user, const char* password,
                     const std::int32_t switches[kServiceSwitches]) {
  if (!switches) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_system_service current{};
    int rc = secure::sdsc_GetSystemService(session, &current);
    if (rc != secure::kOk) {
      Log("sdsc_GetSystemService fail = %d\n", rc);
      return -1;
    }
    // Starting from the device's record keeps the fields that are not among the five switches.
    secure::sdsc_system_service desired = current;
    // The values go out as the host gave them, without being reduced to 0 or 1.
    for (int k = 0; k < kServiceSwitches; ++k) desired.*kSwitches[k] = switches[k];
    secure::sdsc_system_service reply{};
    rc = secure::sdsc_SetSystemService(session, desired, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_SetSystemService fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSystemService(const DeviceKey& key, const char* user, const char* password,
                     std::int32_t switches[kServiceSwitches]) {
  if (!switches) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_system_service current{};
    int rc = secure::sdsc_GetSystemService(session, &current);
    if (rc != secure::kOk) {
      Log("sdsc_GetSystemService fail = %d\n", rc);
      return -1;
    }
    // Uses the same member table as the setter, so an index means the same service in both
    // directions; reordering the table would change the host's contract.
    for (int k = 0; k < kServiceSwitches; ++k) switches[k] = current.*kSwitches[k];
    return 0;
  });
}

}  // namespace plugins::tessvo
