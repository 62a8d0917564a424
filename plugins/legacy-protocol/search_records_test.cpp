/*
 * Checks the parsing of search replies and the building of search requests on byte buffers made
 * here, so no socket or device takes part. The builders at the top lay out one-LAN, two-LAN and
 * second-set replies; Feed hands them to BroadcastReply and appends new records to the
 * SearchState, as the caller of that function has to. Most checks read the records back through
 * that state, so the order of feeding decides whether a device counts as new or known. ListReply
 * is called directly, with the appending done by hand.
 */
#include "plugins/legacy-protocol/search_records.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/legacy-protocol/socket_set.hpp"

namespace plugins::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;
// inet_addr already gives network byte order, so copying the value into a reply lays the four
// address bytes down in the order they are written.
std::uint32_t Ip(const char* t) { return inet_addr(t); }

// A main-set search reply as the device lays it out.
Bytes OneLan(std::uint32_t apid, std::uint16_t hwid, std::uint8_t mac_last, const char* ip) {
  Bytes r(24, 0);
  r[0] = 0x81;
  // The length field has to match the form of the reply, 24 for one LAN and 40 for two; a later
  // test sets it to 23 and the reply is dropped.
  r[3] = 24;
  std::memcpy(&r[8], &apid, 4);
  std::memcpy(&r[12], &hwid, 2);
  r[14] = 0x00, r[15] = 0x90, r[16] = 0xe8, r[19] = mac_last;
  std::uint32_t a = Ip(ip);
  std::memcpy(&r[20], &a, 4);
  return r;
}

// Bytes 14 to 19 hold the MAC of the port that answered, ending in 2 or 1 by from_lan2, while
// LAN1's own MAC ends at byte 29 and LAN2's at 39. So an answer from LAN2 must still give a mac1
// ending in 1.
Bytes TwoLan(std::uint32_t apid, std::uint16_t hwid, bool from_lan2, const char* lan1, const char* lan2) {
  Bytes r(40, 0);
  r[0] = 0x81;
  r[3] = 40;
  std::memcpy(&r[8], &apid, 4);
  std::memcpy(&r[12], &hwid, 2);
  r[19] = from_lan2 ? 2 : 1;
  std::uint32_t a = Ip(lan1), b = Ip(lan2);
  std::memcpy(&r[20], &a, 4);
  r[29] = 1;
  std::memcpy(&r[30], &b, 4);
  r[39] = 2;
  return r;
}

// Command 0x82 takes 38 bytes, with an address at 18 and MACs ending at 31 and 37; otherwise the
// reply has 24 bytes and one MAC ending at 23. The last bytes 0x30, 0x32 and 0x31 differ so that a
// record shows which reply its MAC came from.
Bytes Second(std::uint8_t command, std::uint16_t hwid, std::uint16_t number) {
  Bytes r(command == 0x82 ? 38 : 24, 0);
  r[0] = command;
  r[3] = static_cast<std::uint8_t>(r.size());
  r[6] = 0x44;  // challenge
  std::memcpy(&r[10], &hwid, 2);
  std::memcpy(&r[12], &number, 2);
  if (command == 0x82) {
    std::uint32_t a = Ip("10.77.0.30");
    std::memcpy(&r[18], &a, 4);
    r[31] = 0x30;
    r[37] = 0x32;
  } else {
    r[23] = 0x31;
  }
  return r;
}

// Offers a reply like the search does: new records join the list.
const dsc_device* Feed(SearchState& s, const Bytes& r, const char* sender, int kind = kKindMain) {
  ReplyRecord rr = BroadcastReply(s, r, Ip(sender), Ip("10.77.0.1"), kind);
  // Null means a known device as well as an ignored reply; a test that must tell them apart looks
  // at the list or starts from an empty state. The pointer returned otherwise survives growth of
  // the vector, which moves the unique_ptrs and not the records.
  if (!rr.is_new) return nullptr;
  s.found.push_back(std::move(rr.record));
  return s.found.back().get();
}

