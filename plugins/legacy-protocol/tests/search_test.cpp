// Searches against stand-in devices in a far namespace.
#include "plugins/legacy-protocol/search.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/tests/lab.hpp"
#include "plugins/platform/sinks.hpp"

namespace plugins::legacy {
namespace {

using plugins::testing::LegacyDevice;
using Clock = std::chrono::steady_clock;

// Runs broadcast, unicast and list searches against simulated devices and checks the result code,
// the devices handed to the callback and the number of passes. A case usually starts its devices,
// sets the reply wait and pass limit with dsc_SetSearchTimeout, and searches with Collect, whose
// findings are read from seen. In these cases seen.nulls matches the passes completed, since the
// callback gets a null device at the end of a pass. Cases that search again and check seen afresh
// reset it first, because its counts would otherwise add up.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The id goes into apid, hwid and the last MAC byte, so devices with different ids differ in all
// three. Id 1 gives apid 0x01020301, which the two-LAN case expects back.
LegacyDevice MainDevice(const char* address, std::uint8_t id) {
  LegacyDevice d;
  d.address = address;
  d.apid = 0x01020300u + id;
  d.hwid = id;
  d.mac1 = {0x00, 0x90, 0xe8, 0x00, 0x00, id};
  return d;
}

class LegacySearch : public LegacyLab {
 protected:
  void SetUp() override {
    LegacyLab::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no case searches without a
    // successful dsc_Init.
    ASSERT_EQ(dsc_Init(), 1);
  }
};

TEST_F(LegacySearch, SilentBroadcastMakesExactlyThePassLimit) {
  // The -1 leaves the reply wait as it was and changes just the pass limit, to 3.
  dsc_SetSearchTimeout(-1, 3);
  auto start = Clock::now();
  // A broadcast that nobody answers is still kOk, while a silent unicast address gives kTimeout.
  EXPECT_EQ(dsc_EnumSearch(2, "255.255.255.255", Collect), kOk);
  long long took = MsSince(start);
  EXPECT_EQ(seen.nulls, 3);
  EXPECT_TRUE(seen.devices.empty());
  // Three reply waits of the unchanged 1000 ms.
  EXPECT_GE(took, 3000);
  // Leaves 1500 ms of slack for a slow machine. Four waits would also fit, at about 4000 ms, so it
  // is the null count above that pins the number of passes.
  EXPECT_LT(took, 4500);
}

TEST_F(LegacySearch, ArgumentsAndSilentUnicast) {
  dsc_SetSearchTimeout(200, 2);
  EXPECT_EQ(dsc_EnumSearch(2, "255.255.255.255", nullptr), kBadArgument);
  std::int32_t list[1] = {0};
  EXPECT_EQ(dsc_EnumSearch_list(list, nullptr, 1), kBadArgument);
  EXPECT_EQ(dsc_EnumSearch(2, "10.77.0.50", Collect), kTimeout);
  EXPECT_EQ(seen.nulls, 2);
  // Another family opens no socket and ends with a time-out after its passes.
  seen = Seen{};
  EXPECT_EQ(dsc_EnumSearch(23, "255.255.255.255", Collect), kTimeout);
  EXPECT_EQ(seen.nulls, 2);
}

TEST_F(LegacySearch, DevicesOfBothSetsAndBothLans) {
  LegacyDevice one = MainDevice("10.77.0.10", 1);
  // Reported and real address differ on purpose, so that lan1_reported and lan1_in_use cannot be
  // mixed up unnoticed.
  one.reported = "192.168.1.5";
  LegacyDevice two = MainDevice("10.77.0.11", 2);
  two.lan2 = "10.78.0.11";
  two.mac2 = {0x00, 0x90, 0xe8, 0x00, 0x01, 0x02};
  // The answer comes from the second LAN, so kLanBit2 is expected in lan_bits, yet both in-use
  // addresses must still be filled in.
  two.answer_from_lan2 = true;
  LegacyDevice second;
  second.address = "10.77.0.12";
  second.second_set = true;
  second.hwid = 0x0501;
  second.number = 77;
  // For a second-set device this value is expected back in the apid field, and number in
  // second_set_number.
  second.challenge = 0xcafe;
  second.mac1 = {0x00, 0x90, 0xe8, 0x00, 0x00, 0x12};
  Start({one, two, second});
  dsc_SetSearchTimeout(300, 2);
  ASSERT_EQ(dsc_EnumSearch(2, "255.255.255.255", Collect), kOk);
  ASSERT_EQ(seen.devices.size(), 3u);
  EXPECT_EQ(seen.nulls, 2);
  // Replies may arrive in any order, so the devices are looked up by hwid and not by position.
  std::map<std::uint16_t, dsc_device> by_hwid;
  for (const auto& d : seen.devices) by_hwid[d.hwid] = d;

  const dsc_device& a = by_hwid.at(1);
  EXPECT_EQ(Text(a.lan1_reported), "192.168.1.5");
  EXPECT_EQ(Text(a.lan1_in_use), "10.77.0.10");
  EXPECT_EQ(Text(a.local_interface), "10.77.0.1");
  EXPECT_EQ(a.flags, 0);
  EXPECT_EQ(a.apid, 0x01020301u);

  const dsc_device& b = by_hwid.at(2);
  EXPECT_EQ(b.lan_bits, kLanBit2);
  EXPECT_EQ(Text(b.lan1_in_use), "10.77.0.11");
  EXPECT_EQ(Text(b.lan2_in_use), "10.78.0.11");
  // Byte 4 is 0x01 in mac2 but 0x00 in mac1, so a copy of the wrong MAC would show here.
  EXPECT_EQ(b.mac2[4], 0x01);

  const dsc_device& c = by_hwid.at(0x0501);
  EXPECT_EQ(c.flags, kFlagSecondSet);
  EXPECT_EQ(c.second_set_number, 77u);
  EXPECT_EQ(c.apid, 0xcafeu);
  EXPECT_EQ(Text(c.lan1_in_use), "10.77.0.12");

  // Each pass lists what the earlier ones found, of either set: 8 + 12n and
  // 6 + 4n bytes.
  std::vector<std::size_t> main_sizes, second_sizes;
  for (const auto& r : sim->requests()) {
    // Requests sent to single addresses are left out, because the sizes below describe the
    // broadcasts of each pass.
    if (r.to != "255.255.255.255") continue;
    (r.port == 4800 ? main_sizes : second_sizes).push_back(r.bytes.size());
  }
  // One main-set broadcast goes out per pass: 8 bytes while nothing is known, then 8 + 36 = 44
  // with three devices listed. The second set sends two per pass, so its sizes come in pairs: 6,
  // 6, 18, 18.
  EXPECT_EQ(main_sizes, (std::vector<std::size_t>{8, 8 + 12 * 3}));
  EXPECT_EQ(second_sizes, (std::vector<std::size_t>{6, 6, 6 + 4 * 3, 6 + 4 * 3}));
}

TEST_F(LegacySearch, UnicastEndsAtTheFirstDevice) {
  Start({MainDevice("10.77.0.10", 1)});
  auto start = Clock::now();
  ASSERT_EQ(dsc_EnumSearch(2, "10.77.0.10", Collect), kOk);
  // The wait is still the 1000 ms default here, so finishing below 900 ms shows that the search
  // returned on the reply without sitting out the pass.
  EXPECT_LT(MsSince(start), 900);
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].flags, kFlagUnicast);
  EXPECT_EQ(seen.nulls, 0);
}

