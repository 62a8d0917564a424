// Start-up and the session table.
#include "plugins/gateway-protocol/session.hpp"

#include <set>
#include <thread>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/search.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"

namespace plugins::gateway {
namespace {

// A namespace with only its loopback: the client cannot work, and every
// call says so instead of touching the table.
TEST(GatewayStartup, WithoutLocalAddressEveryCallFails) {
  ASSERT_FALSE(dsc_Startup());
  EXPECT_FALSE(dsc_Started());
  EXPECT_EQ(dsc_GetLocalAddressCount(), 0);
  dsc_device d;
  int s = 7;
  EXPECT_EQ(dsc_Attach(&d, &s), kFailed);
  // The caller's variable is left alone here, while a full table stores -2 in it.
  EXPECT_EQ(s, 7);
  EXPECT_EQ(dsc_Detach(0), kBadArgument);
  EXPECT_EQ(dsc_EnumSearch(0, Collect), kFailed);
  EXPECT_EQ(seen.nulls, 0);
}

// Adds nothing to the lab; it gives the table tests a suite of their own.
class GatewaySessions : public GatewayLab {};

TEST_F(GatewaySessions, LocalAddressesOfTheHost) {
  EXPECT_EQ(dsc_GetLocalAddressCount(), 1);
  EXPECT_EQ(dsc_GetLocalAddress(0), Ip("10.77.0.1"));
  // An index outside the list gives 0xffffffff, the same bits as the broadcast address.
  EXPECT_EQ(dsc_GetLocalAddress(1), 0xffffffffu);
  EXPECT_EQ(dsc_GetLocalAddress(-1), 0xffffffffu);
  // At most sixteen are kept.
  for (int i = 2; i < 22; ++i) {
    // Twenty more addresses, .2 to .21, on top of the first.
    ASSERT_EQ(common::testing::Shell("ip addr add 10.77.1." + std::to_string(i) + "/32 dev kh0"), 0);
  }
  // Starting again reads the host's addresses anew.
  ASSERT_TRUE(dsc_Startup());
  EXPECT_EQ(dsc_GetLocalAddressCount(), 16);
}

// Slots are handed out from the lowest free number. The out-of-range numbers are tried while the
// table is full, so their refusal cannot come from an empty slot.
TEST_F(GatewaySessions, TableFillsAndReleases) {
  dsc_device d;
  d.apid = 0x80001234;
  EXPECT_EQ(dsc_Attach(nullptr, nullptr), kBadArgument);
  int s = 0;
  EXPECT_EQ(dsc_Attach(&d, nullptr), kBadArgument);
  for (int i = 0; i < kSessionCount; ++i) {
    ASSERT_EQ(dsc_Attach(&d, &s), kOk);
    ASSERT_EQ(s, i);
  }
  EXPECT_EQ(dsc_Attach(&d, &s), kNoFreeSlot);
  // A full table also writes to the slot variable, which would otherwise still hold the last good
  // number.
  EXPECT_EQ(s, -2);
  for (int bad : {512, -1, 100000}) {
    std::uint32_t a = 0, b = 0;
    EXPECT_EQ(dsc_Detach(bad), kBadArgument) << bad;
    EXPECT_EQ(dsc_SetTimeout(bad, 1, 1), kBadArgument) << bad;
    EXPECT_EQ(dsc_GetTimeout(bad, &a, &b), kBadArgument) << bad;
    EXPECT_EQ(dsc_SetUpgradeTimeout(bad, 1), kBadArgument) << bad;
    EXPECT_EQ(dsc_GetUpgradeTimeout(bad, &a), kBadArgument) << bad;
  }
  // The lowest free slot is taken again.
  EXPECT_EQ(dsc_Detach(200), kOk);
  // A slot that is already free cannot be released again.
  EXPECT_EQ(dsc_Detach(200), kBadArgument);
  EXPECT_EQ(dsc_Attach(&d, &s), kOk);
  EXPECT_EQ(s, 200);
  ASSERT_NE(AttachedSession(200), nullptr);
  EXPECT_EQ(AttachedSession(200)->device->apid, 0x80001234u);
  // The copy is the slot's own.
  d.apid = 1;
  EXPECT_EQ(AttachedSession(200)->device->apid, 0x80001234u);
}

// Attaches from several threads at once never share a slot.
TEST_F(GatewaySessions, ConcurrentAttachesTakeDistinctSlots) {
  constexpr int kThreads = 8;
  std::vector<std::vector<int>> taken(kThreads);
  {
    // The inner block matters: the jthread destructors join at its end, so the lists are complete
    // before they are read. Each thread appends to its own list and the outer vector keeps its
    // size, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&taken, t] {
        dsc_device d;
        // Two tries more than an equal share, so together the threads ask for more slots than
        // there are and some must see kNoFreeSlot.
        for (int i = 0; i < kSessionCount / kThreads + 2; ++i) {
          int s = -1;
          int rc = dsc_Attach(&d, &s);
          if (rc == kOk) {
            taken[static_cast<std::size_t>(t)].push_back(s);
          } else {
            EXPECT_EQ(rc, kNoFreeSlot);
          }
        }
      });
    }
  }
  std::set<int> slots;
  std::size_t total = 0;
  for (const auto& list : taken) {
    total += list.size();
    slots.insert(list.begin(), list.end());
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kSessionCount));
  // Equal to the total above, which rules out a slot handed out twice.
  EXPECT_EQ(slots.size(), static_cast<std::size_t>(kSessionCount));
  dsc_device d;
  int s = 0;
  EXPECT_EQ(dsc_Attach(&d, &s), kNoFreeSlot);
}

