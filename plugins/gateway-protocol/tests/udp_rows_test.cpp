// The table's remaining UDP rows against stand-in gateways: identify,
// security information, counted and paged lists, per-port records, the
// accessible-IP list and the sub-coded and keyed reads.
#include "plugins/gateway-protocol/udp_rows.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/operations.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/tests/lab.hpp"
#include "plugins/legacy-protocol/bytes.hpp"

namespace plugins::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;
using legacy::GetBe16;
using legacy::GetLe32;

// Runs the UDP row dispatcher against simulated gateways and checks the result code, the caller's
// buffer and the datagrams the simulator recorded. A test puts canned reply bodies on a device,
// starts the simulator and calls Attach, which fills the shared `device`, `timing` and `session`.
// Dispatch then hands `device` and `timing` to the dispatcher, while the dsc_Get calls go through
// `session` and return API codes instead of transport codes. Udp picks the recorded requests of
// one command. Buffers start as 0xee, so a byte left alone can be told from one written as zero.
class GatewayUdpRows : public GatewayLab {
 protected:
  // Copies the simulated gateway's identity and address into `device`, so requests reach it and
  // identity checks match. A failing ASSERT here leaves just this helper, not the calling test.
  void Attach(const plugins::testing::GatewayDevice& g) {
    device.apid = g.apid;
    device.hwid = g.hwid;
    std::memcpy(device.mac, g.mac.data(), 6);
    device.address = Ip(g.address.c_str());
    device.local_address = Ip("10.77.0.1");
    device.flags = kFlagDirected;
    ASSERT_EQ(dsc_Attach(&device, &session), kOk);
    timing.timeout = 300;
    timing.retries = 2;
  }
  // Returns the requests in recorded order, counted since the current simulator was built. Counts
  // therefore add up over several calls in one test. The empty check comes first because bytes[0]
  // is read after it.
  std::vector<Bytes> Udp(std::uint8_t command) const {
    std::vector<Bytes> out;
    for (const auto& r : sim->requests()) {
      if (!r.tcp && !r.bytes.empty() && r.bytes[0] == command) out.push_back(r.bytes);
    }
    return out;
  }
  int Dispatch(std::uint16_t code, const dsc_udp_args& args) { return dsc_DispatchUdp(code, device, args, timing); }

  dsc_device device;
  dsc_timing timing;
  int session = -1;
};

// A list reply: the count at 20, the page at 22, `rows` rows whose bytes
// count on from the row number.
Bytes ListBody(std::uint16_t count, std::uint16_t page, std::size_t rows, std::uint8_t first = 1) {
  // Offset 0 here is offset 20 of the reply. `rows` is independent of `count`, so a test can
  // announce more rows than it sends. ListBody(3, 0, 3, 3) gives 52 bytes with rows filled with 3,
  // 4 and 5.
  Bytes b(4 + 16 * rows, 0);
  // The reply's count goes low byte first, while the wanted count in the request is read back high
  // byte first.
  b[0] = static_cast<std::uint8_t>(count);
  b[1] = static_cast<std::uint8_t>(count >> 8);
  b[2] = static_cast<std::uint8_t>(page);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < 16; ++i) b[4 + 16 * r + i] = static_cast<std::uint8_t>(first + r);
  }
  return b;
}