TEST_F(LegacySearch, CallbackRefusingTheFirstDeviceStopsTheSearch) {
  Start({MainDevice("10.77.0.10", 1), MainDevice("10.77.0.11", 2)});
  seen.answer = 0;
  EXPECT_EQ(dsc_EnumSearch(2, "255.255.255.255", Collect), kUserBreak);
  EXPECT_EQ(seen.devices.size(), 1u);
  // The search breaks off inside its first pass, before any null call marks the end of one.
  EXPECT_EQ(seen.nulls, 0);
}

// The callback runs on the searching thread with the search under way; a
// callback that changes the search timing or asks one device itself goes on
// instead of waiting for itself for ever.
struct Nested {
  // Also the guard of ReenterOnFirstDevice: once it is above 0, later devices start no further
  // inner search.
  int timeout_calls = 0;
  int inner_result = 0;
  std::size_t inner_devices = 0;
};
// The search callback has no user pointer, so the state is global and the test resets it before
// use.
Nested nested;
int CountInner(const dsc_device* d) {
  if (d) ++nested.inner_devices;
  return 1;
}
int ReenterOnFirstDevice(const dsc_device* d) {
  if (d && nested.timeout_calls == 0) {
    // Runs before the inner search, so the limit of one pass covers that search as well as the
    // rest of the outer one. The 300 ms wait stays.
    dsc_SetSearchTimeout(-1, 1);
    ++nested.timeout_calls;
    nested.inner_result = dsc_EnumSearch(2, "10.77.0.10", CountInner);
  }
  return Collect(d);
}

