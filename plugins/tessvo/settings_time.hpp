#pragma once
// A device's clock, time zone and time server: five operations for legacy
// devices and two for secure ones. Results are 0 or -1.
#include <cstddef>
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Time-zone indexes the host may name: 0 to kTimeZones - 1.
constexpr std::int32_t kTimeZones = 63;
// Offset from UTC in seconds of a time-zone index; false outside the table.
bool TimeZoneOffset(std::int32_t index, std::int32_t* offset);

// Room the date texts below need, with the terminator.
constexpr std::size_t kDateTextSize = 37;
// Room of the secure time server text, with the terminator: the device's
// field, so a name reads back as whole as it was written.
constexpr std::size_t kSecureServerSize = 257;
// Longest legacy time server text (the device's field).
constexpr std::size_t kLegacyServerLength = 40;

// "%d/%d/%d %d:%d:%d:" into `text` (kDateTextSize bytes).
int getSystemDateTime(const DeviceKey& key, char* text);
// An index outside the table gives -1 with nothing sent.
int setSystemTimeZone(const DeviceKey& key, const char* user, const char* password, std::int32_t index);
// The index as the device reports it.
int getSystemTimeZone(const DeviceKey& key, std::int32_t* index);
// A text longer than the device's field gives -1 with nothing sent.
int setSystemTimeServer(const DeviceKey& key, const char* user, const char* password, const char* server);
// Into `server` (kLegacyServerLength + 1 bytes).
int getSystemTimeServer(const DeviceKey& key, char* server);

// `datetime` is "year/month/day hour:minute:second"; a text that does not
// read so, or a server text longer than the device's field, gives -1 with
// nothing sent. The zone identifier is cut to 32 characters.
int setSystemDateTime_G2(const DeviceKey& key, const char* user, const char* password, const char* datetime,
                         const char* zone_id, const char* server);
// `datetime` as "%d/%02d/%02d %02d:%02d:%02d:" (kDateTextSize bytes); the
// server as the device holds it (kSecureServerSize bytes).
int getSystemDateTime_G2(const DeviceKey& key, const char* user, const char* password, char* datetime,
                         std::int32_t* zone_index, char* server);

}  // namespace plugins::tessvo
