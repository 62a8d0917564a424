#include "plugins/platform/temporary_path.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace plugins::platform {
namespace {

constexpr std::uint32_t kBroadcast = 0xffffffffu;

// No device has these as its own address: loopback (127/8), multicast
// (224/4), the reserved block (240/4) and the broadcast address of a subnet
// of the host. An entry for one would send traffic meant for many to one MAC.
bool NotUnicast(std::uint32_t address, const std::vector<AddressRow>& addresses) {
  std::uint8_t first = 0;
  std::memcpy(&first, &address, 1);  // network byte order: the first octet
  if (first == 127 || first >= 224) return true;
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
bool Protected(std::uint32_t address, std::uint32_t interface_index, const std::vector<AddressRow>& addresses) {
  if (address == 0 || address == kBroadcast || NotUnicast(address, addresses) ||
      OnOtherLink(address, interface_index, addresses)) {
    return true;
  }
  if (std::any_of(addresses.begin(), addresses.end(),
                  [&](const AddressRow& r) { return r.address == address; })) {
    return true;
  }
  auto hops = NextHops();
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
  if (device == 0 || device == kBroadcast || !mac) return;
  std::lock_guard lock(arp_lock_);
  auto table = AddressTable();
  std::uint32_t index = 0;
  if (!FindInterface(table, local, &index, nullptr)) return;
  if (Protected(device, index, table)) return;
  // A static entry that someone else made stays as it is.
  if (auto existing = FindNeighbour(index, device); existing && existing->permanent && !existing->ours) return;
  SetNeighbour(index, device, mac);
}

void PathEditor::DeleteArpEntry(std::uint32_t device, std::uint32_t local) {
  if (device == 0 || device == kBroadcast) return;
  std::lock_guard lock(arp_lock_);
  std::uint32_t index = 0;
  if (!FindInterface(AddressTable(), local, &index, nullptr)) return;
  if (auto existing = FindNeighbour(index, device); existing && existing->ours) DeleteNeighbour(index, device);
}

void PathEditor::AddHostRoute(std::uint32_t destination, std::uint32_t mask, std::uint32_t next_hop,
                              std::uint32_t local) {
  if (destination == kBroadcast || next_hop == 0 || next_hop == kBroadcast || (destination & ~mask) != 0 ||
      local == kBroadcast) {
    return;
  }
  // The host's interface can carry host routes only.
  if (mask != kBroadcast) return;
  std::lock_guard lock(route_lock_);
  auto table = AddressTable();
  std::uint32_t index = 0, netmask = 0;
  if (!FindInterface(table, local, &index, &netmask)) return;
  if ((local & netmask) != (next_hop & netmask)) return;
  if (Protected(destination, index, table)) return;
  // Writing over a host route of the same metric would make it ours, and
  // the removal after the command would take it away.
  auto routes = RouteTable();
  if (std::any_of(routes.begin(), routes.end(), [&](const RouteRow& r) {
        return r.destination == destination && r.mask == kBroadcast && r.metric == kHostRouteMetric && !r.ours;
      })) {
    return;
  }
  SetHostRoute(destination, index, local);
}

void PathEditor::DeleteHostRoute(std::uint32_t destination) {
  if (destination == 0 || destination == kBroadcast) return;
  std::lock_guard lock(route_lock_);
  // Only the routes we wrote; the host's own routes to the address stay.
  for (const auto& row : RouteTable()) {
    if (row.destination != destination || !row.ours) continue;
    if (!DeleteRoute(row)) break;
  }
}

}  // namespace plugins::platform