TEST_F(LegacySearch, CallbackMayChangeTheTimingAndSearchAgain) {
  Start({MainDevice("10.77.0.10", 1)});
  dsc_SetSearchTimeout(300, 3);
  nested = Nested{};
  // The search gets its own thread so that this one can notice a deadlock.
  auto search = std::async(std::launch::async,
                           [] { return dsc_EnumSearch(2, "255.255.255.255", ReenterOnFirstDevice); });
  if (search.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "a search whose callback calls the client again never ends\n");
    // A failed assertion would not be enough: the destructor of a future from std::async waits for
    // its thread, so a stuck search would hang the whole run.
    std::abort();
  }
  EXPECT_EQ(search.get(), kOk);
  EXPECT_EQ(nested.inner_result, kOk);
  EXPECT_EQ(nested.inner_devices, 1u);
  EXPECT_EQ(seen.devices.size(), 1u);
  // The pass limit set from the callback holds for the rest of the search.
  EXPECT_EQ(seen.nulls, 1);
}

TEST_F(LegacySearch, SecondSetStatus6EndsTheSearch) {
  LegacyDevice d;
  d.address = "10.77.0.12";
  d.second_set = true;
  d.status6 = true;
  Start({d});
  EXPECT_EQ(dsc_EnumSearch(2, "255.255.255.255", Collect), kSecondSetStatus6);
}

TEST_F(LegacySearch, RepliesShorterThanTheirFieldsFindNothing) {
  LegacyDevice second;
  second.address = "10.77.0.12";
  second.second_set = true;
  second.bad_lengths = true;
  LegacyDevice main = MainDevice("10.77.0.13", 3);
  main.lan2 = "10.78.0.13";
  main.bad_lengths = true;
  Start({second, main});
  dsc_SetSearchTimeout(200, 2);
  // Malformed replies are dropped like silence: the broadcast still ends with kOk and no device
  // reaches the callback.
  EXPECT_EQ(dsc_EnumSearch(2, "255.255.255.255", Collect), kOk);
  EXPECT_TRUE(seen.devices.empty());
}

TEST_F(LegacySearch, ListSearchZeroesTheAddressesThatAnswered) {
  Start({MainDevice("10.77.0.10", 1)});
  dsc_SetSearchTimeout(200, 2);
  // One entry of each kind: all ones, an empty slot, an address that answers and one that stays
  // silent. After the search just the silent one keeps its value.
  std::int32_t list[4] = {-1, 0, static_cast<std::int32_t>(Ip("10.77.0.10")),
                          static_cast<std::int32_t>(Ip("10.77.0.60"))};
  ASSERT_EQ(dsc_EnumSearch_list(list, Collect, 4), kOk);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(list[1], 0);
  EXPECT_EQ(list[2], 0);
  EXPECT_EQ(list[3], static_cast<std::int32_t>(Ip("10.77.0.60")));
  ASSERT_GE(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].flags, kFlagUnicast);
  EXPECT_EQ(Text(seen.devices[0].lan1_in_use), "10.77.0.10");
  seen = Seen{};
  std::int32_t silent[1] = {static_cast<std::int32_t>(Ip("10.77.0.60"))};
  EXPECT_EQ(dsc_EnumSearch_list(silent, Collect, 1), kTimeout);
}

// The device at the end of the list answers in the first pass; its entry is
// 0 in the second, which is no failure of the search.
TEST_F(LegacySearch, ListSearchWhoseLastAddressAnsweredGoesOnToItsLastPass) {
  Start({MainDevice("10.77.0.10", 1)});
  dsc_SetSearchTimeout(200, 2);
  std::int32_t list[2] = {static_cast<std::int32_t>(Ip("10.77.0.60")), static_cast<std::int32_t>(Ip("10.77.0.10"))};
  ASSERT_EQ(dsc_EnumSearch_list(list, Collect, 2), kOk);
  ASSERT_EQ(seen.devices.size(), 1u);
  // Unlike a unicast search, a list search does not stop at the first device, so both passes end
  // with a null call.
  EXPECT_EQ(seen.nulls, 2);
  EXPECT_EQ(list[1], 0);
  seen = Seen{};
  std::int32_t empty[2] = {0, 0};
  // A list with nothing but empty slots has no one to ask and ends as a time-out.
  EXPECT_EQ(dsc_EnumSearch_list(empty, Collect, 2), kTimeout);
  EXPECT_TRUE(seen.devices.empty());
}