// The expected count is the smallest of the rows wanted, the rows announced and the rows that
// arrived. For the last case that is 64, since 20 + 4 + 64 * 16 = 1048.
TEST_F(GatewayUdpRows, CountedListsKeepToTheWantedRowsAndWhatArrived) {
  struct Case {
    std::uint8_t code;
    std::uint16_t count;
    std::size_t rows_sent;
    std::uint32_t wanted;
    std::uint32_t expected;
  } cases[] = {
      {20, 9, 9, 5, 5},  // more than wanted: the wanted ones
      {20, 2, 2, 5, 2},  // fewer: the rest stay zero
      {20, 9, 3, 5, 3},  // the count names rows that did not arrive
      {38, 9, 9, 5, 5},
      {38, 200, 64, 200, 64},  // what its 1048-byte reply holds
  };
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Attach(g);
  for (const auto& c : cases) {
    // A fresh copy of the device for each case keeps its identity and address, so the attached
    // `device` stays valid while the canned body changes.
    auto devices = std::vector{g};
    devices[0].udp_body[c.code] = ListBody(c.count, 0, c.rows_sent);
    // Assigning alone would build the new simulator while the old one still held its ports,
    // because the right-hand side is evaluated first.
    sim.reset();  // frees the ports first
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, devices);
    ASSERT_EQ(sim->error(), "");
    // One spare row behind the wanted ones shows a write past the end.
    Bytes rows(16 * c.wanted + 16, 0xee);
    // The count starts at a value no case expects, so a count that was not written shows up.
    dsc_row_list list{0xdead, rows.data()};
    dsc_udp_args args;
    args.first = c.wanted;
    args.output = &list;
    ASSERT_EQ(Dispatch(c.code, args), kTransportOk) << int(c.code);
    EXPECT_EQ(list.count, c.expected) << int(c.code);
    // Code 20 takes 15 of a row's 16 bytes. The last byte must still become zero, not stay 0xee.
    const std::size_t take = c.code == 20 ? 15 : 16;
    for (std::size_t r = 0; r < c.wanted; ++r) {
      for (std::size_t i = 0; i < 16; ++i) {
        // Rows beyond the expected count must read zero, so the whole wanted area is cleared even
        // when fewer rows arrive.
        std::uint8_t want = r < c.expected && i < take ? static_cast<std::uint8_t>(1 + r) : 0;
        ASSERT_EQ(rows[16 * r + i], want) << int(c.code) << " row " << r << " byte " << i;
      }
    }
    EXPECT_EQ(rows[16 * c.wanted], 0xee);  // nothing past the wanted rows
    auto sent = Udp(c.code);
    ASSERT_EQ(sent.size(), 1u);
    // 22 bytes are the 20 before the arguments plus the two-byte wanted count.
    ASSERT_EQ(sent[0].size(), 22u);
    EXPECT_EQ(GetBe16(&sent[0][20]), c.wanted);
  }
}

// Wanting 8 rows, the first reply brings 2 and names page 4, so the second request asks for 8 - 2
// = 6 rows from page 5. That reply brings 3 and names page 0, which ends the list at 5 rows.
TEST_F(GatewayUdpRows, PagedListFollowsThePages) {
  auto g = Gateway("10.77.0.10", 1);
  // Page 0 names page 4 next; the request for page 5 gets the last rows.
  g.udp_pages[29] = {ListBody(2, 4, 2, 1), {}, {}, {}, {}, ListBody(3, 0, 3, 3)};
  auto endless = Gateway("10.77.0.11", 2);
  endless.udp_pages[29] = {ListBody(0, 1, 0)};  // names a next page but brings nothing
  // Further pages exist, so a client that kept following them would get more empty replies and
  // send more requests than the single one expected below.
  endless.udp_pages[29].resize(3, ListBody(0, 1, 0));
  Start({g, endless});
  Attach(g);
  Bytes rows(16 * 8, 0xee);
  dsc_row_list list{0, rows.data()};
  dsc_udp_args args;
  args.first = 8;
  args.output = &list;
  ASSERT_EQ(Dispatch(29, args), kTransportOk);
  EXPECT_EQ(list.count, 5u);
  // The second page's rows carry 3 to 5, so 1 + r holds across the page boundary and shows that
  // the rows were appended, not written over the first two.
  for (std::size_t r = 0; r < 8; ++r) EXPECT_EQ(rows[16 * r], r < 5 ? 1 + r : 0) << r;
  auto sent = Udp(29);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(GetBe16(&sent[0][20]), 8);
  EXPECT_EQ(sent[0][22], 0);
  EXPECT_EQ(GetBe16(&sent[1][20]), 6);  // rows still wanted
  EXPECT_EQ(sent[1][22], 5);            // the reply's page + 1

  // Wanting 2 stops after the first page whatever it names.
  args.first = 2;
  ASSERT_EQ(Dispatch(29, args), kTransportOk);
  EXPECT_EQ(list.count, 2u);
  // The two requests of the first read are still in the record, so a total of 3 means this read
  // sent one.
  EXPECT_EQ(Udp(29).size(), 3u);

  // A device that names pages without rows is asked once.
  device.apid = endless.apid;
  std::memcpy(device.mac, endless.mac.data(), 6);
  device.address = Ip("10.77.0.11");
  args.first = 8;
  ASSERT_EQ(Dispatch(29, args), kTransportOk);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(Udp(29).size(), 4u);
}