TEST_F(GatewaySessions, TimingStaysWithTheSlot) {
  dsc_device d;
  int s = -1;
  ASSERT_EQ(dsc_Attach(&d, &s), kOk);
  std::uint32_t timeout = 0, retries = 0, upgrade = 0;
  ASSERT_EQ(dsc_GetTimeout(s, &timeout, &retries), kOk);
  EXPECT_EQ(timeout, 1000u);
  EXPECT_EQ(retries, 15u);
  ASSERT_EQ(dsc_GetUpgradeTimeout(s, &upgrade), kOk);
  EXPECT_EQ(upgrade, 60000u);

  // A negative argument leaves its field as it is, so timeout and retries can be set one at a
  // time.
  EXPECT_EQ(dsc_SetTimeout(s, -1, 3), kOk);
  ASSERT_EQ(dsc_GetTimeout(s, &timeout, &retries), kOk);
  EXPECT_EQ(timeout, 1000u);
  EXPECT_EQ(retries, 3u);
  EXPECT_EQ(dsc_SetTimeout(s, 250, -1), kOk);
  EXPECT_EQ(dsc_SetUpgradeTimeout(s, 5000), kOk);

  // A detach keeps the timing for the next device on the slot, but not the
  // credentials of the last login.
  std::strcpy(AttachedSession(s)->password, "secret");
  ASSERT_EQ(dsc_Detach(s), kOk);
  int again = -1;
  ASSERT_EQ(dsc_Attach(&d, &again), kOk);
  // The checks below only mean something if the second attach got the same slot.
  ASSERT_EQ(again, s);
  ASSERT_EQ(dsc_GetTimeout(s, &timeout, &retries), kOk);
  EXPECT_EQ(timeout, 250u);
  EXPECT_EQ(retries, 3u);
  ASSERT_EQ(dsc_GetUpgradeTimeout(s, &upgrade), kOk);
  EXPECT_EQ(upgrade, 5000u);
  EXPECT_STREQ(AttachedSession(s)->password, "");
  EXPECT_EQ(dsc_GetTimeout(s, nullptr, &retries), kBadArgument);
}

// Search timing belongs to no session. The first two checks expect the defaults, so values set by
// another test must not carry over into this one.
TEST_F(GatewaySessions, SearchTimingKeepsNegativeFields) {
  dsc_SetSearchTimeout(-1, -1);
  EXPECT_EQ(dsc_SearchTiming().timeout, 1000u);
  EXPECT_EQ(dsc_SearchTiming().retries, 15u);
  dsc_SetSearchTimeout(300, -1);
  dsc_SetSearchTimeout(-1, 4);
  EXPECT_EQ(dsc_SearchTiming().timeout, 300u);
  EXPECT_EQ(dsc_SearchTiming().retries, 4u);
}

}  // namespace
}  // namespace plugins::gateway
