#pragma once
// Temporary static neighbour (ARP) entries and host routes that make a
// device reachable on a subnet the host has no route to, for the time of one
// command. Failures of the host are ignored: the command then fails by
// itself when the device cannot be reached.
#include <cstdint>
#include <vector>

#include "plugins/platform/netif.hpp"

namespace plugins::legacy {

void dsc_InitRouteLocks();
// Row of the address table whose address is `local`: its interface index and
// netmask, and 1; else 0 (also for 255.255.255.255).
int dsc_FindInterface(const std::vector<platform::AddressRow>& table, std::uint32_t local,
                      std::uint32_t* interface_index, std::uint32_t* netmask);
void dsc_AddArpEntry(std::uint32_t device, const std::uint8_t* mac, std::uint32_t local);
void dsc_DeleteArpEntry(std::uint32_t device, std::uint32_t local, const std::uint8_t* mac);
void dsc_AddHostRoute(std::uint32_t destination, std::uint32_t mask, std::uint32_t next_hop,
                      std::uint32_t local);
void dsc_DeleteHostRoute(std::uint32_t destination);

// The entries around one command, unless the device was found by a request
// to it alone: added on construction, removed (route first) on destruction.
class TemporaryPath {
 public:
  TemporaryPath(std::uint32_t device, const std::uint8_t* mac, std::uint32_t local, bool reachable);
  ~TemporaryPath();
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;

 private:
  std::uint32_t device_;
  std::uint8_t mac_[6] = {};
  std::uint32_t local_;
  bool active_;
};

}  // namespace plugins::legacy