// Zero fields of the caller's record are filled from the reply, and fields already set are kept.
// The identity fields hwid and mac must then agree with the device, while a different lan1_address
// is accepted.
TEST_F(GatewayUdpRows, IdentifyCompletesAndChecksTheRecord) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Attach(g);
  dsc_device blank;
  dsc_udp_args args;
  args.output = &blank;
  ASSERT_EQ(Dispatch(1, args), kTransportOk);
  EXPECT_EQ(blank.apid, g.apid);
  EXPECT_EQ(blank.hwid, g.hwid);
  EXPECT_EQ(std::memcmp(blank.mac, g.mac.data(), 6), 0);
  EXPECT_EQ(blank.lan1_address, Ip("10.77.0.10"));
  auto sent = Udp(1);
  ASSERT_EQ(sent.size(), 1u);
  // The whole identify request is these eight bytes. The other requests checked here place their
  // arguments from offset 20.
  EXPECT_EQ(sent[0], (Bytes{1, 0, 0, 8, 0, 0, 0, 0}));

  dsc_device other = blank;
  other.lan1_address = Ip("10.1.1.1");
  ASSERT_EQ(Dispatch(1, {.output = &other}), kTransportOk);
  EXPECT_EQ(other.lan1_address, Ip("10.1.1.1"));  // set fields stay
  // The record is full after the first call, so flipping one bit of hwid leaves a set value that
  // disagrees with the device.
  other.hwid ^= 1;
  EXPECT_EQ(Dispatch(1, {.output = &other}), kTransportFailed);
  dsc_device wrong_mac;
  // One nonzero byte is enough for the address to count as set and be compared. A failed call can
  // still have changed the record, so a caller must not take it as untouched.
  wrong_mac.mac[0] = 9;
  EXPECT_EQ(Dispatch(1, {.output = &wrong_mac}), kTransportFailed);
  EXPECT_EQ(wrong_mac.apid, g.apid);  // filled before the mismatch
}

