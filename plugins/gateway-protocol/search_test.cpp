/*
 * Checks the parts of the search that need no network: the choice of address, the record made from
 * a reply and the layout of the request. Replies are built in memory by one helper, whose
 * arguments set the model and the last MAC bytes that decide between the two LANs. Byte offsets
 * are checked as well as values, so a moved field shows up here.
 */
#include "plugins/gateway-protocol/search.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace plugins::gateway {
namespace {

// Fills all 40 bytes at the offsets the parser reads. The answering MAC is also the LAN1 MAC;
// whether the LAN2 MAC matches it too depends on the last argument. The hwid bytes 0x34, 0x12 read
// as 0x1234 on a little-endian host.
std::array<std::uint8_t, 40> Reply(std::uint32_t apid, std::uint8_t mac_last, std::uint8_t lan2_mac_last) {
  std::array<std::uint8_t, 40> r{};
  r[0] = 0x81;
  std::memcpy(&r[8], &apid, 4);
  r[12] = 0x34;
  r[13] = 0x12;
  const std::uint8_t mac[6] = {0, 0x90, 0xe8, 0, 0, mac_last};
  std::memcpy(&r[14], mac, 6);
  std::uint32_t lan1 = inet_addr("192.168.1.5"), lan2 = inet_addr("192.168.2.5");
  std::memcpy(&r[20], &lan1, 4);
  std::memcpy(&r[24], mac, 6);
  std::memcpy(&r[30], &lan2, 4);
  const std::uint8_t mac2[6] = {0, 0x90, 0xe8, 0, 0, lan2_mac_last};
  std::memcpy(&r[34], mac2, 6);
  return r;
}

// The third case has a matching LAN2 MAC as well, which shows that the apid is tested first and
// the MAC comparison counts only for the two-LAN model.
TEST(GatewaySearchRecords, AddressChoiceByApidAndAnsweringMac) {
  const std::uint32_t sender = inet_addr("10.77.0.9");
  struct Case {
    std::uint32_t apid;
    std::uint8_t lan2_mac_last;  // the answering MAC ends in 7
    const char* expected;
  } cases[] = {
      {kTwoLanApid, 7, "192.168.2.5"},  // answered from LAN2
      {kTwoLanApid, 8, "192.168.1.5"},  // answered from LAN1
      {0x80001234, 7, "10.77.0.9"},     // other models: the datagram's sender
  };
  for (const auto& c : cases) {
    auto r = Reply(c.apid, 7, c.lan2_mac_last);
    EXPECT_EQ(dsc_ChooseAddress(r.data(), sender), inet_addr(c.expected)) << c.expected;
  }
}

TEST(GatewaySearchRecords, RecordFieldsAndShortReplies) {
  auto r = Reply(0x80001234, 7, 9);
  dsc_device d;
  ASSERT_TRUE(RecordFromReply(r, inet_addr("10.77.0.9"), inet_addr("10.77.0.1"), true, &d));
  EXPECT_EQ(d.apid, 0x80001234u);
  EXPECT_EQ(d.hwid, 0x1234);
  EXPECT_EQ(d.flags, kFlagDirected);
  EXPECT_EQ(d.lan1_address, inet_addr("192.168.1.5"));
  EXPECT_EQ(d.address, inet_addr("10.77.0.9"));
  EXPECT_EQ(d.local_address, inet_addr("10.77.0.1"));
  EXPECT_EQ(d.mac[5], 7);
  EXPECT_EQ(d.lan1_mac[5], 7);
  EXPECT_EQ(d.lan2_mac[5], 9);
  // The same record is reused, so this also shows that an undirected reply clears the flag set
  // before.
  ASSERT_TRUE(RecordFromReply(r, 0, 0, false, &d));
  EXPECT_EQ(d.flags, 0);

  // Beyond the identity, missing bytes read as zeros; without it the reply
  // names no device.
  ASSERT_TRUE(RecordFromReply(std::span(r.data(), 24), 0, 0, false, &d));
  // 24 bytes just cover the LAN1 address at 20 to 23; the LAN2 MAC at 34 lies beyond them. The 19
  // bytes tried last are one short of the identity.
  EXPECT_EQ(d.lan1_address, inet_addr("192.168.1.5"));
  EXPECT_EQ(d.lan2_mac[5], 0);
  EXPECT_FALSE(RecordFromReply(std::span(r.data(), 19), 0, 0, false, &d));
}

TEST(GatewaySearchRecords, RequestListsFoundDevicesWithAnAddress) {
  // More than the 256 entries a request looks at, with only the second lacking an address.
  std::vector<dsc_device> found(300);
  for (std::size_t i = 0; i < found.size(); ++i) {
    found[i].apid = static_cast<std::uint32_t>(i);
    found[i].hwid = 0x0102;
    found[i].mac[5] = static_cast<std::uint8_t>(i);
    found[i].address = i == 1 ? 0 : 0x0100000a;
  }
  auto none = SearchRequest({});
  ASSERT_EQ(none.size(), 8u);
  EXPECT_EQ(none[0], 1);
  EXPECT_EQ(none[2] << 8 | none[3], 8);

  auto three = SearchRequest(std::span(found.data(), 3));
  ASSERT_EQ(three.size(), 8u + 12 * 2);  // the second has no address
  EXPECT_EQ(three[2] << 8 | three[3], 32);
  EXPECT_EQ(three[8], 0);
  // Rows are 12 bytes, so the second starts at 20. It holds device 2, since device 1 was skipped,
  // with its hwid at 24 and its MAC at 26 to 31.
  EXPECT_EQ(three[20], 2);
  EXPECT_EQ(three[24], 0x02);  // hwid as kept
  EXPECT_EQ(three[31], 2);     // last MAC byte of the second row

  // Only the first 256 found devices are looked at.
  auto many = SearchRequest(found);
  // The skipped device still counts toward the 256, which leaves 255 rows, or 3068 bytes.
  EXPECT_EQ(many.size(), 8u + 12 * 255);
}

}  // namespace
}  // namespace plugins::gateway
