// The IP Helper tables as the Windows layer reads them (run under Wine,
// which serves them from the host's own tables). Routes are written only
// under Wine, whose IP Helper accepts them and changes nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "plugins/platform/netif.hpp"

namespace plugins::platform {
namespace {

std::uint32_t Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t out = 0;
  std::memcpy(&out, bytes, 4);
  return out;
}

TEST(PlatformNetifWin32, AddressTableHoldsLoopbackAndLocalAddressesLeaveItOut) {
  auto table = AddressTable();
  ASSERT_FALSE(table.empty());
  auto loopback = std::find_if(table.begin(), table.end(),
                               [](const AddressRow& r) { return r.address == Address(127, 0, 0, 1); });
  ASSERT_NE(loopback, table.end());
  EXPECT_EQ(loopback->netmask, Address(255, 0, 0, 0));
  EXPECT_NE(loopback->interface_index, 0u);

  for (std::uint32_t local : LocalAddresses()) {
    EXPECT_NE(local, Address(127, 0, 0, 1));
    EXPECT_TRUE(
        std::any_of(table.begin(), table.end(), [&](const AddressRow& r) { return r.address == local; }));
  }
}

TEST(PlatformNetifWin32, RoutesOfOthersAreNeverOurs) {
  Netlink link;
  for (const auto& r : RouteTable(link)) {
    EXPECT_FALSE(r.ours);
    EXPECT_EQ(r.destination & ~r.mask, 0u);
  }
  for (const auto& row : LocalAddresses6()) EXPECT_NE(row.interface_index, 0u);
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A host route of ours to the destination of one of the host's wider
// routes, through the same interface and hop, is another route: the wider
// one stays the host's, and removing ours would never take it away.
TEST(PlatformNetifWin32, AHostRouteOfOursNeverMakesAWiderRouteOurs) {
  if (!UnderWine()) GTEST_SKIP() << "writes routes; run under Wine only";
  auto before = RouteTable();
  int written = 0;
  for (const auto& r : before) {
    if (r.mask == 0xffffffffu || r.ours) continue;
    if (SetHostRoute(r.destination, r.interface_index, r.next_hop, 17)) ++written;
  }
  if (written == 0) GTEST_SKIP() << "no route written";
  for (const auto& r : RouteTable()) {
    if (r.mask == 0xffffffffu) continue;
    EXPECT_FALSE(r.ours) << std::hex << r.destination << "/" << r.mask;
  }
}

}  // namespace
}  // namespace plugins::platform