TEST(LegacySearchRecords, OneLanReplyTakesTheSenderAsAddressInUse) {
  SearchState s(false);
  const dsc_device* d = Feed(s, OneLan(0x1234, 7, 1, "192.168.127.254"), "10.77.0.10");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->apid, 0x1234u);
  EXPECT_EQ(d->hwid, 7);
  EXPECT_EQ(d->lan1_reported, Ip("192.168.127.254"));
  EXPECT_EQ(d->lan1_in_use, Ip("10.77.0.10"));
  EXPECT_EQ(d->local_interface, Ip("10.77.0.1"));
  EXPECT_EQ(d->flags, 0);
  // The same device again is known; the pass remembers a known answer.
  EXPECT_EQ(Feed(s, OneLan(0x1234, 7, 1, "192.168.127.254"), "10.77.0.11"), nullptr);
  EXPECT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0]->lan1_in_use, Ip("10.77.0.11"));
  EXPECT_TRUE(s.known_mark);
  // This product identifier is recorded once per reply.
  EXPECT_NE(Feed(s, OneLan(kAlwaysNewApid, 7, 2, "10.77.0.12"), "10.77.0.12"), nullptr);
  EXPECT_NE(Feed(s, OneLan(kAlwaysNewApid, 7, 2, "10.77.0.12"), "10.77.0.12"), nullptr);
  EXPECT_EQ(s.found.size(), 3u);
}

TEST(LegacySearchRecords, TwoLanDeviceAnsweringFromLan2GetsLanBit1) {
  SearchState s(true);
  const dsc_device* d = Feed(s, TwoLan(9, 3, true, "10.77.0.20", "10.78.0.20"), "10.78.0.20");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->lan_bits, kLanBit2);
  EXPECT_EQ(d->lan1_in_use, Ip("10.77.0.20"));
  EXPECT_EQ(d->lan2_in_use, Ip("10.78.0.20"));
  EXPECT_EQ(d->mac1[5], 1);
  EXPECT_EQ(d->mac2[5], 2);
  EXPECT_EQ(d->flags, kFlagUnicast);
  // Known by either MAC.
  EXPECT_EQ(Feed(s, TwoLan(9, 3, false, "10.77.0.20", "10.78.0.20"), "10.77.0.20"), nullptr);
  // The answer from LAN1 replaces the bit set by the one from LAN2, so lan_bits names the port of
  // the latest answer.
  EXPECT_EQ(s.found[0]->lan_bits, kLanBit1);
}

TEST(LegacySearchRecords, SecondSetDeviceAnsweringBothCommandsIsOneRecord) {
  SearchState s(false);
  const dsc_device* d = Feed(s, Second(0x82, 5, 77), "10.77.0.30", kKindSecond);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->flags, kFlagSecondSet);
  EXPECT_EQ(d->apid, 0x44u);
  EXPECT_EQ(d->second_set_number, 77u);
  EXPECT_EQ(d->mac1[5], 0x30);
  EXPECT_EQ(d->mac2[5], 0x32);
  // This reply's MAC ends in 0x31 and not 0x30, so the match cannot rest on the MAC; the known
  // record is updated in place.
  EXPECT_EQ(Feed(s, Second(0xC9, 5, 77), "10.77.0.30", kKindSecond), nullptr);
  EXPECT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0]->mac1[5], 0x31);
  // A main-set search answer on a second-set socket is no second-set reply.
  EXPECT_EQ(Feed(s, OneLan(1, 1, 1, "10.77.0.9"), "10.77.0.9", kKindSecond), nullptr);
}

