#pragma once
// What the host sees of a device: the field texts of a legacy or secure
// gateway, the Ulvat_DEV record made of them, and the fixed-layout node of
// the C search chains.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/ulvat/lists.hpp"

namespace plugins::secure {
struct sdsc_network_setting;
struct sdsc_system_info;
}  // namespace plugins::secure

namespace plugins::ulvat {

// Dotted text; empty for 0 and all-ones.
std::string address_text(std::uint32_t address);

struct Summary {
  std::string ip, model, mac, mac2, netmask, gateway, dns1, dns2, serial, firmware, svrflag, name, location,
      from_lib;
};

// The legacy firmware text: "V%x.%x[.%x]build%02d%02d%02d%02d".
std::string firmware_text(std::uint32_t version, const std::uint8_t build_date[4]);
Summary fill_legacy_summary(const LegacyDeviceEntry& e, const std::string& name, const std::string& location);
// Either record may be null when it was not read.
Summary fill_secure_summary(const secure::sdsc_device& r, const secure::sdsc_network_setting* network,
                            const secure::sdsc_system_info* info);
// The shown IPv4 address of a secure record.
std::uint32_t secure_address(const secure::sdsc_device& r);

// The Ulvat_DEV text (at most 2047 characters), device texts inside CDATA
// sections split at "]]>".
std::string FormatUlvatDev(const Summary& s);

#pragma pack(push, 1)
struct DeviceSummary {
  char ip[16];
  char model[32];
  char reserved[8];
  char mac[18];
  char netmask[16];
  char gateway[16];
  char dns1[16];
  char dns2[16];
  char serial[16];
  char firmware[40];
  char svrflag[16];
  char name[256];
  char location[256];
  char from_lib[262];
  DeviceSummary* next;
};
#pragma pack(pop)
static_assert(offsetof(DeviceSummary, mac) == 56);
static_assert(offsetof(DeviceSummary, svrflag) == 194);
static_assert(offsetof(DeviceSummary, from_lib) == 722);
static_assert(offsetof(DeviceSummary, next) == 984);

// A zero-filled node of the summary's texts, each cut to its field.
DeviceSummary* NewDeviceSummary(const Summary& s);
void FreeChain(DeviceSummary*& head);

}  // namespace plugins::ulvat
