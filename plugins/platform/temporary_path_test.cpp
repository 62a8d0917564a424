#include "plugins/platform/temporary_path.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

#include "common/testing/netlab.hpp"

namespace plugins::platform {
namespace {

using common::testing::Shell;
using common::testing::ShellOutput;

// inet_addr gives the address in network byte order, the order the functions under test are
// handed.
std::uint32_t Ip(const char* text) { return inet_addr(text); }

TEST(PlatformFindInterface, FindsOnlyTheRowOwningTheAddress) {
  const std::vector<AddressRow> table = {{Ip("10.77.0.1"), Ip("255.255.255.0"), 4},
                                         {Ip("10.78.0.1"), Ip("255.255.0.0"), 7}};
  struct Case {
    const char* local;
    int found;
    std::uint32_t index;
    const char* netmask;
  };
  for (const Case& c : {Case{"10.77.0.1", 1, 4, "255.255.255.0"}, Case{"10.78.0.1", 1, 7, "255.255.0.0"},
                        Case{"10.77.0.2", 0, 0, "0.0.0.0"}, Case{"255.255.255.255", 0, 0, "0.0.0.0"}}) {
    // Both start at 0, so the cases without a match also show that the outputs hold no interface
    // or netmask.
    std::uint32_t index = 0, netmask = 0;
    EXPECT_EQ(FindInterface(table, Ip(c.local), &index, &netmask), c.found) << c.local;
    EXPECT_EQ(index, c.index) << c.local;
    EXPECT_EQ(netmask, Ip(c.netmask)) << c.local;
  }
  // Either output pointer may be null when the caller wants only the yes or no.
  EXPECT_EQ(FindInterface(table, Ip("10.77.0.1"), nullptr, nullptr), 1);
}

// Each case runs in a namespace of its own: one veth pair, one address.
class PlatformPathEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lab.error(), "");
    ASSERT_TRUE(lab.Link("kh0", "kf0"));
    ASSERT_EQ(Shell("ip addr add 10.77.0.1/24 dev kh0"), 0);
  }
  common::testing::NetLab lab;
};

TEST_F(PlatformPathEditor, EntriesOfTwoEditorsAreWrittenAndTakenAway) {
  const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x11};
  const std::uint32_t local = Ip("10.77.0.1");
  PathEditor first, second;
  first.AddArpEntry(Ip("192.168.127.254"), mac, local);
  // The next hop is the host's own address, which gives an on-link route: the text expected below
  // says "scope link" and has no "via". The mask 0xffffffff makes it a /32.
  first.AddHostRoute(Ip("192.168.127.254"), 0xffffffffu, local, local);
  second.AddArpEntry(Ip("192.168.127.253"), mac, local);
  second.AddHostRoute(Ip("192.168.127.253"), 0xffffffffu, local, local);
  for (const char* address : {"192.168.127.254", "192.168.127.253"}) {
    EXPECT_EQ(ShellOutput("ip neigh show " + std::string(address)),
              std::string(address) + " dev kh0 lladdr 02:00:00:00:00:11 PERMANENT proto 123 \n");
    EXPECT_EQ(ShellOutput("ip route show " + std::string(address) + "/32"),
              std::string(address) + " dev kh0 proto 123 scope link src 10.77.0.1 metric 276 \n");
  }
  first.DeleteHostRoute(Ip("192.168.127.254"));
  first.DeleteArpEntry(Ip("192.168.127.254"), local);
  EXPECT_EQ(ShellOutput("ip neigh show 192.168.127.254"), "");
  EXPECT_EQ(ShellOutput("ip route show 192.168.127.254/32"), "");
  // The other editor's entries stay until it removes them.
  EXPECT_NE(ShellOutput("ip neigh show 192.168.127.253"), "");
  second.DeleteHostRoute(Ip("192.168.127.253"));
  second.DeleteArpEntry(Ip("192.168.127.253"), local);
  EXPECT_EQ(ShellOutput("ip neigh show nud permanent"), "");
  EXPECT_EQ(ShellOutput("ip route show proto 123"), "");
}

// Counts the open descriptors below 4096; F_GETFD fails on a number that is not open.
int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

// An editor keeps one socket per lock however many edits it makes, and the
// entries of every round are taken away again.
TEST_F(PlatformPathEditor, EditsShareTheEditorsSockets) {
  const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x12};
  const std::uint32_t local = Ip("10.77.0.1");
  PathEditor editor;
  // The editor already exists here, so the two descriptors expected at the end are opened by the
  // edits: one for the neighbour link and one for the route link.
  const int before = OpenDescriptors();
  for (int round = 0; round < 20; ++round) {
    editor.AddArpEntry(Ip("192.168.127.254"), mac, local);
    editor.AddHostRoute(Ip("192.168.127.254"), 0xffffffffu, local, local);
    // Shows that the round really added something; without it the empty results below would also
    // pass if no edit worked.
    ASSERT_NE(ShellOutput("ip route show proto 123"), "") << round;
    editor.DeleteHostRoute(Ip("192.168.127.254"));
    editor.DeleteArpEntry(Ip("192.168.127.254"), local);
    ASSERT_EQ(ShellOutput("ip neigh show nud permanent"), "") << round;
    ASSERT_EQ(ShellOutput("ip route show proto 123"), "") << round;
  }
  EXPECT_EQ(OpenDescriptors(), before + 2);
}

TEST_F(PlatformPathEditor, TheHostsOwnAddressesAreNeverPinned) {
  const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x66};
  const std::uint32_t local = Ip("10.77.0.1");
  PathEditor editor;
  for (const char* address : {"10.77.0.1", "0.0.0.0", "255.255.255.255", "127.0.0.1", "224.0.0.251",
                              "10.77.0.255"}) {
    editor.AddArpEntry(Ip(address), mac, local);
    editor.AddHostRoute(Ip(address), 0xffffffffu, local, local);
    EXPECT_EQ(ShellOutput("ip neigh show nud permanent"), "") << address;
    EXPECT_EQ(ShellOutput("ip route show proto 123"), "") << address;
  }
}

}  // namespace
}  // namespace plugins::platform
