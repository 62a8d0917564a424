#pragma once
// What the exports do with their text arguments before a command runs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/switch-command/device.hpp"

namespace plugins::zorv {

inline constexpr std::size_t kPasswordMax = 16;
inline constexpr std::size_t kAddressTextMax = 15;
inline constexpr std::size_t kPathMax = 1023;

// The interface address as the searches report it: a whole number with the
// usual prefixes ("0x" hexadecimal, leading "0" octal); 0 when none.
std::uint32_t ParseHost(const char* text);

// A zeroed record with ip, mac (19 characters at most), model (39 at most),
// host and serial filled from the texts; null texts leave their field empty.
void FillRecord(zorv_odsk_dev* record, const char* ip, const char* mac, const char* model, const char* host,
                const char* serial);

// UTF-16 (n units, or up to a zero unit when n is negative) to the system's
// multi-byte text, at most kPathMax bytes. False with the system's error
// number when it cannot be converted.
bool Utf16ToPath(const std::uint16_t* text, long n, std::string* out, int* error);

}  // namespace plugins::zorv

namespace plugins::zorv {
// Reads the plug-in's settings file (named by ZORVCOMMAND_SETTINGS) into the
// wait limits; missing keys keep the switches' own limits. A refused file is
// reported on standard output and changes nothing.
void LoadPluginSettings();
}  // namespace plugins::zorv
