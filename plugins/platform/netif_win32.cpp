// Windows: the IP Helper API. Its tables carry no mark of the program that
// wrote an entry, so the entries we write are remembered here, process-wide,
// and only an entry that is still as we wrote it counts as ours.
#include <winsock2.h>
// After winsock2.h, which the IP Helper headers build on.
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "plugins/platform/netif.hpp"

namespace plugins::platform {
namespace {

constexpr DWORD kStaticNeighbour = 4;  // MIB_IPNET_TYPE_STATIC
constexpr DWORD kDirectRoute = 3;      // MIB_IPROUTE_TYPE_DIRECT
constexpr DWORD kManagementRoute = 3;  // MIB_IPPROTO_NETMGMT
constexpr DWORD kRouteAge = 100;

struct Written {
  std::mutex lock;  // guards the sets
  // interface index, address, the MAC's six bytes
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> neighbours;
  // destination, mask, interface index, next hop (what names a route in
  // the table); not the metric, which Windows reads back with the
  // interface's metric added. Without the mask, the host's network or
  // default route through the same hop would pass for ours.
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> routes;
};

Written& Ours() {
  static Written* written = new Written();  // outlives every caller
  return *written;
}

std::uint64_t MacKey(const std::uint8_t* mac) {
  std::uint64_t key = 0;
  std::memcpy(&key, mac, 6);
  return key;
}

// One of the Get...Table calls into a buffer that grows until it fits.
template <typename Table, typename Call>
std::vector<std::uint8_t> ReadTable(Call call) {
  std::vector<std::uint8_t> buffer(sizeof(Table) + 64 * 64);
  for (int tries = 0; tries < 4; ++tries) {
    ULONG size = static_cast<ULONG>(buffer.size());
    DWORD result = call(reinterpret_cast<Table*>(buffer.data()), &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.resize(size + 16 * 64);  // the table may grow between the calls
  }
  return {};
}

std::vector<std::uint8_t> Adapters(ULONG family) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (int tries = 0; tries < 4; ++tries) {
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG result = ::GetAdaptersAddresses(family, kFlags, nullptr,
                                          reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) break;
    buffer.resize(size + 1024);
  }
  return {};
}

bool Usable(const IP_ADAPTER_ADDRESSES* adapter) {
  return adapter->OperStatus == IfOperStatusUp && adapter->IfType != IF_TYPE_SOFTWARE_LOOPBACK;
}

std::vector<std::uint8_t> NeighbourTable() {
  return ReadTable<MIB_IPNETTABLE>(
      [](MIB_IPNETTABLE* t, ULONG* size) { return ::GetIpNetTable(t, size, FALSE); });
}

std::vector<std::uint8_t> ForwardTable() {
  return ReadTable<MIB_IPFORWARDTABLE>(
      [](MIB_IPFORWARDTABLE* t, ULONG* size) { return ::GetIpForwardTable(t, size, FALSE); });
}

}  // namespace

// The IP Helper calls need no handle kept open between them.
int Netlink::Acquire(std::uint32_t* sequence) {
  if (sequence) *sequence = ++sequence_;
  return 0;
}

void Netlink::Close() {}

std::vector<std::uint32_t> LocalAddresses() {
  std::vector<std::uint32_t> out;
  auto buffer = Adapters(AF_INET);
  if (buffer.empty()) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (!Usable(a)) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      out.push_back(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr);
    }
  }
  return out;
}

std::vector<Address6Row> LocalAddresses6() {
  std::vector<Address6Row> out;
  auto buffer = Adapters(AF_INET6);
  if (buffer.empty()) return out;
  static constexpr std::uint8_t kTeredo[4] = {0x20, 0x01, 0, 0};  // 2001::/32
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (!Usable(a) || a->Ipv6IfIndex == 0) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET6) continue;
      if (u->DadState != IpDadStatePreferred) continue;
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr);
      Address6Row row;
      std::memcpy(row.address.data(), &sa->sin6_addr, 16);
      // Link-local and site-local addresses carry a scope; loopback and
      // Teredo tunnels are no link's.
      if (sa->sin6_scope_id != 0 || IN6_IS_ADDR_LINKLOCAL(&sa->sin6_addr) ||
          IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr) || IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr) ||
          std::memcmp(row.address.data(), kTeredo, 4) == 0) {
        continue;
      }
      row.interface_index = a->Ipv6IfIndex;
      out.push_back(row);
    }
  }
  return out;
}

