/*
 * Drives the address, neighbour, route and next-hop functions against a live kernel: a case
 * changes the network with ip commands or with the functions themselves, then checks the result
 * from the other side. The fixture sets up kh0 and its addresses first and keeps the link's index,
 * by which rows and edits name it. Entries the functions write show up as proto 123, which tells
 * ours from those the shell made. The broadcast case also listens in the far namespace to see
 * which link a packet took.
 */
#include "plugins/platform/netif.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/testing/netlab.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::platform {
namespace {

using common::testing::Shell;
using common::testing::ShellOutput;

// The result is in network byte order, as the rows hold addresses, so both compare directly. Text
// that does not parse gives the same value as 255.255.255.255.
std::uint32_t Ip(const char* text) { return inet_addr(text); }

// Each case runs in a namespace of its own (see the test's main): one veth
// pair to a far namespace, two addresses on the near end.
class PlatformNetif : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lab.error(), "");
    ASSERT_TRUE(lab.Link("kh0", "kf0"));
    ASSERT_EQ(Shell("ip addr add 10.77.0.1/24 dev kh0 && ip addr add 10.78.0.1/16 dev kh0"), 0);
    // Zero means the name was not found; no interface has that index.
    index = if_nametoindex("kh0");
    ASSERT_NE(index, 0u);
  }
  common::testing::NetLab lab;
  std::uint32_t index = 0;
};

TEST_F(PlatformNetif, LocalAddressesAreTheUpNonLoopbackOnes) {
  ASSERT_EQ(Shell("ip link add kd0 type veth peer name kd1 && ip addr add 10.79.0.1/24 dev kd0"), 0);
  auto local = LocalAddresses();
  EXPECT_EQ(local, (std::vector<std::uint32_t>{Ip("10.77.0.1"), Ip("10.78.0.1")}));
  // Both ends go up, since a veth end has no carrier while its peer is down.
  ASSERT_EQ(Shell("ip link set kd1 up && ip link set kd0 up"), 0);
  local = LocalAddresses();
  EXPECT_EQ(local.size(), 3u);
  // Relies on the list's order: the address of the link made last comes last.
  EXPECT_EQ(local.back(), Ip("10.79.0.1"));

  auto table = AddressTable();
  auto row = std::find_if(table.begin(), table.end(),
                          [](const AddressRow& r) { return r.address == inet_addr("10.78.0.1"); });
  ASSERT_NE(row, table.end());
  EXPECT_EQ(row->netmask, Ip("255.255.0.0"));
  EXPECT_EQ(row->interface_index, index);
  // The full table does keep loopback, unlike LocalAddresses.
  EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                          [](const AddressRow& r) { return r.address == inet_addr("127.0.0.1"); }));
}

TEST_F(PlatformNetif, LocalIpv6AddressesAreTheGlobalPreferredOnes) {
  struct Case {
    const char* address;
    const char* options;
    bool kept;
  };
  // With nodad an address skips duplicate detection and is usable at once, so no case is left out
  // merely for being tentative. A preferred lifetime of 0 makes an address deprecated from the
  // start.
  const Case cases[] = {
      {"fd00:77::1", "nodad", true},
      {"2001:db8::5", "nodad", true},
      {"fd00:77::2", "nodad preferred_lft 0", false},  // deprecated
      {"2001:0:5ef5:79fd::1", "nodad", false},          // Teredo
      {"fe80::77", "nodad", false},                     // link-local: has a scope
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Shell(std::string("ip addr add ") + c.address + "/64 dev kh0 " + c.options), 0) << c.address;
  }
  // A global-looking address on lo: it has to be dropped for its interface, as nothing in the
  // address itself gives it away.
  ASSERT_EQ(Shell("ip addr add fd00:99::1/64 dev lo nodad"), 0);
  auto local = LocalAddresses6();
  for (const auto& c : cases) {
    Ipv6Address want{};
    ASSERT_TRUE(ParseIpv6(c.address, want.data()));
    auto row = std::find_if(local.begin(), local.end(), [&](const Address6Row& r) { return r.address == want; });
    EXPECT_EQ(row != local.end(), c.kept) << c.address;
    if (row != local.end()) {
      EXPECT_EQ(row->interface_index, index);
    }
  }
  EXPECT_EQ(local.size(), 2u);  // nothing of loopback
}

