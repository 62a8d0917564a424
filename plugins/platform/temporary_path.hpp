#pragma once
// Temporary static neighbour (ARP) entries and host routes that make a
// device reachable on a subnet the host has no route to, for the time of one
// command. Failures of the host are ignored: the command then fails by
// itself when the device cannot be reached.
#include <cstdint>
#include <mutex>
#include <vector>

#include "plugins/platform/netif.hpp"

namespace plugins::platform {

// Row of the address table whose address is `local`: its interface index and
// netmask, and 1; else 0 (also for 255.255.255.255).
int FindInterface(const std::vector<AddressRow>& table, std::uint32_t local, std::uint32_t* interface_index,
                  std::uint32_t* netmask);

// The edits of one client, with that client's own pair of locks: one
// neighbour edit and one route edit at a time. Each client keeps one
// process-wide instance, so two clients never wait for each other. Each lock
// also guards a netlink socket of its own, kept open across the edits.
class PathEditor {
 public:
  void AddArpEntry(std::uint32_t device, const std::uint8_t* mac, std::uint32_t local);
  void DeleteArpEntry(std::uint32_t device, std::uint32_t local);
  void AddHostRoute(std::uint32_t destination, std::uint32_t mask, std::uint32_t next_hop, std::uint32_t local);
  void DeleteHostRoute(std::uint32_t destination);

 private:
  std::mutex arp_lock_;
  Netlink arp_link_;  // guarded by arp_lock_
  std::mutex route_lock_;
  Netlink route_link_;  // guarded by route_lock_
};

}  // namespace plugins::platform
