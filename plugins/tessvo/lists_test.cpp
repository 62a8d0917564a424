/*
 * Checks the device lists and their helpers without a network: the model table, removal by MAC,
 * key and address parsing, ping replies and the secure summary. The lists are one shared object,
 * so the tests that fill them call ClearAll before and after. Records are built by hand and either
 * pushed straight into the lists or passed to the search callback.
 */
#include "plugins/tessvo/lists.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/tessvo/discovery.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/ping.hpp"

namespace plugins::tessvo {
namespace {

TEST(TessvoModels, TableHasDistinctPairsAndItsClasses) {
  std::set<std::pair<std::uint32_t, std::uint16_t>> pairs;
  int classes[3] = {};
  for (const auto& m : Models()) {
    // A repeated pair would hide its second entry from FindModel, which returns the first match.
    EXPECT_TRUE(pairs.insert({m.apid, m.hwid}).second) << m.name;
    // Must be an ASSERT, because the class is the index into the three counters on the next line.
    ASSERT_LT(m.security_class, 3u);
    ++classes[m.security_class];
  }
  EXPECT_EQ(Models().size(), 80u);
  EXPECT_EQ(classes[0], 17);
  EXPECT_EQ(classes[1], 48);
  EXPECT_EQ(classes[2], 15);
  const model_info& first = Models()[0];
  EXPECT_EQ(FindModel(first.apid, first.hwid), &first);
  EXPECT_EQ(FindModel(first.apid, static_cast<std::uint16_t>(first.hwid + 0x7000)), nullptr);
}

TEST(TessvoLists, PassesOfASearch) {
  // Covers the edge at 1000 ms and the rounding down: 2999 gives 2. Negative timeouts still give
  // one pass.
  const std::pair<int, int> cases[] = {{999, 1}, {1000, 1}, {2999, 2}, {3500, 3}, {500, 1}, {-5, 1}};
  for (auto [timeout, passes] : cases) EXPECT_EQ(SearchPasses(timeout), passes) << timeout;
}

// Builds a record whose two MACs differ in the middle bytes, so a test can tell which one was
// used: last 3 gives 001122AABB03 and 001122CCDD03, and lan_bits 2 selects the latter.
legacy::dsc_device Record(std::uint8_t last, std::uint8_t lan_bits) {
  legacy::dsc_device d;
  std::array<std::uint8_t, 6> m1{0x00, 0x11, 0x22, 0xaa, 0xbb, last};
  std::array<std::uint8_t, 6> m2{0x00, 0x11, 0x22, 0xcc, 0xdd, last};
  std::memcpy(d.mac1, m1.data(), 6);
  std::memcpy(d.mac2, m2.data(), 6);
  d.lan_bits = lan_bits;
  return d;
}

// Pushes record and summary together, as the lists require. The summary's MAC is given apart from
// the record's so that either can be the one that matches.
void AddLegacy(const legacy::dsc_device& r, const char* summary_mac) {
  Lists().dsc_device_list.push_back(r);
  device_list_node n{};
  CopyText(n.mac, summary_mac);
  Lists().zorv_device_list.push_back(n);
}

// The adjacent twins would expose a loop that skips the entry following a removed one.
TEST(TessvoLists, RemovalByMacExaminesEveryEntryOnce) {
  ClearAll();
  AddLegacy(Record(1, 0), "001122AABB01");
  AddLegacy(Record(2, 0), "001122AABB02");
  AddLegacy(Record(2, 0), "001122AABB02");  // adjacent twin
  AddLegacy(Record(3, 2), "");               // only its record's LAN2 MAC names it
  AddLegacy(Record(4, 0), "001122AABB04");
  secure::sdsc_device s;
  s.lan_selector = 2;
  std::uint8_t lan2[6] = {0x00, 0x11, 0x22, 0xcc, 0xdd, 0x03};
  std::memcpy(s.lan2_mac, lan2, 6);
  Lists().sds_info_list.push_back(s);
  Lists().sds_device_list.push_back(sds_device_list_node{});

  // Both twins go, yet the result is 1: it counts the secure entries before the call. Devices 1, 3
  // and 4 remain, so device 3 moves to index 1.
  EXPECT_EQ(remove_device_by_mac("001122AABB02"), 1);
  ASSERT_EQ(Lists().zorv_device_list.size(), 3u);
  EXPECT_EQ(Lists().dsc_device_list.size(), 3u);
  EXPECT_EQ(Lists().dsc_device_list[1].mac1[5], 3);
  // Matches only through the records, as both summaries have no MAC. One legacy and one secure
  // entry go, and the result is still 1 because it was counted first.
  EXPECT_EQ(remove_device_by_mac("001122CCDD03"), 1);
  EXPECT_EQ(Lists().zorv_device_list.size(), 2u);
  EXPECT_TRUE(Lists().sds_info_list.empty());
  EXPECT_TRUE(Lists().sds_device_list.empty());
  EXPECT_EQ(std::string(Lists().zorv_device_list[1].mac), "001122AABB04");
  // Lower case names nothing.
  EXPECT_EQ(remove_device_by_mac("001122aabb04"), 0);
  EXPECT_EQ(Lists().zorv_device_list.size(), 2u);
  // Null returns the secure count, which is 0 by now.
  EXPECT_EQ(remove_device_by_mac(nullptr), 0);
  ClearAll();
  EXPECT_TRUE(Lists().dsc_device_list.empty());
  EXPECT_EQ(Lists().legacy_head, nullptr);
}

// The fields hold 15 and 19 characters besides the terminator; longer input is cut, and null
// becomes an empty text.
TEST(TessvoLists, KeysAreCutToTheirFields) {
  std::string long_ip(100, '1'), long_mac(100, 'A');
  DeviceKey key = MakeKey(long_ip.c_str(), long_mac.c_str());
  EXPECT_EQ(std::string(key.ip), std::string(15, '1'));
  EXPECT_EQ(std::string(key.mac), std::string(19, 'A'));
  key = MakeKey(nullptr, nullptr);
  EXPECT_EQ(std::string(key.ip), "");
  // Nothing in the lists: -1 and no client call.
  ClearAll();
  bool called = false;
  OperationCalls calls;
  // Both calls would return 0, so the -1 expected below can only come from RunOperation itself,
  // when it finds no entry for the key.
  calls.legacy = [&](int) { return called = true, 0; };
  calls.secure = [&](int) { return called = true, 0; };
  EXPECT_EQ(RunOperation(MakeKey("10.0.0.1", "001122AABBCC"), "admin", "pw", calls), -1);
  EXPECT_FALSE(called);
  std::string text;
  EXPECT_FALSE(DeviceInfo(long_ip.c_str(), long_mac.c_str(), 0, "", "", &text));
}

TEST(TessvoLists, AddressRanges) {
  std::vector<std::uint32_t> out;
  ASSERT_TRUE(AddressRange("192.168.1.10", "192.168.1.12", &out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{inet_addr("192.168.1.10"), inet_addr("192.168.1.11"),
                                              inet_addr("192.168.1.12")}));
  // The range has to carry into the next byte, so the addresses must be stepped as numbers, not in
  // network order. The size of 2 also shows that the earlier three results were cleared.
  ASSERT_TRUE(AddressRange("10.0.0.255", "10.0.1.0", &out));
  EXPECT_EQ(out.size(), 2u);
  // A range whose end lies before its start is accepted and yields nothing.
  ASSERT_TRUE(AddressRange("192.168.1.12", "192.168.1.10", &out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(AddressRange("10.0.0.0", "10.0.255.255", &out));
  EXPECT_EQ(out.size(), 65536u);
  // Longer ranges, and an end that does not convert (all ones), are refused.
  EXPECT_FALSE(AddressRange("10.0.0.0", "10.1.0.0", &out));
  EXPECT_FALSE(AddressRange("10.0.0.1", "not an address", &out));
  EXPECT_FALSE(AddressRange("0.0.0.0", "255.255.255.255", &out));
}

// The smallest reply: a 20-byte IPv4 header and an 8-byte ICMP header. 0x45 means version 4 and
// five 32-bit words of header, which puts the ICMP type at 20 and the identifier at 24 and 25.
std::vector<std::uint8_t> EchoReply(std::uint8_t type, std::uint8_t id0, std::uint8_t id1) {
  std::vector<std::uint8_t> d(28, 0);
  d[0] = 0x45;
  d[20] = type;
  d[24] = id0;
  d[25] = id1;
  return d;
}

// Varies one property at a time: the sender, the type (3 is destination unreachable, 0 an echo
// reply) and the order of the identifier's bytes. A foreign sender has its own result, apart from
// the 0 for a wrong reply.
TEST(TessvoPing, ReplyMustComeFromTheTargetWithOurIdentifier) {
  const std::uint32_t target = inet_addr("10.77.0.2");
  EXPECT_EQ(CheckPingReply(EchoReply(0, 0xd8, 0x89), target, target), 1);
  EXPECT_EQ(CheckPingReply(EchoReply(0, 0xd8, 0x89), inet_addr("10.77.0.3"), target), kOtherSender);
  EXPECT_EQ(CheckPingReply(EchoReply(3, 0xd8, 0x89), target, target), 0);
  EXPECT_EQ(CheckPingReply(EchoReply(0, 0x89, 0xd8), target, target), 0);
  ping_target none;
  EXPECT_EQ(icmp_response(&none), -1);
}

}  // namespace
}  // namespace plugins::tessvo

namespace plugins::tessvo {
namespace {

TEST(TessvoSecureList, SummaryWithoutCredentialsShowsWhatDiscoveryTold) {
  ClearAll();
  struct Case {
    const char* model;
    std::uint8_t selector;
    const char* ip;
    const char* mac;
    int level;
  };
  // Selector 2 must show the second LAN's address and MAC, while 1 and 0 show the first's. Only
  // the first model is expected at level 5, the others at 4.
  const Case cases[] = {
      {"Tessvo KM5150", 1, "10.77.0.20", "0090E8000001", 5},
      {"Tessvo KM6150", 2, "10.78.0.20", "0090E8000002", 4},
      {"Tessvo N5150", 0, "10.77.0.20", "0090E8000001", 4},
  };
  secure::sdsc_device other;
  CopyText(other.model, "Dravel 5000");
  // A device of another family and a null one both return 1, so only the empty list shows that
  // they were turned away.
  EXPECT_EQ(on_sds_device_found(&other), 1);
  EXPECT_EQ(on_sds_device_found(nullptr), 1);
  EXPECT_TRUE(Lists().sds_info_list.empty()) << "only the family's devices are listed";
  for (const auto& c : cases) {
    secure::sdsc_device d;
    CopyText(d.model, c.model);
    d.lan_selector = c.selector;
    d.lan1_reported = inet_addr("10.77.0.20");
    d.lan2_reported = inet_addr("10.78.0.20");
    const std::uint8_t mac1[6] = {0x00, 0x90, 0xe8, 0, 0, 1}, mac2[6] = {0x00, 0x90, 0xe8, 0, 0, 2};
    std::memcpy(d.lan1_mac, mac1, 6);
    std::memcpy(d.lan2_mac, mac2, 6);
    ASSERT_EQ(on_sds_device_found(&d), 1);
    // The list is not cleared between cases, so the device just reported is the last entry.
    std::size_t i = Lists().sds_info_list.size() - 1;
    ASSERT_EQ(update_zorv_sds_device(i, "", ""), 0);
    const sds_device_list_node& n = Lists().sds_device_list[i];
    EXPECT_STREQ(n.ip, c.ip) << c.model;
    EXPECT_STREQ(n.mac, c.mac) << c.model;
    EXPECT_EQ(n.security_level, c.level) << c.model;
    EXPECT_STREQ(n.svrflag, "1");
    EXPECT_STREQ(n.serial, "**********");
    EXPECT_STREQ(n.firmware, "**********");
    EXPECT_STREQ(n.netmask, "");
  }
  ClearAll();
}

}  // namespace
}  // namespace plugins::tessvo