TEST_F(PlatformNetif, NeighbourIsWrittenPermanentMarkedAndTakenAway) {
  const std::uint8_t mac[6] = {0x00, 0x90, 0xe8, 0x01, 0x02, 0x03};
  ASSERT_TRUE(SetNeighbour(index, Ip("192.168.127.254"), mac));
  // The kernel's own listing is checked first, so that a write and a read sharing the same mistake
  // could not pass together.
  EXPECT_NE(ShellOutput("ip neigh show dev kh0").find("192.168.127.254 lladdr 00:90:e8:01:02:03 PERMANENT"),
            std::string::npos);
  auto found = FindNeighbour(index, Ip("192.168.127.254"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->permanent);
  EXPECT_TRUE(found->ours);
  EXPECT_EQ(std::vector<std::uint8_t>(found->mac, found->mac + 6), std::vector<std::uint8_t>(mac, mac + 6));
  // Writing again overwrites the one entry.
  const std::uint8_t other[6] = {0x00, 0x90, 0xe8, 0x0a, 0x0b, 0x0c};
  ASSERT_TRUE(SetNeighbour(index, Ip("192.168.127.254"), other));
  auto shown = ShellOutput("ip neigh show dev kh0 to 192.168.127.254");
  // Comparing the whole output, not a part of it, proves that the second write left a single entry
  // and that it carries the mark.
  EXPECT_EQ(shown, "192.168.127.254 lladdr 00:90:e8:0a:0b:0c PERMANENT proto 123 \n");
  ASSERT_TRUE(DeleteNeighbour(index, Ip("192.168.127.254")));
  EXPECT_EQ(ShellOutput("ip neigh show dev kh0 to 192.168.127.254"), "");
  EXPECT_FALSE(FindNeighbour(index, Ip("192.168.127.254")));

  // An entry someone else made is seen as not ours.
  ASSERT_EQ(Shell("ip neigh add 10.77.0.9 lladdr 02:00:00:00:00:09 dev kh0 nud permanent"), 0);
  found = FindNeighbour(index, Ip("10.77.0.9"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->permanent);
  EXPECT_FALSE(found->ours);
  // No interface has index 9999, so the kernel's refusal must come back as false.
  EXPECT_FALSE(SetNeighbour(9999, Ip("10.77.0.10"), mac));
}

// One socket carries reads and edits one after the other, refusals
// included, and every read sees the tables as they are at that moment.
TEST_F(PlatformNetif, OneNetlinkSocketServesReadsAndEditsInTurn) {
  Netlink link;
  const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x21};
  // Each round removes what it added, so the next one starts from the same empty state. A reply
  // left unread on the socket would be taken for the answer to a later request and fail one of
  // these checks.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(FindNeighbour(link, index, Ip("192.168.127.250"))) << round;
    ASSERT_TRUE(SetNeighbour(link, index, Ip("192.168.127.250"), mac)) << round;
    EXPECT_FALSE(SetNeighbour(link, 9999, Ip("192.168.127.250"), mac)) << round;  // refused
    auto found = FindNeighbour(link, index, Ip("192.168.127.250"));
    ASSERT_TRUE(found) << round;
    EXPECT_TRUE(found->ours && found->permanent) << round;
    ASSERT_TRUE(SetHostRoute(link, Ip("192.168.127.250"), index, Ip("10.77.0.1"))) << round;
    auto routes = RouteTable(link);
    auto ours = std::find_if(routes.begin(), routes.end(),
                             [](const RouteRow& r) { return r.destination == inet_addr("192.168.127.250"); });
    ASSERT_NE(ours, routes.end()) << round;
    EXPECT_FALSE(AddressTable(link).empty()) << round;
    // The row just read names the route to remove, so it has to hold enough to find that route
    // again.
    ASSERT_TRUE(DeleteRoute(link, *ours)) << round;
    EXPECT_FALSE(DeleteRoute(link, *ours)) << round;  // gone already
    ASSERT_TRUE(DeleteNeighbour(link, index, Ip("192.168.127.250"))) << round;
  }
  // A change made by someone else in between is seen by the next read.
  ASSERT_EQ(Shell("ip neigh add 10.77.0.9 lladdr 02:00:00:00:00:09 dev kh0 nud permanent"), 0);
  auto other = FindNeighbour(link, index, Ip("10.77.0.9"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ours);
  EXPECT_EQ(other->mac[5], 0x09);
  // Nothing with our mark may remain; the neighbour added by the shell has no such mark and is not
  // shown.
  EXPECT_EQ(ShellOutput("ip neigh show proto 123"), "");
  EXPECT_EQ(ShellOutput("ip route show proto 123"), "");
}

// The entry is found by itself among many, on its own interface only.
TEST_F(PlatformNetif, NeighbourIsFoundAmongManyOnItsInterfaceOnly) {
  std::string batch;
  for (int i = 1; i <= 200; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "neigh add 10.78.1.%d lladdr 02:00:00:00:01:%02x dev kh0 nud permanent\n", i, i);
    batch += line;
  }
  // The batch serves as printf's format inside single quotes, so it must hold no percent sign or
  // quote. One ip process then adds all 200 entries.
  ASSERT_EQ(Shell("printf '" + batch + "' | ip -batch -"), 0);
  auto found = FindNeighbour(index, Ip("10.78.1.200"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->mac[5], 200);
  EXPECT_FALSE(FindNeighbour(index, Ip("10.78.2.1")));
  ASSERT_EQ(Shell("ip link add kd0 type veth peer name kd1"), 0);
  // This interface exists but lacks the entry, while 9999 in the next check does not exist at all.
  EXPECT_FALSE(FindNeighbour(if_nametoindex("kd0"), Ip("10.78.1.200")));
  EXPECT_FALSE(FindNeighbour(9999, Ip("10.78.1.200")));
}

TEST_F(PlatformNetif, HostRouteIsOnLinkWithSourceMetricAndMark) {
  ASSERT_TRUE(SetHostRoute(Ip("192.168.127.254"), index, Ip("10.77.0.1")));
  EXPECT_EQ(ShellOutput("ip route show 192.168.127.254/32"),
            "192.168.127.254 dev kh0 proto 123 scope link src 10.77.0.1 metric 276 \n");
  // Another route to the same address that is not ours.
  ASSERT_EQ(Shell("ip route add 192.168.127.254/32 dev kh0 metric 50"), 0);
  auto table = RouteTable();
  std::vector<RouteRow> rows;
  std::copy_if(table.begin(), table.end(), std::back_inserter(rows),
               [](const RouteRow& r) { return r.destination == inet_addr("192.168.127.254"); });
  ASSERT_EQ(rows.size(), 2u);
  // Sorted by metric, the shell's route (50) comes first and ours (276) second, whatever order the
  // table gave.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.metric < b.metric; });
  EXPECT_FALSE(rows[0].ours);
  EXPECT_EQ(rows[0].metric, 50u);
  EXPECT_TRUE(rows[1].ours);
  EXPECT_EQ(rows[1].metric, kHostRouteMetric);
  EXPECT_EQ(rows[1].mask, Ip("255.255.255.255"));
  EXPECT_EQ(rows[1].interface_index, index);
  // Zero stands for no gateway: the destination is reached directly on the link.
  EXPECT_EQ(rows[1].next_hop, 0u);
  // Both routes share destination, mask and interface, so the deletion must tell them apart by the
  // rest of the row.
  ASSERT_TRUE(DeleteRoute(rows[1]));
  EXPECT_EQ(ShellOutput("ip route show 192.168.127.254/32"),
            "192.168.127.254 dev kh0 scope link metric 50 \n");
  // The connected routes of the addresses are listed with their masks.
  table = RouteTable();
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [](const RouteRow& r) {
    return r.destination == inet_addr("10.78.0.0") && r.mask == inet_addr("255.255.0.0") && !r.ours;
  }));
}

