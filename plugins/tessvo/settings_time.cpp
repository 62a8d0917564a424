/*
 * Reads and writes a device's clock, time zone and time server over two routes. Legacy operations
 * run as a lambda inside LegacyOnly with a handle, secure ones inside RunSecureOperation with a
 * session, and each lambda turns the client's code into 0 or -1. Arguments are checked before
 * either runner is entered, so refused input causes no device traffic. Legacy getters pass null
 * credentials with LegacyLogin::kNone, setters pass the caller's with kByLevel. The secure setter
 * reads the current settings before it writes, because its request carries values the caller does
 * not supply.
 */
#include "plugins/tessvo/settings_time.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/system.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_kinds.hpp"

namespace plugins::tessvo {
namespace {

// The secure setter checks lengths against kSecureServerSize and callers size their buffers by it.
// If the client's fields changed size alone, the build stops here instead of names being cut.
static_assert(kSecureServerSize == sizeof(secure::sdsc_time_setting::server) &&
              kSecureServerSize == sizeof(secure::sdsc_time_setting_param::server));

// Seconds from UTC by the host's time-zone index. The last entry is not in
// order: the host's table ends with it.
constexpr std::int32_t kZoneOffsets[kTimeZones] = {
    -39600, -36000, -32400, -28800, -25200, -25200, -21600, -21600,  //
    -21600, -18000, -18000, -18000, -14400, -14400, -14400, -12600,  //
    -10800, -10800, -7200,  -3600,  0,      0,      3600,   3600,    //
    3600,   3600,   7200,   7200,   7200,   7200,   7200,   7200,    //
    10800,  10800,  10800,  12600,  14400,  14400,  16200,  18000,   //
    18000,  19800,  21600,  21600,  25200,  28800,  28800,  28800,   //
    28800,  32400,  32400,  32400,  34200,  34200,  36000,  36000,   //
    36000,  36000,  36000,  39600,  43200,  43200,  -16200,
};

// Three numbers separated by `separator`, each kept as 16 bits, and
// nothing after them; false otherwise.
bool ThreeNumbers(const char* text, char separator, std::uint16_t out[3]) {
  // "2024/3/5" gives 2024, 3 and 5. "2024/3/5x" passes the loop and fails at the last line,
  // because the cursor is not on the terminator.
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*p != separator) return false;
      ++p;
    }
    // At least one digit is required, so "2024//5", a sign or a leading blank is refused instead
    // of read as 0.
    if (*p < '0' || *p > '9') return false;
    unsigned long value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned long>(*p - '0');
      if (value > 0xFFFFFFFFul) return false;
      ++p;
    }
    out[i] = static_cast<std::uint16_t>(value);
  }
  return *p == '\0';
}

// A device's date text read as far as it goes; missing numbers stay 0.
void ReadNumbers(const char* text, char separator, std::uint16_t out[3]) {
  // Unlike ThreeNumbers this never reports failure. "2024-03" gives 2024, 3 and 0, because the
  // loop ends at the terminator.
  const char* p = text;
  for (int i = 0; i < 3 && *p; ++i) {
    if (i > 0) {
      // A foreign character ends the reading but keeps what was stored: with ':' as separator,
      // "12:30Z" gives 12, 30 and 0.
      if (*p != separator) return;
      ++p;
    }
    // A number without digits is stored as 0 and reading goes on, so "::7" gives 0, 0 and 7.
    unsigned long value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned long>(*p - '0');
      if (value > 0xFFFFFFFFul) return;
      ++p;
    }
    out[i] = static_cast<std::uint16_t>(value);
  }
}

}  // namespace

bool TimeZoneOffset(std::int32_t index, std::int32_t* offset) {
  // The check must precede the lookup, since the table has exactly kTimeZones entries. On false
  // `offset` is left untouched. Index 62 passes and gives -16200, four and a half hours behind
  // UTC.
  if (index < 0 || index >= kTimeZones) return false;
  *offset = kZoneOffsets[index];
  return true;
}

