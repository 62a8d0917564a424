#include "plugins/switch-command/routes.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "plugins/platform/netif.hpp"

namespace plugins::zorv {
namespace {

namespace pf = plugins::platform;

constexpr std::uint32_t kBroadcast = 0xffffffffu;

// The users of each address; guards the table edits that go with them.
std::mutex users_lock;
std::map<std::uint32_t, int> users;

// No switch has these as its own address: loopback (127/8), multicast
// (224/4), the reserved block (240/4) and the broadcast address of a subnet
// of the host. An entry for one would send traffic meant for many to one MAC.
bool NotUnicast(std::uint32_t address, const std::vector<pf::AddressRow>& table) {
  std::uint8_t first = 0;
  std::memcpy(&first, &address, 1);  // network byte order: the first octet
  if (first == 127 || first >= 224) return true;
  return std::any_of(table.begin(), table.end(), [&](const pf::AddressRow& r) {
    // /31 and /32 subnets have no broadcast address.
    return std::popcount(r.netmask) < 31 && address == (r.address | ~r.netmask);
  });
}

// An address on the subnet of another of the host's links belongs to a peer
// there; an entry on this link would draw the host's traffic for that peer to
// whoever answered here.
bool OnOtherLink(std::uint32_t address, std::uint32_t interface_index, const std::vector<pf::AddressRow>& table) {
  return std::any_of(table.begin(), table.end(), [&](const pf::AddressRow& r) {
    return r.interface_index != interface_index && r.netmask != 0 && (address & r.netmask) == (r.address & r.netmask);
  });
}

// Answers from switches are not authenticated: pinning these would steer the
// host's own traffic.
bool Protected(std::uint32_t address, std::uint32_t interface_index, const std::vector<pf::AddressRow>& table) {
  if (address == 0 || address == kBroadcast || NotUnicast(address, table) ||
      OnOtherLink(address, interface_index, table))
    return true;
  if (std::any_of(table.begin(), table.end(), [&](const pf::AddressRow& r) { return r.address == address; }))
    return true;
  auto hops = pf::NextHops();
  return std::find(hops.begin(), hops.end(), address) != hops.end();
}

void WriteEntries(const std::vector<pf::AddressRow>& table, std::uint32_t local, const std::uint8_t mac[6],
                  std::uint32_t device) {
  auto row = std::find_if(table.begin(), table.end(), [&](const pf::AddressRow& r) { return r.address == local; });
  if (row == table.end()) return;
  if (Protected(device, row->interface_index, table)) return;
  auto existing = pf::FindNeighbour(row->interface_index, device);
  if (!(existing && existing->permanent && !existing->ours)) pf::SetNeighbour(row->interface_index, device, mac);
  if ((local & row->netmask) == (device & row->netmask)) return;
  // Writing over the host's own host route of the same metric would make it
  // ours, and the removal after the command would take it away.
  auto routes = pf::RouteTable();
  if (std::any_of(routes.begin(), routes.end(), [&](const pf::RouteRow& r) {
        return r.destination == device && r.mask == kBroadcast && r.metric == kHostRouteMetric && !r.ours;
      }))
    return;
  pf::SetHostRoute(device, row->interface_index, local, kHostRouteMetric);
}

void RemoveEntries(std::uint32_t device) {
  std::set<std::uint32_t> interfaces;
  for (const auto& r : pf::AddressTable()) interfaces.insert(r.interface_index);
  for (std::uint32_t index : interfaces) {
    if (auto n = pf::FindNeighbour(index, device); n && n->ours) pf::DeleteNeighbour(index, device);
  }
  for (const auto& r : pf::RouteTable()) {
    if (r.destination == device && r.ours) pf::DeleteRoute(r);
  }
}

}  // namespace

void mac_text_to_bytes(const char* text, std::uint8_t mac[6]) {
  std::fill(mac, mac + 6, 0);
  int digits = 0;
  for (int i = 0; i < 17 && text && text[i] && digits < 12; ++i) {
    int c = std::tolower(static_cast<unsigned char>(text[i]));
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    mac[digits / 2] = static_cast<std::uint8_t>(mac[digits / 2] | (digits % 2 == 0 ? v << 4 : v));
    ++digits;
  }
}

int arp_route_add(std::uint32_t local, const char* mac_text, std::uint32_t device) {
  if (local == 0) return -1;
  std::uint8_t mac[6];
  mac_text_to_bytes(mac_text, mac);
  auto table = pf::AddressTable();
  if (table.empty()) return -1;
  std::lock_guard lock(users_lock);
  // A later user of the address writes its own switch's MAC over ours.
  WriteEntries(table, local, mac, device);
  ++users[device];
  return 0;
}

int arp_route_remove(std::uint32_t device) {
  std::lock_guard lock(users_lock);
  auto it = users.find(device);
  if (it != users.end() && --it->second > 0) return 0;
  if (it != users.end()) users.erase(it);
  RemoveEntries(device);
  return 0;
}

int ArpRouteUsers(std::uint32_t device) {
  std::lock_guard lock(users_lock);
  auto it = users.find(device);
  return it == users.end() ? 0 : it->second;
}

}  // namespace plugins::zorv