TEST_F(PlatformNetif, NextHopsCoverEveryTableAndEveryPath) {
  // One gateway in the main table, one in table 100 and two in a single multipath route: reading
  // just the main table, or just the first path, would miss some.
  ASSERT_EQ(Shell("ip route add default via 10.77.0.254 && "
                  "ip route add 10.98.0.0/16 via 10.77.0.253 table 100 && "
                  "ip route add 10.97.0.0/16 nexthop via 10.77.0.252 nexthop via 10.78.0.251"),
            0);
  auto hops = NextHops();
  for (const char* hop : {"10.77.0.254", "10.77.0.253", "10.77.0.252", "10.78.0.251"}) {
    EXPECT_NE(std::find(hops.begin(), hops.end(), Ip(hop)), hops.end()) << hop;
  }
  // The host's own address is the source of connected routes, not a hop.
  EXPECT_EQ(std::find(hops.begin(), hops.end(), Ip("10.77.0.1")), hops.end());
}

TEST_F(PlatformNetif, LimitedBroadcastLeavesThroughTheBoundAddressesInterface) {
  ASSERT_TRUE(lab.Link("kh1", "kf1"));
  ASSERT_EQ(Shell("ip addr add 10.80.0.1/24 dev kh1"), 0);
  // A default route through the first link: the broadcast must not follow it.
  ASSERT_EQ(Shell("ip route add default dev kh0"), 0);
  int raw = -1;
  // A network namespace belongs to a thread and a socket stays in the one it was made in. A
  // short-lived thread can therefore enter the far side while the test's own thread stays near. A
  // failed assertion leaves only the lambda, so raw stays -1 and is caught after the join.
  std::thread([&] {
    ASSERT_TRUE(lab.EnterFar());
    // SOCK_DGRAM strips the link header, so the data starts at the IP header. Unbound, the socket
    // hears both far links.
    raw = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  }).join();
  ASSERT_GE(raw, 0);
  struct Case {
    const char* source;
    const char* far_link;
  } cases[] = {{"10.77.0.1", "kf0"}, {"10.80.0.1", "kf1"}};
  std::string far_links[2] = {"kf0", "kf1"};
  for (const auto& c : cases) {
    Socket s = OpenUdpSocket();
    ASSERT_TRUE(AllowBroadcast(s));
    ASSERT_TRUE(BindSocket(s, Ip(c.source), 0));
    std::uint8_t payload[4] = {1, 0, 0, 8};
    ASSERT_EQ(SendTo(s, payload, Ip("255.255.255.255"), 4800), 4);
    CloseSocket(s);
    // Collect the broadcast at the far ends and note the link it arrived on.
    bool seen = false;
    for (;;) {
      pollfd p{raw, POLLIN, 0};
      // Ends after 500 ms of silence, not at the first match, so a copy on the wrong link is also
      // caught and nothing is left over for the next case.
      if (poll(&p, 1, 500) <= 0) break;
      std::uint8_t buf[2048];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(raw, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // An IPv4 header has at least 20 bytes; byte 9 is the protocol, 17 for UDP, and the source
      // address starts at byte 12.
      if (n < 20 || buf[9] != 17) continue;
      std::uint32_t src;
      std::memcpy(&src, buf + 12, 4);
      if (src != Ip(c.source)) continue;
      // The index counts in the far namespace, so the name is looked up there. It prints like
      // kf0@if5, hence the comparison of three characters.
      std::string link = lab.FarOutput(
          "ip -o link show | awk -F': ' '$1==" + std::to_string(from.sll_ifindex) + "{print $2}'");
      EXPECT_EQ(link.substr(0, 3), c.far_link) << c.source;
      seen = true;
    }
    EXPECT_TRUE(seen) << c.source;
  }
  close(raw);
}

}  // namespace
}  // namespace plugins::platform
