#include "plugins/platform/temporary_path.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace plugins::platform {
namespace {

constexpr std::uint32_t kBroadcast = 0xffffffffu;

// Loopback (127/8), multicast (224/4) and the reserved block (240/4): told
// by the address alone, before any table is read.
bool NoDeviceBlock(std::uint32_t address) {
  std::uint8_t first = 0;
  std::memcpy(&first, &address, 1);  // network byte order: the first octet
  return first == 127 || first >= 224;
}

// No device has these as its own address: the blocks above and the
// broadcast address of a subnet of the host. An entry for one would send
// traffic meant for many to one MAC.
bool NotUnicast(std::uint32_t address, const std::vector<AddressRow>& addresses) {
  if (NoDeviceBlock(address)) return true;
  return std::any_of(addresses.begin(), addresses.end(), [&](const AddressRow& r) {
    // /31 and /32 subnets have no broadcast address.
    return std::popcount(r.netmask) < 31 && address == (r.address | ~r.netmask);
  });
}

// An address on the subnet of another of the host's links belongs to a peer
// there; an entry on this link would draw the host's traffic for that peer
// to whoever answered here.
bool OnOtherLink(std::uint32_t address, std::uint32_t interface_index, const std::vector<AddressRow>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [&](const AddressRow& r) {
    return r.interface_index != interface_index && r.netmask != 0 &&
           (address & r.netmask) == (r.address & r.netmask);
  });
}

// Replies that name these addresses come from devices nobody has
// authenticated; pinning them would steer the host's own traffic.
bool Protected(Netlink& link, std::uint32_t address, std::uint32_t interface_index,
               const std::vector<AddressRow>& addresses) {
  if (address == 0 || address == kBroadcast || NotUnicast(address, addresses) ||
      OnOtherLink(address, interface_index, addresses)) {
    return true;
  }
  if (std::any_of(addresses.begin(), addresses.end(),
                  [&](const AddressRow& r) { return r.address == address; })) {
    return true;
  }
  auto hops = NextHops(link);
  return std::find(hops.begin(), hops.end(), address) != hops.end();
}

}  // namespace

int FindInterface(const std::vector<AddressRow>& table, std::uint32_t local, std::uint32_t* interface_index,
                  std::uint32_t* netmask) {
  if (local == kBroadcast) return 0;
  for (const auto& row : table) {
    if (row.address != local) continue;
    if (interface_index) *interface_index = row.interface_index;
    if (netmask) *netmask = row.netmask;
    return 1;
  }
  return 0;
}

void PathEditor::AddArpEntry(std::uint32_t device, const std::uint8_t* mac, std::uint32_t local) {
  if (device == 0 || device == kBroadcast || !mac || NoDeviceBlock(device)) return;
  std::lock_guard lock(arp_lock_);
  auto table = AddressTable(arp_link_);
  std::uint32_t index = 0;
  if (!FindInterface(table, local, &index, nullptr)) return;
  if (Protected(arp_link_, device, index, table)) return;
  // A static entry that someone else made stays as it is.
  if (auto existing = FindNeighbour(arp_link_, index, device); existing && existing->permanent && !existing->ours) {
    return;
  }
  SetNeighbour(arp_link_, index, device, mac);
}

void PathEditor::DeleteArpEntry(std::uint32_t device, std::uint32_t local) {
  if (device == 0 || device == kBroadcast) return;
  std::lock_guard lock(arp_lock_);
  std::uint32_t index = 0;
  if (!FindInterface(AddressTable(arp_link_), local, &index, nullptr)) return;
  if (auto existing = FindNeighbour(arp_link_, index, device); existing && existing->ours) {
    DeleteNeighbour(arp_link_, index, device);
  }
}

void PathEditor::AddHostRoute(std::uint32_t destination, std::uint32_t mask, std::uint32_t next_hop,
                              std::uint32_t local) {
  if (destination == kBroadcast || next_hop == 0 || next_hop == kBroadcast || (destination & ~mask) != 0 ||
      local == kBroadcast) {
    return;
  }
  // The host's interface can carry host routes only.
  if (mask != kBroadcast || NoDeviceBlock(destination)) return;
  std::lock_guard lock(route_lock_);
  auto table = AddressTable(route_link_);
  std::uint32_t index = 0, netmask = 0;
  if (!FindInterface(table, local, &index, &netmask)) return;
  if ((local & netmask) != (next_hop & netmask)) return;
  if (Protected(route_link_, destination, index, table)) return;
  // Writing over a host route of the same metric would make it ours, and
  // the removal after the command would take it away.
  auto routes = RouteTable(route_link_);
  if (std::any_of(routes.begin(), routes.end(), [&](const RouteRow& r) {
        return r.destination == destination && r.mask == kBroadcast && r.metric == kHostRouteMetric && !r.ours;
      })) {
    return;
  }
  SetHostRoute(route_link_, destination, index, local);
}

void PathEditor::DeleteHostRoute(std::uint32_t destination) {
  if (destination == 0 || destination == kBroadcast) return;
  std::lock_guard lock(route_lock_);
  // Only the routes we wrote; the host's own routes to the address stay.
  for (const auto& row : RouteTable(route_link_)) {
    if (row.destination != destination || !row.ours) continue;
    if (!DeleteRoute(route_link_, row)) break;
  }
}

}  // namespace plugins::platform