// The total counts the whole body: two bytes of total, one byte m, m binary bytes, three more
// bytes, then the text from 6 + m. With m = 3 and 12 characters it is 21. A body of 20 is then
// short, and a total of 2 is below the 9 that the fixed parts need.
TEST_F(GatewayUdpRows, SecurityInformationWithinWhatArrived) {
  struct Case {
    std::uint16_t total;
    std::uint8_t m;
    std::size_t body;  // bytes after 20
    int expected;
  } cases[] = {
      {3 + 6 + 12, 3, 6 + 3 + 12, kOk},      // binary part 3, text 12
      {0 + 6 + 5, 0, 6 + 5, kOk},            // no binary part
      {3 + 6 + 12, 3, 6 + 3 + 11, kUnexpectedReply},  // text cut short
      {2, 3, 40, kUnexpectedReply},          // a total below its own parts
      {6 + 255 + 300, 255, 496, kUnexpectedReply},  // more than one reply holds
  };
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Attach(g);
  for (const auto& c : cases) {
    Bytes body(c.body, 0);
    body[0] = static_cast<std::uint8_t>(c.total);
    body[1] = static_cast<std::uint8_t>(c.total >> 8);
    body[2] = c.m;
    for (std::size_t i = 0; i < c.m && 3 + i < body.size(); ++i) body[3 + i] = static_cast<std::uint8_t>(0xa0 + i);
    const char* text = "SecurityView\tV1\n";
    // 17 is the sixteen characters plus the terminator, so the index stays inside the literal
    // however long the body is.
    for (std::size_t i = 6 + c.m, k = 0; i < body.size(); ++i, ++k) body[i] = static_cast<std::uint8_t>(text[k % 17]);
    auto devices = std::vector{g};
    devices[0].udp_body[3] = body;
    sim.reset();  // frees the ports first
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, devices);
    ASSERT_EQ(sim->error(), "");
    Bytes first(kSecurityFirstRoom + 1, 0xee), second(kSecuritySecondRoom + 1, 0xee);
    dsc_security_info info;
    info.first = first.data();
    info.second = second.data();
    ASSERT_EQ(dsc_GetSecurityInfo(session, &info), c.expected) << c.total;
    // A refused reply leaves both buffers as they were and the length at 0, so the sizes have to
    // be checked before the first copy.
    if (c.expected != kOk) {
      EXPECT_EQ(info.length, 0);
      EXPECT_EQ(first[0], 0xee);
      EXPECT_EQ(second[0], 0xee);
      continue;
    }
    EXPECT_EQ(info.length, c.total);
    EXPECT_EQ(info.first_length, c.m);
    for (std::size_t i = 0; i < c.m; ++i) EXPECT_EQ(first[i], 0xa0 + i);
    EXPECT_EQ(first[c.m], 0xee);
    // For the first case n = 21 - 3 - 6 = 12. The byte after it must still be 0xee, so no
    // terminator is added to the text.
    const std::size_t n = c.total - c.m - 6u;
    EXPECT_EQ(std::memcmp(second.data(), &body[6 + c.m], n), 0);
    EXPECT_EQ(second[n], 0xee);
  }
  // A record whose two buffers were not set is refused as a bad argument.
  dsc_security_info none;
  EXPECT_EQ(dsc_GetSecurityInfo(session, &none), kBadArgument);
}

TEST_F(GatewayUdpRows, PortRowsSendTheirPortLayouts) {
  auto g = Gateway("10.77.0.10", 1);
  Bytes ports(4 + 2 * 8, 0);
  ports[1] = 2;
  // Each byte from 4 on holds its own offset, so a value in the output tells which reply byte it
  // came from: the records start at 4 and 12.
  for (std::size_t i = 4; i < ports.size(); ++i) ports[i] = static_cast<std::uint8_t>(i);
  g.udp_body[49] = ports;
  g.udp_body[83] = ports;
  g.udp_body[72] = Bytes(176, 0x72);
  Start({g});
  Attach(g);
  Bytes out(16 * 8, 0xee);
  // The second argument is wider than its field. 0x1ff goes out as the single byte 0xff at offset
  // 21.
  ASSERT_EQ(Dispatch(49, {.first = 0, .second = 0x1ff, .output = out.data()}), kTransportOk);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[6], 0);  // bytes 6 and 7 of a record are not taken
  EXPECT_EQ(out[8], 12);
  EXPECT_EQ(out[16], 0xee);
  std::fill(out.begin(), out.end(), 0xee);
  // The low byte of this port value is zero, so the value must be judged as a whole. Testing the
  // low byte alone would treat it as port 0. One record here means four bytes written.
  ASSERT_EQ(Dispatch(83, {.first = 0x01020300, .output = out.data()}), kTransportOk);
  EXPECT_EQ(out[0], 4);  // port not 0: one record
  EXPECT_EQ(out[4], 0xee);
  // The block is four bytes shorter than the 176-byte reply body, so copying the whole body would
  // overrun it.
  Bytes block(172, 0);
  ASSERT_EQ(Dispatch(72, {.first = 5, .output = block.data()}), kTransportOk);
  EXPECT_EQ(block[171], 0x72);

  auto p49 = Udp(49), p83 = Udp(83), p72 = Udp(72);
  ASSERT_EQ(p49.size(), 1u);
  EXPECT_EQ(p49[0].size(), 22u);
  EXPECT_EQ(p49[0][20], 0);
  EXPECT_EQ(p49[0][21], 0xff);
  ASSERT_EQ(p83.size(), 1u);
  EXPECT_EQ(p83[0].size(), 24u);
  EXPECT_EQ(GetLe32(&p83[0][20]), 0x01020300u);
  ASSERT_EQ(p72.size(), 1u);
  // The requests differ in argument width: 49 sends two single bytes, 83 one four-byte value low
  // byte first, and 72 a single byte.
  EXPECT_EQ(p72[0].size(), 21u);
  EXPECT_EQ(p72[0][20], 5);
}