std::vector<AddressRow> AddressTable(Netlink&) { return AddressTable(); }

std::vector<AddressRow> AddressTable() {
  std::vector<AddressRow> out;
  auto buffer = ReadTable<MIB_IPADDRTABLE>(
      [](MIB_IPADDRTABLE* t, ULONG* size) { return ::GetIpAddrTable(t, size, FALSE); });
  if (buffer.empty()) return out;
  const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& r = table->table[i];
    out.push_back(AddressRow{r.dwAddr, r.dwMask, r.dwIndex});
  }
  return out;
}

std::vector<RouteRow> RouteTable(Netlink&) { return RouteTable(); }

std::vector<RouteRow> RouteTable() {
  std::vector<RouteRow> out;
  auto buffer = ForwardTable();
  if (buffer.empty()) return out;
  const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
  auto& ours = Ours();
  std::lock_guard lock(ours.lock);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& r = table->table[i];
    RouteRow row;
    row.destination = r.dwForwardDest;
    row.mask = r.dwForwardMask;
    row.next_hop = r.dwForwardNextHop;
    row.interface_index = r.dwForwardIfIndex;
    row.metric = r.dwForwardMetric1;
    row.ours =
        r.dwForwardProto == kManagementRoute &&
        ours.routes.contains({r.dwForwardDest, r.dwForwardMask, r.dwForwardIfIndex, r.dwForwardNextHop});
    out.push_back(row);
  }
  return out;
}

std::vector<std::uint32_t> NextHops(Netlink&) { return NextHops(); }

std::vector<std::uint32_t> NextHops() {
  std::vector<std::uint32_t> out;
  for (const auto& r : RouteTable()) {
    if (r.next_hop != 0 && std::find(out.begin(), out.end(), r.next_hop) == out.end())
      out.push_back(r.next_hop);
  }
  return out;
}

std::optional<NeighbourRow> FindNeighbour(Netlink&, std::uint32_t interface_index, std::uint32_t address) {
  return FindNeighbour(interface_index, address);
}

std::optional<NeighbourRow> FindNeighbour(std::uint32_t interface_index, std::uint32_t address) {
  auto buffer = NeighbourTable();
  if (buffer.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_IPNETTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& r = table->table[i];
    if (r.dwIndex != interface_index || r.dwAddr != address) continue;
    NeighbourRow row;
    row.permanent = r.dwType == kStaticNeighbour;
    if (r.dwPhysAddrLen == 6) std::memcpy(row.mac, r.bPhysAddr, 6);
    auto& ours = Ours();
    std::lock_guard lock(ours.lock);
    row.ours = row.permanent && r.dwPhysAddrLen == 6 &&
               ours.neighbours.contains({interface_index, address, MacKey(row.mac)});
    return row;
  }
  return std::nullopt;
}

bool SetNeighbour(Netlink&, std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]) {
  return SetNeighbour(interface_index, address, mac);
}

bool SetNeighbour(std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]) {
  MIB_IPNETROW row{};
  row.dwIndex = interface_index;
  row.dwPhysAddrLen = 6;
  std::memcpy(row.bPhysAddr, mac, 6);
  row.dwAddr = address;
  row.dwType = kStaticNeighbour;
  if (::SetIpNetEntry(&row) != NO_ERROR && ::CreateIpNetEntry(&row) != NO_ERROR) return false;
  auto& ours = Ours();
  std::lock_guard lock(ours.lock);
  // One entry per address and interface: an older MAC of ours is gone.
  std::erase_if(ours.neighbours, [&](const auto& e) {
    return std::get<0>(e) == interface_index && std::get<1>(e) == address;
  });
  ours.neighbours.insert({interface_index, address, MacKey(mac)});
  return true;
}

