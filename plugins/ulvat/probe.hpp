#pragma once
// The gateway-only secure search: the UDP probe on port 29168, to one
// address or broadcast, that the broadcast search runs after the mDNS one.
#include <cstdint>
#include <span>
#include <vector>

#include "plugins/secure-client/discovery.hpp"

namespace plugins::ulvat {

inline constexpr std::uint32_t kProbeExtraApid = 0x80006000;

// The probe request naming the devices recorded so far (at most 512).
std::vector<std::uint8_t> ProbeRequest(std::span<const secure::sdsc_device> recorded);

// Rounds of the probe to `target` (all-ones: broadcast) with the secure
// client's search timing: the number of devices recorded, 1 for one
// address that answered, -11 for one address that did not, -12 for a
// socket failure, -13 when the callback stopped it.
int SearchUdpProbe(std::uint32_t target, secure::sdsc_callback callback);

}  // namespace plugins::ulvat