int getSystemDateTime(const DeviceKey& key, char* text) {
  if (!text) return -1;
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    std::uint16_t clock[8] = {};
    int rc = legacy::dsc_GetTime(handle, clock);
    if (rc != legacy::kOk) {
      Log("dsc_GetTime = %d\n", rc);
      return -1;
    }
    // Word 0 counts years from 1900 and word 1 months from 0; word 2 is skipped. Words 124, 2,
    // any, 5, 9, 7, 3 give "2024/3/5 9:7:3:". Six numbers of at most five digits, six separators
    // and the terminator make 37 bytes, which is kDateTextSize.
    std::snprintf(text, kDateTextSize, "%d/%d/%d %d:%d:%d:", clock[0] + 1900, clock[1] + 1, clock[3],
                  clock[4], clock[5], clock[6]);
    Log("dsc_GetTime = %s\n", text);
    return 0;
  });
}

int setSystemTimeZone(const DeviceKey& key, const char* user, const char* password, std::int32_t index) {
  std::int32_t offset = 0;
  // The lookup serves as the range check too, and happens before any contact with the device.
  if (!TimeZoneOffset(index, &offset)) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    // The signed offset travels as its 32-bit two's complement, so -39600 goes out as 4294927696.
    // The index goes out one higher than the host's: 0 as 1, 62 as 63.
    int rc = legacy::dsc_SetTimeZone(handle, static_cast<std::uint32_t>(offset),
                                     static_cast<std::uint32_t>(index + 1));
    if (rc != legacy::kOk) {
      Log("dsc_SetTimeZone fail = %d\n", rc);
      return -1;
    }
    Log("sys_timezone_idx dsci = %d", index);
    return 0;
  });
}

int getSystemTimeZone(const DeviceKey& key, std::int32_t* index) {
  if (!index) return -1;
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    // The client call fills both values; the offset is not handed on.
    std::uint32_t offset = 0;
    std::uint32_t device_index = 0;
    int rc = legacy::dsc_GetTimeZone(handle, &offset, &device_index);
    if (rc != legacy::kOk) {
      Log("dsc_SetTimeZone = %d\n", rc);
      return -1;
    }
    *index = static_cast<std::int32_t>(device_index);
    Log("sys_timezone_idx = %d\n", *index);
    return 0;
  });
}