bool DeleteNeighbour(Netlink&, std::uint32_t interface_index, std::uint32_t address) {
  return DeleteNeighbour(interface_index, address);
}

bool DeleteNeighbour(std::uint32_t interface_index, std::uint32_t address) {
  MIB_IPNETROW row{};
  row.dwIndex = interface_index;
  row.dwAddr = address;
  bool ok = ::DeleteIpNetEntry(&row) == NO_ERROR;
  auto& ours = Ours();
  std::lock_guard lock(ours.lock);
  std::erase_if(ours.neighbours, [&](const auto& e) {
    return std::get<0>(e) == interface_index && std::get<1>(e) == address;
  });
  return ok;
}

bool SetHostRoute(Netlink&, std::uint32_t destination, std::uint32_t interface_index, std::uint32_t source,
                  std::uint32_t metric) {
  return SetHostRoute(destination, interface_index, source, metric);
}

bool SetHostRoute(std::uint32_t destination, std::uint32_t interface_index, std::uint32_t source,
                  std::uint32_t metric) {
  // A route on the link: the interface's own address as next hop, of the
  // direct type, written by network management, the other metrics 0.
  MIB_IPFORWARDROW row{};
  row.dwForwardDest = destination;
  row.dwForwardMask = 0xffffffffu;
  row.dwForwardPolicy = 0;
  row.dwForwardNextHop = source;
  row.dwForwardIfIndex = interface_index;
  row.dwForwardType = kDirectRoute;
  row.dwForwardProto = kManagementRoute;
  row.dwForwardAge = kRouteAge;
  row.dwForwardNextHopAS = 0;
  row.dwForwardMetric1 = metric;
  // The table names a route by these four: writing over a route someone
  // else made would make it ours, and its removal would take it away.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> key{
      destination, row.dwForwardMask, interface_index, source};
  bool existing = false;
  {
    auto buffer = ForwardTable();
    if (buffer.empty()) return false;
    const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    auto& ours = Ours();
    std::lock_guard lock(ours.lock);
    for (DWORD i = 0; i < table->dwNumEntries && !existing; ++i) {
      const auto& r = table->table[i];
      if (std::tuple(r.dwForwardDest, r.dwForwardMask, r.dwForwardIfIndex, r.dwForwardNextHop) != key)
        continue;
      if (r.dwForwardProto != kManagementRoute || !ours.routes.contains(key)) return false;
      existing = true;
    }
  }
  if ((existing ? ::SetIpForwardEntry(&row) : ::CreateIpForwardEntry(&row)) != NO_ERROR) return false;
  auto& ours = Ours();
  std::lock_guard lock(ours.lock);
  ours.routes.insert(key);
  return true;
}

bool DeleteRoute(Netlink&, const RouteRow& row) { return DeleteRoute(row); }

// The row as the table holds it, so that the call names exactly that route.
bool DeleteRoute(const RouteRow& row) {
  auto buffer = ForwardTable();
  if (buffer.empty()) return false;
  const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    MIB_IPFORWARDROW r = table->table[i];
    if (r.dwForwardDest != row.destination || r.dwForwardMask != row.mask ||
        r.dwForwardNextHop != row.next_hop || r.dwForwardIfIndex != row.interface_index ||
        r.dwForwardMetric1 != row.metric) {
      continue;
    }
    bool ok = ::DeleteIpForwardEntry(&r) == NO_ERROR;
    if (ok) {
      auto& ours = Ours();
      std::lock_guard lock(ours.lock);
      ours.routes.erase({row.destination, row.mask, row.interface_index, row.next_hop});
    }
    return ok;
  }
  return false;
}

}  // namespace plugins::platform
