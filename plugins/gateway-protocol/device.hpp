#pragma once
// Records of the gateway client: the device record a search makes and every
// session keeps a copy of, the timing of a session or of the searches, and
// the search callback.
#include <cstdint>

namespace plugins::gateway {

// Flags of a device record.
inline constexpr std::uint16_t kFlagDirected = 0x0001;  // found by a request to it alone

// Addresses are IPv4 in network byte order; apid and hwid are kept as the
// device sent them. Laid out without padding: the plug-in's device lists
// begin with these 38 bytes.
#pragma pack(push, 1)
struct dsc_device {
  std::uint32_t apid = 0;
  std::uint16_t hwid = 0;
  std::uint16_t flags = 0;
  std::uint32_t lan1_address = 0;
  std::uint32_t address = 0;
  std::uint32_t local_address = 0;
  std::uint8_t mac[6] = {};
  std::uint8_t lan1_mac[6] = {};
  std::uint8_t lan2_mac[6] = {};
};
#pragma pack(pop)
static_assert(sizeof(dsc_device) == 38);

struct dsc_timing {
  std::uint32_t timeout = 1000;  // ms: one UDP reply, one wait step of a TCP exchange
  std::uint32_t retries = 15;
  std::uint32_t upgrade_timeout = 60000;  // ms: a transfer's wait for the final answer
  std::uint32_t request_id = 0;
};

// Called with a record made from every valid search reply (valid only during
// the call) and with null at the end of every round; 0 stops the search.
using dsc_search_callback = int (*)(const dsc_device* device);

}  // namespace plugins::gateway