// A name of 40 characters is sent and one of 41 is refused. An empty name passes the check and is
// sent too.
int setSystemTimeServer(const DeviceKey& key, const char* user, const char* password, const char* server) {
  // A cut name would be another server.
  if (!server || std::strlen(server) > kLegacyServerLength) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    int rc = legacy::dsc_SetTimeServer(handle, server);
    if (rc != legacy::kOk) {
      Log("dsc_SetTimeServer fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSystemTimeServer(const DeviceKey& key, char* server) {
  if (!server) return -1;
  return LegacyOnly(key, nullptr, nullptr, LegacyLogin::kNone, [&](int handle) {
    // One byte beyond the longest name leaves room for the terminator. The caller's buffer is
    // written only once the call has succeeded.
    char field[kLegacyServerLength + 1] = {};
    int rc = legacy::dsc_GetTimeServer(handle, field);
    if (rc != legacy::kOk) {
      Log("dsc_SetTimeServer = %d\n", rc);
      return -1;
    }
    CopyText(server, kLegacyServerLength + 1, field);
    Log("sys_time_server = %s\n", server);
    return 0;
  });
}

int setSystemDateTime_G2(const DeviceKey& key, const char* user, const char* password, const char* datetime,
                         const char* zone_id, const char* server) {
  if (!datetime) return -1;
  // A null server is treated as an empty one, which clears `active` in the request below.
  const char* server_text = server ? server : "";
  // The device's field holds the whole name; a cut one would be another
  // server.
  if (std::strlen(server_text) >= kSecureServerSize) return -1;
  // Date and time part, split at the first blank.
  const char* blank = std::strchr(datetime, ' ');
  if (!blank) return -1;
  std::string date_part(datetime, static_cast<std::size_t>(blank - datetime));
  // Only the first blank splits the text. With two blanks the time part begins with a blank, and
  // ThreeNumbers refuses it.
  std::string time_part(blank + 1);
  std::uint16_t date[3] = {};
  std::uint16_t time[3] = {};
  if (!ThreeNumbers(date_part.c_str(), '/', date) || !ThreeNumbers(time_part.c_str(), ':', time)) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    auto setting = std::make_unique<secure::sdsc_time_setting>();
    std::memset(setting.get(), 0, sizeof *setting);
    // The write needs the zone index and interval the device holds now, so a failed read ends here
    // with nothing changed.
    int rc = secure::sdsc_GetTimeSetting(session, setting.get());
    if (rc != secure::kOk) {
      Log("sdsc_GetTimeSetting fail = %d\n", rc);
      return -1;
    }
    Log("sys_date: %s\n", date_part.c_str());
    Log("sys_time: %s\n", time_part.c_str());
    Log("y: %d, m: %d, d: %d\n", date[0], date[1], date[2]);
    Log("h: %d, m: %d, s: %d\n", time[0], time[1], time[2]);
    secure::sdsc_time_setting_param param{};
    // The host's "2024/3/5 9:7:30" becomes "2024-03-05T09:07:30".
    std::snprintf(param.datetime, sizeof param.datetime, "%04d-%02d-%02dT%02d:%02d:%02d", date[0], date[1],
                  date[2], time[0], time[1], time[2]);
    // The zone index and the interval are carried over from the device; only the zone identifier
    // comes from the caller.
    param.zone_index = setting->zone_index;
    CopyText(param.zone_id, 33, zone_id);
    CopyText(param.server, server_text);
    param.active = server_text[0] != '\0' ? 1 : 0;
    param.interval = setting->interval;
    rc = secure::sdsc_SetTimeSetting(session, &param, setting.get());
    if (rc != secure::kOk) {
      Log("sdsc_SetTimeSetting fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSystemDateTime_G2(const DeviceKey& key, const char* user, const char* password, char* datetime,
                         std::int32_t* zone_index, char* server) {
  if (!datetime || !zone_index || !server) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    auto setting = std::make_unique<secure::sdsc_time_setting>();
    std::memset(setting.get(), 0, sizeof *setting);
    int rc = secure::sdsc_GetTimeSetting(session, setting.get());
    if (rc != secure::kOk) {
      Log("sdsc_GetTimeSetting fail = %d\n", rc);
      return -1;
    }
    // The length is bounded by the field, so a text that fills it without a terminator is not read
    // past its end.
    std::string text(setting->datetime, strnlen(setting->datetime, sizeof setting->datetime));
    std::size_t t = text.find('T');
    // Without a 'T' the whole text counts as the date and the time stays zero: "2024-03-05" ends
    // up as "2024/03/05 00:00:00:".
    std::string date_part = text.substr(0, t);
    std::string time_part = t == std::string::npos ? std::string() : text.substr(t + 1);
    Log("sys_date: %s\n", date_part.c_str());
    Log("sys_time: %s\n", time_part.c_str());
    std::uint16_t date[3] = {};
    std::uint16_t time[3] = {};
    // The lenient reader is used here, so a suffix after the seconds does not fail the call.
    ReadNumbers(date_part.c_str(), '-', date);
    ReadNumbers(time_part.c_str(), ':', time);
    Log("y: %d, m: %d, d: %d\n", date[0], date[1], date[2]);
    Log("h: %d, m: %d, s: %d\n", time[0], time[1], time[2]);
    std::snprintf(datetime, kDateTextSize, "%d/%02d/%02d %02d:%02d:%02d:", date[0], date[1], date[2], time[0],
                  time[1], time[2]);
    Log("dsc_GetTime = %s\n", datetime);
    *zone_index = setting->zone_index;
    CopyText(server, kSecureServerSize, setting->server);
    return 0;
  });
}

}  // namespace plugins::tessvo
