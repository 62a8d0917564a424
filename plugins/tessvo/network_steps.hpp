#pragma once
// Steps the network-changing operations share: the legacy first-LAN setters
// in the device's order, the lists following a saved change, and the secure
// settings read and written with their failure lines. Only the operations'
// own sources include this header.
#include <cstdint>

#include "plugins/secure-client/network.hpp"
#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {

// The legacy setters' port: the device's default LAN.
constexpr std::int32_t kDefaultLan = 255;

std::uint32_t Dotted(const char* text);
// True for a legacy call that succeeded, else its failure line.
bool Step(int rc, const char* name);

// The first LAN's IPv4 values of a legacy device in the device's order:
// netmask, gateway, DNS, the address (its own result is not the caller's),
// then the mode. False after the first failing setter.
bool SetLegacyFirstLan(int handle, std::int32_t mode, const char* ip, const char* netmask,
                       const char* gateway, const char* dns1, const char* dns2);
// Every legacy list entry of the key takes the values the device saved (a
// search may have listed a device twice); `ipv6` may be null.
void ListSavedFirstLan(const DeviceKey& key, const char* ip, const char* netmask, const char* gateway,
                       const char* dns1, const char* dns2, const char* ipv6);

// The first LAN's values of a legacy device: the texts of its refreshed
// summary, the mode asked of the device. False with the failure line.
bool ReadLegacyFirstLan(const DeviceKey& key, int handle, char (&ip)[16], char (&netmask)[16],
                        char (&gateway)[16], char (&dns1)[16], char (&dns2)[16], std::int32_t* mode);

// The secure device's network settings; false with the failure line.
bool ReadNetworkSetting(int session, secure::sdsc_network_setting* setting);
bool WriteNetworkSetting(int session, const secure::sdsc_network_setting& setting);

}  // namespace plugins::tessvo