// The reply holds sixteen 12-byte rows whichever row is asked for. The call must copy the first of
// them alone, so row 3 also gives a leading 1. The thirteenth byte of `out` guards the end.
TEST_F(GatewayUdpRows, AccessibleIpRowNeverOverrunsTheCallersRow) {
  auto g = Gateway("10.77.0.10", 1);
  Bytes body(4 + 16 * 12, 0);
  body[1] = 16;
  body[2] = 1;
  body[3] = 7;
  for (std::size_t r = 0; r < 16; ++r) body[4 + 12 * r] = static_cast<std::uint8_t>(r + 1);
  g.udp_body[81] = body;
  Start({g});
  Attach(g);
  for (std::uint32_t row : {0u, 3u}) {
    std::uint8_t out[13];
    std::memset(out, 0xee, sizeof out);
    std::uint32_t enable = 0, extended = 0;
    ASSERT_EQ(dsc_GetAccessibleIP(session, row, &enable, &extended, out), kOk) << row;
    EXPECT_EQ(enable, 1u);
    EXPECT_EQ(extended, 7u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[12], 0xee);
  }
  auto sent = Udp(81);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 21u);
  EXPECT_EQ(sent[1][20], 3);
  std::uint32_t v = 0;
  std::uint8_t out[12];
  // All three outputs are required. One null pointer is enough for a refusal.
  EXPECT_EQ(dsc_GetAccessibleIP(session, 0, &v, nullptr, out), kBadArgument);
}

