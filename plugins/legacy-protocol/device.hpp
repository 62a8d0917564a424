#pragma once
// Records shared by every part of the legacy client: the device record made
// by the search, the timing record of a session or search, and the callbacks.
#include <cstdint>

namespace plugins::legacy {

// Flags of a device record.
inline constexpr std::uint16_t kFlagUnicast = 0x0001;    // found by a request to it alone
inline constexpr std::uint16_t kFlagSecondSet = 0x0010;  // speaks the second command set

// LAN bits of a device record: which address the reply came from.
inline constexpr std::uint8_t kLanBit1 = 0x01;
inline constexpr std::uint8_t kLanBit2 = 0x02;

inline constexpr int kIpv6TextSize = 41;  // 40 characters and the terminator

// Addresses are IPv4 in network byte order; apid, hwid and the second-set
// number are kept byte for byte as the device sent them.
struct dsc_device {
  std::uint32_t apid = 0;
  std::uint16_t hwid = 0;
  std::uint16_t flags = 0;
  std::uint32_t lan1_reported = 0;
  std::uint32_t lan1_in_use = 0;
  std::uint32_t lan2_reported = 0;
  std::uint32_t lan2_in_use = 0;
  std::uint8_t lan_bits = 0;
  std::uint32_t local_interface = 0;
  char lan1_ipv6[kIpv6TextSize] = {};
  char lan1_ipv6_copy[kIpv6TextSize] = {};
  std::uint8_t mac1[6] = {};
  std::uint8_t mac2[6] = {};
  std::uint32_t second_set_number = 0;
  std::uint32_t login_word = 0;
};

// Called during waits and transfers; a return of 0 asks to stop.
using dsc_progress_callback = int (*)(std::uint32_t code, std::int32_t phase, std::int32_t percent,
                                      void* user_data);

struct dsc_timing {
  std::int32_t reply_wait_ms = 1000;
  std::int32_t retries = 15;
  dsc_progress_callback progress = nullptr;
  void* user_data = nullptr;
  std::int32_t flash_wait_ms = 60000;
};

// Called with every new device of a search (the record belongs to the search
// and lives only during the call) and with null after every pass; a return
// of 0 stops the search.
using dsc_search_callback = int (*)(const dsc_device* device);

}  // namespace plugins::legacy