// An address named more than once in the list, or a device that answers
// more than once, is still one device for the caller.
TEST_F(LegacySearch, ListSearchReportsEachDeviceOnce) {
  LegacyDevice two = MainDevice("10.77.0.11", 2);
  two.lan2 = "10.78.0.11";
  Start({MainDevice("10.77.0.10", 1), two});
  dsc_SetSearchTimeout(200, 2);
  const auto one = static_cast<std::int32_t>(Ip("10.77.0.10"));
  const auto other = static_cast<std::int32_t>(Ip("10.77.0.11"));
  const auto silent = static_cast<std::int32_t>(Ip("10.77.0.60"));
  std::int32_t list[5] = {one, other, one, other, silent};
  ASSERT_EQ(dsc_EnumSearch_list(list, Collect, 5), kOk);
  ASSERT_EQ(seen.devices.size(), 2u);
  // A sum of 3 together with unequal ids means hwid 1 and 2 in either order.
  EXPECT_EQ(seen.devices[0].hwid + seen.devices[1].hwid, 3);
  EXPECT_NE(seen.devices[0].hwid, seen.devices[1].hwid);
  EXPECT_EQ(seen.nulls, 2);
  // Every copy of an answered address is zeroed, not just the first one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i], 0) << i;
  EXPECT_EQ(list[4], silent);
}

TEST_F(LegacySearch, ReplyToTheLastOfManyLocalAddressesIsSeen) {
  // Starting with "true" lets each address be appended with the same "&&", and the first failing
  // command fails the whole chain.
  std::string cmd = "true";
  for (int i = 1; i <= 100; ++i) cmd += " && ip addr add 10.77.1." + std::to_string(i) + "/24 dev kh0";
  ASSERT_EQ(common::testing::Shell(cmd), 0);
  ASSERT_EQ(lab.Far("ip route add 10.77.1.0/24 dev kf0"), 0);
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  d.reply_only_to = "10.77.1.100";
  Start({d});
  // Two passes: on a loaded machine the answer to the last of 101
  // broadcasts may miss the first pass's wait.
  dsc_SetSearchTimeout(1000, 2);
  ASSERT_EQ(dsc_EnumSearch(2, "255.255.255.255", Collect), kOk);
  ASSERT_EQ(seen.devices.size(), 1u);
  // The interface reported is the local address the reply came in on, not the first one,
  // 10.77.0.1.
  EXPECT_EQ(Text(seen.devices[0].local_interface), "10.77.1.100");
}

struct Boxes {
  std::vector<std::string> texts;
};
void CatchBox(platform::SinkKind kind, std::string_view text, void* user) {
  // The user pointer is the Boxes given to SetSinkHook. The text is copied into a string, so it
  // does not depend on the view after the call.
  if (kind == platform::SinkKind::kMessageBox) static_cast<Boxes*>(user)->texts.emplace_back(text);
}

TEST_F(LegacySearch, NoLocalAddressShowsTheMessageAndFindsNothing) {
  ASSERT_EQ(common::testing::Shell("ip link set kh0 down"), 0);
  Boxes boxes;
  platform::SetSinkHook(CatchBox, &boxes);
  dsc_SetSearchTimeout(100, 1);
  EXPECT_EQ(dsc_EnumSearch(2, "255.255.255.255", Collect), kOk);
  EXPECT_EQ(dsc_EnumSearch(2, "10.77.0.10", Collect), kTimeout);
  std::int32_t list[1] = {static_cast<std::int32_t>(Ip("10.77.0.10"))};
  EXPECT_EQ(dsc_EnumSearch_list(list, Collect, 1), kTimeout);
  // The hook points at a local variable, so it is removed before boxes goes out of scope.
  platform::SetSinkHook(nullptr, nullptr);
  // One message per search call, three in all, whether the call ends with kOk or kTimeout.
  EXPECT_EQ(boxes.texts, (std::vector<std::string>(3, "The network component is not ready")));
}

}  // namespace
}  // namespace plugins::legacy