// Writes the low byte first whatever the host's byte order, so Le32(21) is 21, 0, 0, 0.
Bytes Le32(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

// Reply bodies are chosen by command and sub-code. The record passes the sub-code and an integer
// holding the address of its arguments, whose type depends on the sub-code: selector bytes, a
// block or a range, or 0 for none.
TEST_F(GatewayUdpRows, SubCodedReads) {
  auto g = Gateway("10.77.0.10", 1);
  g.sub_body[{90, 9}] = {0x19, 0x07, 0x26, 0x20};
  g.sub_body[{91, 41}] = {0x01, 0x02, 0x03, 0x04};
  g.sub_body[{90, 1}] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  Bytes echo = Le32(21);
  for (std::uint8_t i = 0; i < 8; ++i) echo.push_back(i + 1);
  g.sub_body[{90, 21}] = echo;
  g.sub_body[{90, 18}] = {21, 0};
  Bytes blocks(12 * 3, 0x5b);
  g.sub_body[{90, 5}] = blocks;
  g.sub_body[{91, 43}] = Bytes(2 * 4, 0x43);
  Bytes range = Le32(77);
  range.resize(4 + 12 * 2, 0x95);
  g.sub_body[{95, 2}] = range;
  Start({g});
  Attach(g);

  // The build value is four bytes. The fifth shows that no more is written.
  std::uint8_t date[5] = {0, 0, 0, 0, 0xee};
  ASSERT_EQ(dsc_GetFirmwareBuild90(session, date), kOk);
  EXPECT_EQ(GetLe32(date), 0x20260719u);
  EXPECT_EQ(date[4], 0xee);
  ASSERT_EQ(dsc_GetFirmwareBuild91(session, date), kOk);
  EXPECT_EQ(GetLe32(date), 0x04030201u);
  auto p90 = Udp(90);
  ASSERT_EQ(p90.size(), 1u);
  EXPECT_EQ(p90[0].size(), 24u);
  EXPECT_EQ(GetLe32(&p90[0][20]), 9u);

  // Selector bytes (1, 0, 1, 0): the values at 20 and 28 into slots 0 and 1.
  const std::uint8_t select[4] = {1, 0, 1, 0};
  std::uint32_t slots[4] = {0xee, 0xee, 0xee, 0xee};
  dsc_sub_record record{1, reinterpret_cast<std::uintptr_t>(select)};
  ASSERT_EQ(Dispatch(90, {.input = &record, .output = slots}), kTransportOk);
  // Selected values are packed together: the third value, 3, lands in slot 1, and slots 2 and 3
  // keep their old content. The request grows by the four selector bytes, from 24 to 28.
  EXPECT_EQ(slots[0], 1u);
  EXPECT_EQ(slots[1], 3u);
  EXPECT_EQ(slots[2], 0xeeu);
  EXPECT_EQ(Udp(90).back().size(), 28u);
  EXPECT_EQ(Udp(90).back()[26], 1);

  // Sub-code 21 checks the echo; a wrong one gives -21 and nothing.
  std::uint8_t eight[8] = {};
  record = {21, 0};
  ASSERT_EQ(Dispatch(90, {.input = &record, .output = eight}), kTransportOk);
  // The echo is checked but not handed on. Were it copied too, the last of the eight bytes would
  // be 4, not 8.
  EXPECT_EQ(eight[7], 8);
  // Sub-code 18 naming more than 20 pairs: 1 and nothing taken.
  std::uint8_t pairs[120];
  std::memset(pairs, 0xee, sizeof pairs);
  record = {18, 0};
  ASSERT_EQ(Dispatch(90, {.input = &record, .output = pairs}), kTransportOk);
  EXPECT_EQ(pairs[0], 0xee);

  // Block reads: n items of the sub-code's size.
  const std::uint8_t start[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  const std::uint8_t type = 4, count = 3;
  dsc_block90 block{start, &type, &count};
  Bytes items(12 * 3 + 1, 0xee);
  record = {5, reinterpret_cast<std::uintptr_t>(&block)};
  ASSERT_EQ(Dispatch(90, {.input = &record, .output = items.data()}), kTransportOk);
  EXPECT_EQ(items[35], 0x5b);
  EXPECT_EQ(items[36], 0xee);
  auto request = Udp(90).back();
  // The sub-code takes 20 to 23, the start 24 to 31, then come the type and the count, with two
  // more bytes making 36.
  ASSERT_EQ(request.size(), 36u);
  EXPECT_EQ(std::memcmp(&request[24], start, 8), 0);
  EXPECT_EQ(request[32], 4);
  EXPECT_EQ(request[33], 3);
  // Fewer items than asked arrive: nothing is taken.
  const std::uint8_t more = 4;
  // Four items of 12 bytes need 48, but the canned body still holds 36.
  block.count = &more;
  std::fill(items.begin(), items.end(), 0xee);
  EXPECT_EQ(Dispatch(90, {.input = &record, .output = items.data()}), kTransportBadLayout);
  EXPECT_EQ(items[0], 0xee);

  const std::uint32_t start91 = 0x100;
  const std::uint8_t two = 4;
  dsc_block91 block91{&start91, &type, &two};
  dsc_sub_record r91{43, reinterpret_cast<std::uintptr_t>(&block91)};
  ASSERT_EQ(Dispatch(91, {.input = &r91, .output = items.data()}), kTransportOk);
  EXPECT_EQ(items[7], 0x43);
  // The start is four bytes here, not eight, which makes this request four bytes shorter than the
  // one for 90.
  EXPECT_EQ(Udp(91).back().size(), 32u);

  // 95/2: the total and 12-byte items; more than one reply holds is refused.
  std::uint32_t total = 0;
  std::uint16_t first = 3, n = 2;
  dsc_range95 range95{&total, &first, &n};
  dsc_sub_record r95{2, reinterpret_cast<std::uintptr_t>(&range95)};
  ASSERT_EQ(Dispatch(95, {.input = &r95, .output = items.data()}), kTransportOk);
  EXPECT_EQ(total, 77u);
  EXPECT_EQ(items[23], 0x95);
  const auto sent95 = Udp(95).size();
  // The range holds a pointer to `n`, so changing `n` changes the next call. The unchanged request
  // count shows that the refusal comes before sending.
  n = 25;
  EXPECT_EQ(Dispatch(95, {.input = &r95, .output = items.data()}), kTransportFailed);
  EXPECT_EQ(Udp(95).size(), sent95);

  // Sub-codes outside the sub-tables: 0 and nothing sent.
  const auto before = sim->requests().size();
  for (auto [code, sub] : {std::pair{90, 22u}, {90, 0u}, {91, 33u}, {95, 3u}}) {
    dsc_sub_record unknown{sub, 0};
    EXPECT_EQ(Dispatch(static_cast<std::uint16_t>(code), {.input = &unknown, .output = items.data()}),
              kTransportFailed) << code << "/" << sub;
  }
  dsc_key_record key;
  key.key = 2;
  EXPECT_EQ(Dispatch(92, {.input = &key, .output = items.data()}), kTransportFailed);
  EXPECT_EQ(sim->requests().size(), before);
}

TEST_F(GatewayUdpRows, EchoMismatchAndKeyedReads) {
  auto g = Gateway("10.77.0.10", 1);
  // The reply echoes 20 to a request for sub-code 21.
  g.sub_body[{90, 21}] = Le32(20);
  Bytes build(16, 0x92);
  g.sub_body[{92, 1}] = build;
  g.sub_body[{92, 16}] = Bytes(8, 0);  // a reply of exactly 28 bytes
  Bytes key33(256, 0x33);
  g.sub_body[{92, 33}] = key33;
  Bytes key48(8 + 65, 0x48);
  g.sub_body[{92, 48}] = key48;
  Start({g});
  Attach(g);
  std::uint8_t eight[8];
  std::memset(eight, 0xee, sizeof eight);
  dsc_sub_record record{21, 0};
  EXPECT_EQ(Dispatch(90, {.input = &record, .output = eight}), kTransportRefused);
  EXPECT_EQ(eight[0], 0xee);

  std::uint8_t record92[16];
  std::memset(record92, 0xee, sizeof record92);
  ASSERT_EQ(dsc_GetFirmwareBuild92(session, record92), kOk);
  EXPECT_EQ(record92[15], 0x92);
  auto sent = Udp(92);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 28u);
  EXPECT_EQ(sent[0][20], 1);
  EXPECT_EQ(sent[0][24], 1);  // class 1
  EXPECT_EQ(sent[0][26], 1);

  Bytes big(14376, 0xee);
  dsc_key_record key;
  key.key = 16;
  // A reply of just eight bytes after offset 20 has no content for this key, so it is refused and
  // the buffer stays as it was.
  EXPECT_EQ(Dispatch(92, {.input = &key, .output = big.data()}), kTransportBadLayout);
  EXPECT_EQ(big[0], 0xee);

  key.key = 33;
  key.extra = 0x17;
  ASSERT_EQ(Dispatch(92, {.input = &key, .output = big.data()}), kTransportOk);
  EXPECT_EQ(big[255], 0x33);
  EXPECT_EQ(big[256], 0xee);
  // For this key `extra` lengthens the request from 28 to 30 bytes and starts at offset 28.
  EXPECT_EQ(Udp(92).back().size(), 30u);
  EXPECT_EQ(Udp(92).back()[28], 0x17);

  key.key = 48;
  // For key 48 the buffer is input as well as output, so its first byte must be set before the
  // call. `extra` still holds 0x17, yet byte 28 of the request is 5. The 65 bytes after the
  // reply's first eight then overwrite the index.
  big[0] = 5;  // the index goes out with the request
  ASSERT_EQ(Dispatch(92, {.input = &key, .output = big.data()}), kTransportOk);
  EXPECT_EQ(big[64], 0x48);
  EXPECT_EQ(Udp(92).back().size(), 32u);
  EXPECT_EQ(Udp(92).back()[28], 5);
}

}  // namespace
}  // namespace plugins::gateway
