#pragma once
// Reads of an attached session's device over UDP. Results are API codes.
#include <cstddef>
#include <cstdint>

#include "plugins/legacy-protocol/commands.hpp"

namespace plugins::gateway {

inline constexpr std::int32_t kDefaultPort = 255;
inline constexpr std::int32_t kLastPort = 64;

struct dsc_kernel_info {
  std::uint32_t firmware_version = 0;
  std::uint32_t value = 0;
  std::uint32_t serial_number = 0;
  std::uint16_t flags = 0;
  std::uint16_t extra = 0;
};
static_assert(sizeof(dsc_kernel_info) == 16);

// The echoed key header and the 12-character serial number (no terminator).
struct dsc_serial_number {
  std::uint8_t key_header[8] = {};
  char text[12] = {};
};
static_assert(sizeof(dsc_serial_number) == 20);

// A settings read of the 122 family (class 2; keys 3-8, 10, 11, 13): the
// maxima in `request`, the outputs as the legacy client's reads take them
// (key 4 also gives its two text lengths through `outputs.lengths`). -1 when
// the device holds more than the maxima allow (count or lengths stored).
int dsc_GetFamily(int session, const legacy::dsc_family_request& request, const legacy::dsc_family_outputs& outputs);

int dsc_Locate(int session, std::uint32_t value);
// The server name: 40 bytes, zero-filled after the text (no terminator when
// the name fills them).
int dsc_GetName(int session, char name[40]);
int dsc_GetKernelInfo(int session, dsc_kernel_info* out);
int dsc_GetConsole(int session, std::uint32_t* flags);
int dsc_GetTimeZone(int session, std::uint32_t* first, std::uint32_t* second);
// Port 0..64, or 255 for the default port.
int dsc_GetNetmask(int session, std::int32_t port, std::uint32_t* netmask);
int dsc_GetGateway(int session, std::int32_t port, std::uint32_t* gateway);
int dsc_GetIPConfig(int session, std::int32_t port, std::uint32_t* mode);
int dsc_GetDNS(int session, std::int32_t port, std::uint32_t* first, std::uint32_t* second);
int dsc_GetAutoWarning(int session, std::uint16_t flags[4]);
inline constexpr std::size_t kSnmpRecordSize = 164;
inline constexpr std::uint16_t kMaskedCommunityFlag = 0x20;
// The SNMP settings: enable byte at 0, community at 4, contact at 44,
// location at 84, trap server at 124 (40 bytes each). A device whose kernel
// flags say so masks the community with the hexadecimal MD5 of its MAC;
// the record gets it in clear.
int dsc_GetSNMP(int session, std::uint8_t record[kSnmpRecordSize]);
// Sent once: a silent device costs one session time-out, and the session's
// retries are left as they were.
int dsc_GetSerialNumber(int session, dsc_serial_number* out);

// Security information: the lengths and the two parts into the record's
// buffers (kSecurityFirstRoom and kSecuritySecondRoom bytes).
struct dsc_security_info;
int dsc_GetSecurityInfo(int session, dsc_security_info* info);
// One accessible-IP row (12 bytes) with the list's enable and extended-filter
// values; row 0 gives the first row of the list.
int dsc_GetAccessibleIP(int session, std::uint32_t row, std::uint32_t* enable, std::uint32_t* extended,
                        std::uint8_t out_row[12]);
// The firmware build date of the three model generations: 4 bytes, 4 bytes
// and a 16-byte record whose last 32-bit field is cleared before asking.
int dsc_GetFirmwareBuild90(int session, std::uint8_t date[4]);
int dsc_GetFirmwareBuild91(int session, std::uint8_t date[4]);
int dsc_GetFirmwareBuild92(int session, std::uint8_t record[16]);

}  // namespace plugins::gateway
