/*
 * Carries out single short operations on the device that a key of IP and MAC names. Most functions
 * wrap their client calls in a lambda and hand it to LegacyOnly or RunOperation, which supply the
 * open handle or session; the lambda logs the client's code and reduces it to 0 or -1. Locating
 * differs: it walks the legacy list itself and turns to the secure client only when the key is not
 * there. Date texts are parsed completely before a device is contacted.
 */
#include "plugins/tessvo/device_utilities.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/login.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/services.hpp"
#include "plugins/secure-client/system.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_kinds.hpp"

namespace plugins::tessvo {
namespace {

// The IP must match in full, but at most the first 12 characters of the MAC count; whatever
// follows them is ignored.
bool Matches(const device_list_node& node, const DeviceKey& key) {
  return std::strcmp(node.ip, key.ip) == 0 && std::strncmp(node.mac, key.mac, 12) == 0;
}

// Locate on the first legacy summary of the key, with the trace lines of
// each step; -2 when no summary holds the key.
int LocateLegacy(const DeviceKey& key, std::int32_t option) {
  // The index found in zorv_device_list is also used for dsc_device_list, so the two lists must
  // keep the same order and length.
  DeviceLists& l = Lists();
  for (std::size_t i = 0; i < l.zorv_device_list.size(); ++i) {
    if (!Matches(l.zorv_device_list[i], key)) {
      debug_print("locate 4\n");
      continue;
    }
    // A failed update is only logged; the attach below still goes ahead with the record the list
    // holds.
    if (update_zorv_device(i) == -1) {
      Log("Something wrong with update_zorv_device\n");
      debug_print("locate 1\n");
    }
    int handle = -1;
    // When the attach fails there is no handle to release, so this path returns without a detach.
    int rc = legacy::dsc_Attach(&l.dsc_device_list[i], &handle);
    if (rc != legacy::kOk) {
      Log("dsc_Attach fail = %d\n", rc);
      debug_print("locate 2\n");
      return -1;
    }
    debug_print("locate ip = %s, mac = %s", key.ip, key.mac);
    int result = 0;
    rc = legacy::dsc_Locate(handle, option);
    if (rc != legacy::kOk) {
      Log("dsc_Locate fail = %d\n", rc);
      debug_print("locate 3\n");
      // Only noted here, so that a failed locate still reaches dsc_Detach and gives the handle
      // back.
      result = -1;
    }
    legacy::dsc_Detach(handle);
    // The first match decides, so a second entry with the same key is not tried, even after a
    // failure.
    return result;
  }
  return -2;
}

// Parses a decimal number of at most 5 digits that takes the whole component.
bool Number(const char* begin, const char* end, int* value) {
  // Five digits reach 99999 at most, so `v` cannot overflow an int. Signs and blanks are refused
  // as non-digits, and `*value` is left alone on failure.
  if (begin == end || end - begin > 5) return false;
  int v = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  return true;
}

// Splits `text` at `separator` into exactly three numbers.
bool Three(const char* text, char separator, int out[3]) {
  const char* begin = text;
  for (int k = 0; k < 3; ++k) {
    // The third piece runs to the end of the text, so a surplus component ends up inside it:
    // "8:05:09:1" gives "09:1", which Number refuses. With too few components strchr returns null.
    const char* end = k < 2 ? std::strchr(begin, separator) : begin + std::strlen(begin);
    if (!end || !Number(begin, end, &out[k])) return false;
    begin = end + 1;
  }
  return true;
}

// 2000 is a leap year through the last term; 1900 is not.
bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table. ParseDateTime tests the month before it calls
// this and must keep that order.
int DaysIn(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// January and February take the leap-day terms of the year before, since the current year's leap
// day is still to come. For 2024/3/1, z is 2024 and w is 2023: 7 + 2023 + 4 + 506 - 20 + 5 = 2525,
// and 2525 % 7 = 5, a Friday.
int DayOfWeek(int year, int month, int day) {
  const int z = month < 3 ? year - 1 : year;
  const std::uint16_t w = static_cast<std::uint16_t>(month < 3 ? day + year : day + year - 2);
  return (23 * month / 9 + w + 4 + z / 4 - z / 100 + z / 400) % 7;
}

// The record is written only after the last check, so a refused text leaves it as it was.
bool ParseDateTime(const char* text, TimeRecord* record) {
  if (!text || !record) return false;
  // Splits at the first blank. A second blank would begin the hour component, where Number refuses
  // it.
  const char* blank = std::strchr(text, ' ');
  if (!blank) return false;
  // Three reads to the terminator, so the date needs its own string; otherwise the day component
  // would run on into the time.
  std::string date(text, blank);
  int d[3] = {};
  int t[3] = {};
  if (!Three(date.c_str(), '/', d) || !Three(blank + 1, ':', t)) return false;
  // The record holds the year as an offset from 1900 in 16 bits, and the
  // weekday formula sums day and year in 16 bits: years stay below where
  // either would wrap. The device needs a real calendar date and time.
  if (d[0] < 1900 || d[0] > 0xFFFF - 31 || d[1] < 1 || d[1] > 12 || d[2] < 1 || d[2] > DaysIn(d[0], d[1]))
    return false;
  // Upper bounds are enough, because Number cannot yield a negative value.
  if (t[0] > 23 || t[1] > 59 || t[2] > 59) return false;
  record->fields[0] = static_cast<std::uint16_t>(d[0] - 1900);
  record->fields[1] = static_cast<std::uint16_t>(d[1] - 1);
  // The weekday is computed from the calendar year and month, not from the offsets stored above.
  // "2024/3/1 8:05:09" becomes 124, 2, 5, 1, 8, 5, 9, 0.
  record->fields[2] = static_cast<std::uint16_t>(DayOfWeek(d[0], d[1], d[2]));
  record->fields[3] = static_cast<std::uint16_t>(d[2]);
  record->fields[4] = static_cast<std::uint16_t>(t[0]);
  record->fields[5] = static_cast<std::uint16_t>(t[1]);
  record->fields[6] = static_cast<std::uint16_t>(t[2]);
  record->fields[7] = 0;
  return true;
}

int device_locate(const DeviceKey& key, const char* user, const char* password, std::int32_t option,
                  std::int32_t duration) {
  debug_print("zorv_device_list.size() = %d", static_cast<int>(Lists().zorv_device_list.size()));
  int result = LocateLegacy(key, option);
  // Only -2, no legacy entry, leads to the secure client. A legacy device that was found but
  // failed keeps its -1 and is not tried again.
  if (result == -2) {
    OperationCalls calls;
    // `duration` and the account matter only on this path; the legacy locate takes just the
    // option.
    calls.secure = [&](int session) {
      secure::sdsc_locate_param param{option, duration};
      secure::sdsc_action_result reply{};
      int rc = secure::sdsc_SetLocate(session, param, &reply);
      if (rc != secure::kOk) {
        Log("sdsc_SetLocate fail = %d\n", rc);
        return -1;
      }
      return 0;
    };
    // A negative SecureIndex ends the call with -1 before RunOperation is asked to do anything.
    result = SecureIndex(key) >= 0 ? RunOperation(key, user, password, calls) : -1;
  }
  std::fflush(stdout);
  debug_print("locate_device return");
  return result;
}

int getConsoleEx(const DeviceKey& key, std::int32_t* first, std::int32_t* second) {
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    std::uint16_t values[2] = {};
    std::uint16_t count = 0;
    int rc = legacy::dsc_GetConsole_Ex(handle, 2, &count, values);
    if (rc != legacy::kOk) {
      Log("dsc_GetConsole_Ex = %d\n", rc);
      return -1;
    }
    // Either output may be null when the caller wants only the other value. Neither is written
    // when the read fails.
    if (first) *first = values[0];
    if (second) *second = values[1];
    return 0;
  });
}

int setConsoleEx(const DeviceKey& key, const char* user, const char* password, std::int32_t second) {
  // The record is read before the login, so the frame makes none and this
  // call logs in (and out) itself.
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    std::uint16_t values[2] = {};
    std::uint16_t count = 0;
    int rc = legacy::dsc_GetConsole_Ex(handle, 2, &count, values);
    if (rc != legacy::kOk) {
      Log("dsc_GetConsole_Ex = %d\n", rc);
      // Without the device's first value any value written back would be
      // a guess that can switch a management interface off.
      return -1;
    }
    // The login needs a length and a text, so a null user or password is sent as an empty string.
    const char* u = user ? user : "";
    const char* p = password ? password : "";
    rc = legacy::dsc_SetLogin_Ex(handle, static_cast<std::uint16_t>(std::strlen(u)), u, 0, 0, p);
    if (rc != legacy::kOk) {
      Log("dsc_SetLogin_Ex fail = %d\n", rc);
      return -1;
    }
    // Only the second entry changes; values[0] goes back as it was read. The number is cut to its
    // low 16 bits.
    values[1] = static_cast<std::uint16_t>(second);
    int result = 0;
    rc = legacy::dsc_SetConsole_Ex(handle, 2, values);
    if (rc != legacy::kOk) {
      Log("dsc_SetConsole_Ex = %d\n", rc);
      result = -1;
    }
    // Reached after a failed write as well, so each successful login is paired with a logout. The
    // returns above happen before there is a login to end.
    legacy::dsc_Logout(handle);
    return result;
  });
}

