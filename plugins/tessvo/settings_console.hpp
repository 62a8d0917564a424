#pragma once
// Management access and services: the console flags of legacy devices and
// five of the service switches of secure devices. Results are 0 or -1.
#include <cstdint>

#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// Console word bits the host sets: web over HTTP, over HTTPS, Telnet.
constexpr std::uint32_t kConsoleHttp = 0x01;
constexpr std::uint32_t kConsoleHttps = 0x02;
constexpr std::uint32_t kConsoleTelnet = 0x10;

// Bits 0, 1 and 4 from the host's word, the device's other bits kept, bit
// 7 set.
int setConsole(const DeviceKey& key, const char* user, const char* password, std::uint32_t word);
// Each 0 or 1; all 0 after a failed read.
int getConsole(const DeviceKey& key, std::int32_t* http, std::int32_t* https, std::int32_t* telnet);

// The switches in this order: https, serial_console, snmp_agent,
// zorv_command, wins.
constexpr int kServiceSwitches = 5;
int setSystemService(const DeviceKey& key, const char* user, const char* password,
                     const std::int32_t switches[kServiceSwitches]);
int getSystemService(const DeviceKey& key, const char* user, const char* password,
                     std::int32_t switches[kServiceSwitches]);

}  // namespace plugins::tessvo