TEST(LegacySearchRecords, RepliesShorterThanTheirFieldsAreIgnored) {
  struct Case {
    Bytes reply;
    int kind;
  } cases[] = {
      {Second(0x82, 5, 1), kKindSecond},
      {Second(0xC9, 5, 2), kKindSecond},
      {OneLan(1, 1, 1, "10.77.0.9"), kKindMain},
      {TwoLan(2, 2, false, "10.77.0.9", "10.78.0.9"), kKindMain},
  };
  for (auto& c : cases) {
    for (std::size_t len = 0; len < c.reply.size(); ++len) {
      // Each cut gets a fresh state: a device already listed would also give null and hide a cut
      // reply that was accepted.
      SearchState s(false);
      Bytes cut(c.reply.begin(), c.reply.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_EQ(Feed(s, cut, "10.77.0.9", c.kind), nullptr) << int(c.reply[0]) << " cut to " << len;
    }
    SearchState s(false);
    // The uncut reply must be taken, which shows that the missing bytes alone made the shorter
    // ones fail.
    EXPECT_NE(Feed(s, c.reply, "10.77.0.9", c.kind), nullptr);
  }
  // A length field other than 24 or 40, and the IPv6 search answer.
  SearchState s(false);
  Bytes odd = OneLan(1, 1, 1, "10.77.0.9");
  odd[3] = 23;
  EXPECT_EQ(Feed(s, odd, "10.77.0.9"), nullptr);
  Bytes v6 = OneLan(1, 1, 1, "10.77.0.9");
  v6[0] = 0xF9;
  EXPECT_EQ(Feed(s, v6, "10.77.0.9"), nullptr);
}

TEST(LegacySearchRecords, RequestsListTheDevicesFound) {
  SearchState s(false);
  // The apid, hwid and last MAC byte all follow i, so the devices stay distinct although they
  // share one sender address.
  for (std::uint8_t i = 0; i < 40; ++i) Feed(s, OneLan(100 + i, i, i, "10.77.0.9"), "10.77.0.9");
  struct Case {
    Bytes request;
    std::size_t size;
  } cases[] = {
      {MainSearchRequest(SearchState(false)), 8},
      {SecondSearchRequest(SearchState(false), 2), 6},
      {MainSearchRequest(s), 8 + 12 * 40},
      {SecondSearchRequest(s, 73), 6 + 4 * 32},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.request.size(), c.size);
    // The big-endian length counts the whole request. For 40 main-set devices it is 488, or
    // 0x01E8, so both bytes matter; the second set stops at 32 devices and gives 134.
    EXPECT_EQ(GetBe16(c.request.data() + 2), c.size);
  }
  Bytes main = MainSearchRequest(s);
  EXPECT_EQ(main[0], 1);
  EXPECT_EQ(main[8 + 12 * 39], 139);      // apid of the 40th, little-endian
  EXPECT_EQ(main[8 + 12 * 39 + 4], 39);   // its hwid
  EXPECT_EQ(main[8 + 12 * 39 + 11], 39);  // the last byte of its MAC
  EXPECT_EQ(SecondSearchRequest(s, 73)[0], 73);
}

TEST(LegacySearchRecords, MainRequestFitsOneDatagram) {
  SearchState s(false);
  for (std::size_t i = 0; i < 6000; ++i) s.found.push_back(std::make_unique<dsc_device>());
  Bytes req = MainSearchRequest(s);
  // (65507 - 8) / 12 leaves room for 5458 entries, 65504 bytes in all; one more would need 65516.
  // The other 542 devices are left out.
  EXPECT_EQ(req.size(), 8 + 12 * 5458u);
  EXPECT_LE(req.size(), 65507u);
  EXPECT_EQ(GetBe16(req.data() + 2), req.size());
}

TEST(LegacySearchRecords, ListReplyTellsKnownDevicesFromNewOnes) {
  SearchState s(true);
  ReplyRecord first = ListReply(s, OneLan(5, 5, 5, "10.77.0.40"), Ip("10.77.0.40"), Ip("10.77.0.1"));
  ASSERT_TRUE(first.record);
  EXPECT_TRUE(first.is_new);
  EXPECT_EQ(first.record->flags, kFlagUnicast);
  s.found.push_back(std::move(first.record));
  // A known one-LAN device still yields a record to offer, but with is_new false, so that it is
  // not appended twice.
  ReplyRecord again = ListReply(s, OneLan(5, 5, 5, "10.77.0.40"), Ip("10.77.0.40"), Ip("10.77.0.1"));
  ASSERT_TRUE(again.record);
  EXPECT_FALSE(again.is_new);
  // The temporary ReplyRecord owns the parsed device and dies with this statement, so the list
  // gets a copy.
  s.found.push_back(std::make_unique<dsc_device>(
      *ListReply(s, TwoLan(6, 6, false, "10.77.0.41", "10.78.0.41"), Ip("10.77.0.41"), Ip("10.77.0.1"))
           .record));
  // A known two-LAN device gives no record at all, unlike the one-LAN device above.
  EXPECT_FALSE(
      ListReply(s, TwoLan(6, 6, false, "10.77.0.41", "10.78.0.41"), Ip("10.77.0.41"), Ip("10.77.0.1"))
          .record);
}

}  // namespace
}  // namespace plugins::legacy
