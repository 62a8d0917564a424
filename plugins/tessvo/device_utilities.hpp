#pragma once
// Short device operations: locate, the management-console and SSL switches,
// save and restart, the server name, the device clock, and the reset to
// factory settings. Locate, restart and the reset also serve secure
// devices; the others legacy devices only. Results are 0 or -1.
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Room of the name buffer of getSystemName, terminator included.
constexpr std::size_t kSystemNameSize = 41;

int device_locate(const DeviceKey& key, const char* user, const char* password, std::int32_t option,
                  std::int32_t duration);
int getConsoleEx(const DeviceKey& key, std::int32_t* first, std::int32_t* second);
// Writes the first value back as the device reported it.
int setConsoleEx(const DeviceKey& key, const char* user, const char* password, std::int32_t second);
int getSSLConfig(const DeviceKey& key, std::int32_t* value);
int setSSLConfig(const DeviceKey& key, const char* user, const char* password, std::int32_t value);
int saveAndRestart(const DeviceKey& key, const char* user, const char* password, std::int32_t mode);
int setSystemName(const DeviceKey& key, const char* user, const char* password, const char* name);
// `name` holds kSystemNameSize bytes.
int getSystemName(const DeviceKey& key, char* name);
// "year/month/day hour:minute:second".
int setSystemDateTime(const DeviceKey& key, const char* user, const char* password, const char* text);
// Secure devices keep their IP settings unless `reset_all` is 1.
int setToFactoryDefault(const DeviceKey& key, const char* user, const char* password, std::int32_t reset_all);

// The device's time record: year - 1900, month - 1, day of the week
// (0 = Sunday), day, hour, minute, second, 0.
struct TimeRecord {
  std::uint16_t fields[8] = {};
};
// The record of a date-and-time text; false when a component is missing, not a
// decimal number or outside its calendar range.
bool ParseDateTime(const char* text, TimeRecord* record);
// Day of the week, 0 = Sunday (Keith and Craver).
int DayOfWeek(int year, int month, int day);

}  // namespace plugins::tessvo
