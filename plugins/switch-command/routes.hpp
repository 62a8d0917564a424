#pragma once
// A temporary static ARP entry, and a host route when the switch lies outside
// the subnet of the interface that reaches it, for the time of one exchange.
//
// Entries are counted per switch address: each successful arp_route_add is
// matched by one arp_route_remove, and the entries go only when the last user
// of the address is done, so commands running at once never take each
// other's away. Only entries we wrote (carrying our mark) are ever removed,
// and none is written for the host's own addresses, a next hop of any of its
// routes, 0, 255.255.255.255, loopback, multicast or reserved addresses, the
// broadcast address of one of its subnets or an address on the subnet of
// another of its links, nor over a static entry or a host route of the same
// metric that someone else made.
#include <cstdint>

namespace plugins::zorv {

inline constexpr std::uint32_t kHostRouteMetric = 20;

void mac_text_to_bytes(const char* text, std::uint8_t mac[6]);
// 0 when the address table was read (also when no interface owns `local`);
// -1 when `local` is 0 or the table is unreadable.
int arp_route_add(std::uint32_t local, const char* mac_text, std::uint32_t device);
// 0, or -1 when a table could not be read.
int arp_route_remove(std::uint32_t device);

// Users of an address that are still counted (for tests).
int ArpRouteUsers(std::uint32_t device);

}  // namespace plugins::zorv
