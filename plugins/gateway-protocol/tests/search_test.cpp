// Searches against stand-in gateways in a far namespace.
#include "plugins/gateway-protocol/search.hpp"

#include <set>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"

namespace plugins::gateway {
namespace {

class GatewaySearch : public GatewayLab {
 protected:
  std::vector<std::vector<std::uint8_t>> Searches() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : sim->requests()) {
      if (!r.bytes.empty() && r.bytes[0] == 1) out.push_back(r.bytes);
    }
    return out;
  }
};

// Each round's request lists the gateways found so far, and a listed gateway keeps quiet. The
// first round finds three, the next two find nobody, and the callback gets one null call per
// round.
TEST_F(GatewaySearch, BroadcastFindsEveryGatewayAndListsThemNext) {
  Start({Gateway("10.77.0.10", 1), Gateway("10.77.0.11", 2), Gateway("10.77.0.12", 3)});
  dsc_SetSearchTimeout(300, 3);
  EXPECT_EQ(dsc_EnumSearch(0, Collect), kOk);
  ASSERT_EQ(seen.devices.size(), 3u);
  EXPECT_EQ(seen.nulls, 3);  // the finding round and two quiet ones
  for (const auto& d : seen.devices) {
    EXPECT_EQ(d.flags, 0);
    EXPECT_EQ(d.local_address, Ip("10.77.0.1"));
    // Gateway number n sits at 10.77.0.(9 + n), and its MAC ends in n.
    EXPECT_EQ(d.address, Ip(("10.77.0." + std::to_string(9 + d.mac[5])).c_str()));
    EXPECT_EQ(d.apid, 0x80001200u + d.mac[5]);
  }
  auto searches = Searches();
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0].size(), 8u);
  // An 8-byte head and 12 bytes for each listed gateway: 8 + 36 = 44. The big-endian length at
  // bytes 2 and 3 counts the head too.
  ASSERT_EQ(searches[1].size(), 8u + 12 * 3);
  EXPECT_EQ(searches[1][2] << 8 | searches[1][3], 44);
}

TEST_F(GatewaySearch, QuietNetworkAndSilentAddress) {
  Start({});
  // The -1 keeps the default of 15 rounds, hence 15 null calls per search.
  dsc_SetSearchTimeout(100, -1);
  // Address 0 and the limited broadcast are both a search by rounds.
  for (std::uint32_t to : {0u, Ip("255.255.255.255")}) {
    // The counts in seen add up across searches, so each search starts from a fresh one.
    seen = Seen{};
    EXPECT_EQ(dsc_EnumSearch(to, Collect), kOk) << to;
    EXPECT_EQ(seen.nulls, 15) << to;
    EXPECT_TRUE(seen.devices.empty()) << to;
  }
  seen = Seen{};
  // The timeout of 100 stays from the call above; just the round count changes.
  dsc_SetSearchTimeout(-1, 2);
  // A search by rounds that finds nobody is still kOk, but a single address that stays silent is
  // kTimeout.
  EXPECT_EQ(dsc_EnumSearch(Ip("10.77.0.50"), Collect), kTimeout);
  EXPECT_EQ(seen.nulls, 2);
  EXPECT_EQ(dsc_EnumSearch(0, nullptr), kBadArgument);
  std::uint32_t list[1] = {Ip("10.77.0.50")};
  EXPECT_EQ(dsc_EnumSearch_list(list, nullptr, 1), kBadArgument);
}

TEST_F(GatewaySearch, SingleAddressEndsWithTheFirstAnswer) {
  Start({Gateway("10.77.0.10", 1), Gateway("10.77.0.11", 2)});
  dsc_SetSearchTimeout(500, 3);
  EXPECT_EQ(dsc_EnumSearch(Ip("10.77.0.11"), Collect), kOk);
  ASSERT_EQ(seen.devices.size(), 1u);
  // The answer ends the search before its first round is over, so no null call is made.
  EXPECT_EQ(seen.nulls, 0);
  EXPECT_EQ(seen.devices[0].address, Ip("10.77.0.11"));
  EXPECT_EQ(seen.devices[0].flags, kFlagDirected);
}

TEST_F(GatewaySearch, ListZeroesBroadcastEntriesAndMarksEveryRecord) {
  Start({Gateway("10.77.0.10", 1), Gateway("10.77.0.11", 2)});
  dsc_SetSearchTimeout(200, 2);
  std::uint32_t list[4] = {Ip("10.77.0.10"), 0xffffffffu, 0, Ip("10.77.0.11")};
  EXPECT_EQ(dsc_EnumSearch_list(list, Collect, 4), kOk);
  // The caller's array is written to: a broadcast entry is replaced by 0, and a 0 is passed over
  // when sending.
  EXPECT_EQ(list[1], 0u);
  EXPECT_EQ(list[2], 0u);
  EXPECT_EQ(list[0], Ip("10.77.0.10"));
  ASSERT_EQ(seen.devices.size(), 2u);
  for (const auto& d : seen.devices) EXPECT_EQ(d.flags, kFlagDirected);
  // Nothing went out as a broadcast.
  for (const auto& r : sim->requests()) EXPECT_NE(r.to, "255.255.255.255");

  seen = Seen{};
  std::size_t before = sim->requests().size();
  // An empty list still goes through its two rounds with their null calls, but sends nothing and
  // ends in kTimeout.
  EXPECT_EQ(dsc_EnumSearch_list(list, Collect, 0), kTimeout);
  EXPECT_EQ(seen.nulls, 2);
  EXPECT_EQ(sim->requests().size(), before);
}

