#pragma once
// The host's IPv4 addresses, and the neighbour (ARP) and route entries that
// the plug-ins write for a while to reach devices on subnets without a route.
// Addresses are IPv4 in network byte order. Entries written here carry a
// mark of our own, so that only they are ever taken away again. Writing
// needs administrative rights; every failure is reported as false, and the
// callers go on without the entry.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace plugins::platform {

// Addresses of interfaces that are up and not loopback, in the system's order.
std::vector<std::uint32_t> LocalAddresses();

// IPv6 addresses that multicast can use on a link: of interfaces that are up
// and not loopback, without a scope (no link-local ones), in the preferred
// state (not tentative, deprecated or failed), and no Teredo addresses.
struct Address6Row {
  std::array<std::uint8_t, 16> address{};
  std::uint32_t interface_index = 0;
};
std::vector<Address6Row> LocalAddresses6();

// A route netlink socket kept open across table reads and edits, so that a
// caller making many of them in a row (an entry added and taken away around
// every command) does not open and close one each time. Opened on first use
// and again after a failure. One thread at a time. The IP Helper calls of
// the Windows build need no such handle; there it holds nothing.
class Netlink {
 public:
  Netlink() = default;
  ~Netlink() { Close(); }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // The socket's descriptor and the sequence number of a new request; -1
  // when no socket can be opened.
  int Acquire(std::uint32_t* sequence);
  void Close();

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

struct AddressRow {
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::uint32_t interface_index = 0;
};
// Every IPv4 address of the host, loopback included; empty when unreadable.
std::vector<AddressRow> AddressTable();
std::vector<AddressRow> AddressTable(Netlink& link);

struct RouteRow {
  std::uint32_t destination = 0;
  std::uint32_t mask = 0;
  std::uint32_t next_hop = 0;  // 0 for a route on the link itself
  std::uint32_t interface_index = 0;
  std::uint32_t metric = 0;
  bool ours = false;
};
// The host's IPv4 unicast routes of the main table; empty when unreadable.
std::vector<RouteRow> RouteTable();
std::vector<RouteRow> RouteTable(Netlink& link);

// The next hops of every IPv4 route of the host, of every table and every
// path of a route with several; empty when unreadable.
std::vector<std::uint32_t> NextHops();
std::vector<std::uint32_t> NextHops(Netlink& link);

struct NeighbourRow {
  bool permanent = false;
  bool ours = false;
  std::uint8_t mac[6] = {};
};
std::optional<NeighbourRow> FindNeighbour(std::uint32_t interface_index, std::uint32_t address);
std::optional<NeighbourRow> FindNeighbour(Netlink& link, std::uint32_t interface_index, std::uint32_t address);

// Writes (or overwrites) a static neighbour entry, marked as ours.
bool SetNeighbour(std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]);
bool SetNeighbour(Netlink& link, std::uint32_t interface_index, std::uint32_t address, const std::uint8_t mac[6]);
bool DeleteNeighbour(std::uint32_t interface_index, std::uint32_t address);
bool DeleteNeighbour(Netlink& link, std::uint32_t interface_index, std::uint32_t address);

inline constexpr std::uint32_t kHostRouteMetric = 276;
// Writes (or overwrites) the route dest/32 on the link of the interface with
// the given source address and metric, marked as ours.
bool SetHostRoute(std::uint32_t destination, std::uint32_t interface_index, std::uint32_t source,
                  std::uint32_t metric = kHostRouteMetric);
bool SetHostRoute(Netlink& link, std::uint32_t destination, std::uint32_t interface_index, std::uint32_t source,
                  std::uint32_t metric = kHostRouteMetric);
bool DeleteRoute(const RouteRow& row);
bool DeleteRoute(Netlink& link, const RouteRow& row);

}  // namespace plugins::platform
