#pragma once
// Where a device sends its log messages and which events it logs: the
// syslog server entry and the two system-log words of legacy devices, the
// remote syslog servers and event policy of secure devices. Results are 0
// or -1.
#include <cstddef>
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Longest legacy syslog server text (its field holds one more byte).
constexpr std::size_t kSyslogServerLength = 127;
constexpr std::size_t kSyslogServerSize = kSyslogServerLength + 1;
// Longest secure syslog server text (the device's field).
constexpr std::size_t kRemoteServerLength = 40;
// Room of each secure server text handed back: 15 characters.
constexpr std::size_t kRemoteServerTextSize = 16;
// The device keeps one system-log word per serial port, two ports.
constexpr int kSystemLogWords = 2;
// System, Network, Security, Maintenance, Serial.
constexpr int kEventCategories = 5;

// The device holds one entry: a count above 1, or a longer server text,
// gives -1 with nothing sent.
int setSyslogServer(const DeviceKey& key, const char* user, const char* password, std::uint16_t count,
                    std::uint16_t first, std::uint16_t second, std::uint16_t port, const char* server);
// `server` has kSyslogServerSize bytes.
int getSyslogServer(const DeviceKey& key, const char* user, const char* password, std::uint16_t* first,
                    std::uint16_t* second, char* server);
// Bits 0 to 3 of each word are the host's; the device keeps its bits 4 to 7.
int setSystemLog(const DeviceKey& key, const char* user, const char* password,
                 const std::uint32_t words[kSystemLogWords]);
int getSystemLog(const DeviceKey& key, const char* user, const char* password,
                 std::uint32_t words[kSystemLogWords]);

// An empty first server writes no servers. Server texts longer than the
// device's field give -1 with nothing sent.
int setSyslogG2(const DeviceKey& key, const char* user, const char* password,
                const std::int32_t flags[kEventCategories], const char* server1, std::int32_t port1,
                const char* server2, std::int32_t port2);
int getSyslogG2(const DeviceKey& key, const char* user, const char* password,
                std::int32_t flags[kEventCategories], char server1[kRemoteServerTextSize],
                std::int32_t* port1, char server2[kRemoteServerTextSize], std::int32_t* port2);

}  // namespace plugins::tessvo