TEST_F(GatewaySearch, RepeatedAnswersAreReportedButKeptOnce) {
  auto d = Gateway("10.77.0.10", 1);
  // Makes the gateway answer even when the request already lists it.
  d.ignore_listing = true;
  Start({d});
  dsc_SetSearchTimeout(200, 3);
  EXPECT_EQ(dsc_EnumSearch(0, Collect), kOk);
  // One answer per round, each reported; the device is listed from the
  // second round on, and being found again is nothing new.
  EXPECT_EQ(seen.devices.size(), 3u);
  EXPECT_EQ(seen.nulls, 3);
  auto searches = Searches();
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[1].size(), 20u);
  // Still 8 + 12 bytes: the repeated answers did not add a second row.
  EXPECT_EQ(searches[2].size(), 20u);
}

// A network flooding the search with more gateways than the table holds:
// the search keeps 512 distinct records and ends instead of growing.
TEST_F(GatewaySearch, FloodOfNewGatewaysStopsAtTheTable) {
  ASSERT_EQ(common::testing::Shell("ip route add 10.77.0.0/16 dev kh0"), 0);
  std::string far;
  std::vector<plugins::testing::GatewayDevice> gateways;
  // 18 more than the table's 512 records.
  for (int i = 0; i < 530; ++i) {
    plugins::testing::GatewayDevice d;
    d.address = "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    d.apid = 0x80001000u + static_cast<std::uint32_t>(i);
    d.hwid = static_cast<std::uint16_t>(i);
    // The number is spread over two bytes, because one byte would repeat after 256 gateways.
    d.mac = {0x00, 0x90, 0xe8, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    // The doubled backslash leaves the line break to the shell's printf, and ip then reads one
    // command per line in a single run.
    far += "addr add " + d.address + "/16 dev kf0\\n";
    gateways.push_back(d);
  }
  ASSERT_EQ(lab.Far("printf '" + far + "' | ip -batch -"), 0);
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::move(gateways));
  ASSERT_EQ(sim->error(), "");
  dsc_SetSearchTimeout(1000, 3);
  EXPECT_EQ(dsc_EnumSearch(0, Collect), kOk);
  // A gateway may be reported more than once, so distinct ids are counted and not callback calls.
  std::set<std::uint32_t> distinct;
  for (const auto& d : seen.devices) distinct.insert(d.apid);
  EXPECT_EQ(distinct.size(), kFoundLimit);
  // No request lists more rows than its limit.
  for (const auto& r : Searches()) EXPECT_LE(r.size(), 8 + 12 * kListedLimit);
}

TEST_F(GatewaySearch, CallbackBreaks) {
  Start({Gateway("10.77.0.10", 1)});
  dsc_SetSearchTimeout(200, 3);
  // A zero from the callback stops the search at once, here on a device and further down on the
  // null call at the end of a round.
  seen.answer = 0;
  EXPECT_EQ(dsc_EnumSearch(0, Collect), kUserBreak);
  EXPECT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.nulls, 0);
  seen = Seen{};
  seen.null_answer = 0;
  EXPECT_EQ(dsc_EnumSearch(0, Collect), kUserBreak);
  EXPECT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.nulls, 1);
}

// A refusal ends the search of a single address with kFailed. In a list it is passed over, and the
// other gateway is still found.
TEST_F(GatewaySearch, RefusalEndsARoundSearchButNotAListSearch) {
  auto refusing = Gateway("10.77.0.10", 1);
  refusing.refuse = true;
  Start({refusing, Gateway("10.77.0.11", 2)});
  dsc_SetSearchTimeout(200, 2);
  EXPECT_EQ(dsc_EnumSearch(Ip("10.77.0.10"), Collect), kFailed);
  seen = Seen{};
  std::uint32_t list[2] = {Ip("10.77.0.10"), Ip("10.77.0.11")};
  EXPECT_EQ(dsc_EnumSearch_list(list, Collect, 2), kOk);
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].address, Ip("10.77.0.11"));
}

// A 16-byte reply is dropped without failing the search. One of 24 bytes is reported, and the
// field it does not reach, lan2_mac, reads as zero.
TEST_F(GatewaySearch, RepliesWithoutAnIdentityAreIgnored) {
  auto shortened = Gateway("10.77.0.10", 1);
  shortened.reply_size = 16;
  auto partial = Gateway("10.77.0.11", 2);
  partial.reply_size = 24;
  Start({shortened, partial});
  dsc_SetSearchTimeout(200, 2);
  EXPECT_EQ(dsc_EnumSearch(0, Collect), kOk);
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].address, Ip("10.77.0.11"));
  EXPECT_EQ(seen.devices[0].lan2_mac[5], 0);
}

}  // namespace
}  // namespace plugins::gateway