int getSSLConfig(const DeviceKey& key, std::int32_t* value) {
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    std::uint16_t values[1] = {};
    std::uint16_t count = 0;
    int rc = legacy::dsc_GetSSLConfig(handle, 1, &count, values);
    if (rc != legacy::kOk) {
      Log("dsc_GetSSLConfig = %d\n", rc);
      return -1;
    }
    if (value) *value = values[0];
    return 0;
  });
}

int setSSLConfig(const DeviceKey& key, const char* user, const char* password, std::int32_t value) {
  return LegacyOnly(key, user, password, LegacyLogin::kAccount, [&](int handle) {
    // The device value has 16 bits, so higher bits of `value` are lost: 65536 would be sent as 0.
    const std::uint16_t values[1] = {static_cast<std::uint16_t>(value)};
    int rc = legacy::dsc_SetSSLConfig(handle, 1, values);
    if (rc != legacy::kOk) {
      Log("dsc_SetSSLConfig = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int saveAndRestart(const DeviceKey& key, const char* user, const char* password, std::int32_t mode) {
  OperationCalls calls;
  calls.legacy = [&](int handle) {
    // Must come before the restart request, because it sets the timeout on the handle that request
    // uses.
    legacy::dsc_SetTimeout(handle, 5000, 2);
    // Only the low 8 bits of `mode` are passed on, and only here; the secure restart has no such
    // argument.
    int rc = legacy::dsc_SaveAndRestart_Ex(handle, 0, static_cast<std::uint8_t>(mode));
    if (rc != legacy::kOk) {
      Log("dsc_SaveAndRestart_Ex fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  calls.secure = [&](int session) {
    secure::sdsc_restart_result reply{};
    int rc = secure::sdsc_RestartDevice(session, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_RestartDevice fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

int setSystemName(const DeviceKey& key, const char* user, const char* password, const char* name) {
  // A null name is refused before the device is contacted.
  if (!name) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    int rc = legacy::dsc_SetName(handle, name);
    if (rc != legacy::kOk) {
      Log("dsc_SetName fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSystemName(const DeviceKey& key, char* name) {
  if (!name) return -1;
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    int rc = legacy::dsc_GetName(handle, name);
    // Written whatever the result, so the caller's buffer must have room for kSystemNameSize bytes
    // and is changed even on failure. At most 40 characters of name remain.
    name[kSystemNameSize - 1] = '\0';
    if (rc != legacy::kOk) {
      Log("dsc_GetName = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int setSystemDateTime(const DeviceKey& key, const char* user, const char* password, const char* text) {
  if (!text) return -1;
  // This split serves only the two log lines below; the values sent come from ParseDateTime, which
  // splits the text again by itself.
  const char* blank = std::strchr(text, ' ');
  const std::string date = blank ? std::string(text, blank) : std::string(text);
  const std::string time = blank ? std::string(blank + 1) : std::string();
  TimeRecord record;
  // A text that names no whole date and time sends nothing: the missing
  // components would set the clock to values nobody gave.
  if (!ParseDateTime(text, &record)) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    Log("sys_date: %s\n", date.c_str());
    Log("sys_time: %s\n", time.c_str());
    // Undoes the offset so that the log shows the calendar year and month next to the raw record
    // fields.
    const int year = record.fields[0] + 1900;
    Log("y: %d, m: %d, d: %d\n", year, record.fields[1] + 1, record.fields[3]);
    Log("h: %d, m: %d, s: %d\n", record.fields[4], record.fields[5], record.fields[6]);
    Log("systm y: %d, m: %d, d: %d\n", record.fields[0], record.fields[1], record.fields[3]);
    Log("systm h: %d, m: %d, s: %d\n", record.fields[4], record.fields[5], record.fields[6]);
    int rc = legacy::dsc_SetTime(handle, record.fields);
    if (rc != legacy::kOk) {
      Log("dsc_SetTime fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int setToFactoryDefault(const DeviceKey& key, const char* user, const char* password,
                        std::int32_t reset_all) {
  OperationCalls calls;
  // The legacy reset takes no option, so `reset_all` has no effect on legacy devices.
  calls.legacy = [](int handle) {
    Log("dsc_SetToFactoryDefault\n");
    int rc = legacy::dsc_SetToFactoryDefault(handle);
    if (rc != legacy::kOk) {
      Log("dsc_SetToFactoryDefault fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  calls.secure = [&](int session) {
    secure::sdsc_factory_default_result reply{};
    // The flag is inverted: exactly 1 sends 0, and any other number, 2 included, sends 1, which
    // keeps the IP settings.
    int rc = secure::sdsc_LoadFactoryDefault(session, reset_all == 1 ? 0 : 1, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_LoadFactoryDefault fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

}  // namespace plugins::tessvo
