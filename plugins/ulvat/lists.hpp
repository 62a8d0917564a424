#pragma once
// The devices the searches found: legacy gateways and secure gateways, in
// the order they were first seen. The search workers append through the
// device-found callbacks, each to its own list; everything else runs on the
// caller's thread after the workers were joined.
#include <cstdint>
#include <vector>

#include "plugins/gateway-protocol/device.hpp"
#include "plugins/secure-client/device.hpp"

namespace plugins::ulvat {

inline constexpr std::size_t kListLimit = 512;

struct LegacyDeviceEntry {
  gateway::dsc_device device;
  std::uint32_t firmware_version = 0;
  std::uint32_t kernel_value = 0;
  std::uint32_t kernel_serial = 0;
  std::uint16_t kernel_flags = 0;
  std::uint16_t kernel_extra = 0;
  std::uint32_t gateway = 0, netmask = 0, dns1 = 0, dns2 = 0;
  std::uint8_t build_date[4] = {};  // least significant byte first
  char serial[12] = {};             // no terminator
  std::uint32_t serial_kind = 5;    // 12 = text present, 5 = absent
  std::uint32_t security_view = 0;  // 0 not read, 1 other, 2 RK4000, 3 RK4180
  std::uint32_t encryption_version = 0;
  std::uint32_t https_capable = 0;
  std::uint32_t ip_config = 0;  // not part of the search's reads
};

struct SecureDeviceEntry {
  secure::sdsc_device record;
};

std::vector<LegacyDeviceEntry>& legacy_devices();
std::vector<SecureDeviceEntry>& secure_devices();

int on_legacy_device_found(const gateway::dsc_device* device);
int on_secure_device_found(secure::sdsc_device* device);
int add_legacy_device(const gateway::dsc_device* device);
int add_secure_device(const secure::sdsc_device* device);

// "%02X" six times.
void FormatMac(const std::uint8_t mac[6], char out[13]);
// Twelve hexadecimal digits of either case; false for any other text.
bool ParseMacText(const char* text, std::uint8_t mac[6]);

// Removes every legacy entry whose device MAC and every secure entry whose
// LAN1 or LAN2 MAC, in upper-case form, equals the text's first 12
// characters.
void RemoveByMac(const char* text);
void ResetLists();

LegacyDeviceEntry* find_device_by_mac(const char* text);
SecureDeviceEntry* find_secure_device_by_mac(const char* text);

}  // namespace plugins::ulvat
