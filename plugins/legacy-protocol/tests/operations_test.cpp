// Settings operations against stand-in devices: argument checks that send
// nothing, the per-port and list rows, the 122 family and the accessible-IP
// runs of both command sets.
#include "plugins/legacy-protocol/operations.hpp"

#include <cstring>
#include <functional>
#include <string>

#include "plugins/legacy-protocol/login.hpp"
#include "plugins/legacy-protocol/tests/session_lab.hpp"
#include "plugins/legacy-protocol/transport.hpp"

namespace plugins::legacy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using plugins::testing::LegacyDevice;

class LegacyOperations : public SessionLab {};

// Arguments out of range must be refused before any request leaves. The first four calls are made
// without a login: the two Locate values fail as such, and the two setters report the missing
// login.
TEST_F(LegacyOperations, RefusedArgumentsSendNothing) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  std::uint32_t value = 0;
  EXPECT_EQ(dsc_Locate(handle, 128), kFailed);
  EXPECT_EQ(dsc_Locate(handle, 129), kFailed);
  EXPECT_EQ(dsc_SetIP(handle, 1, Ip("10.77.0.30")), kNotLoggedIn);
  EXPECT_EQ(dsc_SetTimeZone(handle, 1, 2), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  // Drops the login's own frames, so that the list below can be expected to be empty.
  sim->ClearRequests();
  // The calls run while the array is being filled, so the single look at the requests afterwards
  // covers all of them. The PPP case passes a one-character string as its rows, which works only
  // because the count of 17 is refused before a row is read.
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"SetIP .0", dsc_SetIP(handle, 1, Ip("10.77.0.0"))},
      {"SetIP .255", dsc_SetIP(handle, 1, Ip("10.77.0.255"))},
      {"SetDNS port 0", dsc_SetDNS(handle, 0, 1, 2)},
      {"GetIP port 257", dsc_GetIP(handle, 257, &value)},
      {"GetIP port -1", dsc_GetIP(handle, -1, &value)},
      {"SetName 41", dsc_SetName(handle, std::string(41, 'n').c_str())},
      {"serial port 17", dsc_SetSerialItem50(handle, 17, 1)},
      {"PPP rows 17", dsc_SetPPPTable(handle, 17, reinterpret_cast<const std::uint8_t*>("x"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, kBadArgument) << c.what;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sim->requests().empty());
  // Port 255 and a DNS read of port 0 reach the device.
  EXPECT_EQ(dsc_GetIP(handle, 255, &value), kOk);
  std::uint32_t a = 0, b = 0;
  EXPECT_EQ(dsc_GetDNS(handle, 0, &a, &b), kOk);
  EXPECT_EQ(Sent(4800).size(), 2u);
}

TEST_F(LegacyOperations, PerPortReadOfAllPortsKeepsSixteenEntries) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  // A 4-byte head and 20 entries of 8 bytes, more than the 16 a caller has room for. Body byte i
  // holds i, so a copied byte tells where it came from.
  Bytes body(4 + 20 * 8, 0);
  body[1] = 20;  // ports the device counts
  for (std::size_t i = 4; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
  d.udp_body[49] = body;
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  // Room for 17 entries: the last one is a guard that must keep its 0xee.
  Bytes out(17 * 8, 0xee);
  EXPECT_EQ(dsc_GetSerialSetting(handle, 0, 3, out.data()), kOk);
  EXPECT_EQ(out[0], 4);
  // Entry 15 starts at byte 4 + 120 = 124 of the body. Entry 16 would have put 132 into the guard.
  EXPECT_EQ(out[15 * 8], 4 + 15 * 8);
  EXPECT_EQ(out[16 * 8], 0xee);
  auto sent = Sent(4800);
  ASSERT_EQ(sent.size(), 1u);
  // The 20 bytes of a plain request, then the port (0 for all) and the item asked for.
  EXPECT_EQ(sent[0].size(), 22u);
  EXPECT_EQ(sent[0][20], 0);
  EXPECT_EQ(sent[0][21], 3);
}

TEST_F(LegacyOperations, PagedListStopsOnPageZero) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  // Two entries of 16 bytes behind a 4-byte head, filled with 0xab so that copied bytes differ
  // from both zero and the caller's 0xee.
  Bytes body(4 + 2 * 16, 0xab);
  body[0] = 2;
  body[1] = 0;
  body[2] = 0;  // page 0: the last
  body[3] = 0;
  d.udp_body[29] = body;
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  std::vector<std::uint8_t> entries(10 * 16, 0xee);
  dsc_list_output out{0, entries.data()};
  Operation op;
  op.main_code = 29;
  op.args = {10, 0, nullptr, &out};
  EXPECT_EQ(RunOperation(handle, op), kOk);
  EXPECT_EQ(out.count, 2u);
  EXPECT_EQ(entries[14], 0xab);
  EXPECT_EQ(entries[15], 0) << "the 16th byte of an entry is not taken";
  // The buffer was 0xee throughout, so a zero here shows that the entries past the count are
  // cleared and not left as they were.
  EXPECT_EQ(entries[32], 0);
  EXPECT_EQ(Sent(4800).size(), 1u);
}

TEST_F(LegacyOperations, FamilyListLongerThanAllowedCopiesNothing) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  // After the eight header bytes comes the count 3, low byte first, and then the values 7, 8 and
  // 9.
  d.udp_body[122] = {1, 0, 0, 0, 2, 0, 5, 0, 3, 0, 7, 0, 8, 0, 9, 0};
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  std::uint16_t count = 0xeeee, values[3] = {0xeeee, 0xeeee, 0xeeee};
  // Room for two against a count of three: the read fails as a whole, and neither the count nor
  // the first value is touched. With room for three the same answer is taken.
  EXPECT_EQ(dsc_GetPasswordPolicy(handle, 2, &count, values), kFailed);
  EXPECT_EQ(count, 0xeeee);
  EXPECT_EQ(values[0], 0xeeee);
  EXPECT_EQ(dsc_GetPasswordPolicy(handle, 3, &count, values), kOk);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(values[2], 9);
  auto sent = Sent(4800);
  ASSERT_EQ(sent.size(), 2u);
  // The caller's limit, 2, travels in the request behind the family header, yet the device may
  // answer with more, so the reply's count has to be checked as well.
  EXPECT_EQ(Bytes(sent[0].begin() + 20, sent[0].end()), (Bytes{1, 0, 0, 0, 2, 0, 5, 0, 2, 0}));
}

TEST_F(LegacyOperations, FamilyWriteNeedsStatusOneAndABodyOfEight) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  const std::uint16_t values[2] = {4, 5};
  struct Case {
    std::uint8_t length, status;
    // Success takes both conditions. A length of 4 fails even with status 1, and status 0 or 253
    // fails even with a length of 8; all failures come out as the same kFailed.
    int result;
  } cases[] = {{8, 1, kOk}, {4, 1, kFailed}, {8, 0, kFailed}, {8, 253, kFailed}};
  for (const auto& c : cases) {
    sim->Change(0, [&](LegacyDevice& dev) {
      dev.family_length = c.length;
      dev.tcp_status = c.status;
    });
    sim->ClearRequests();
    // The casts make the two bytes print as numbers; a stream would show them as characters.
    EXPECT_EQ(dsc_SetPasswordPolicy(handle, 2, values), c.result) << int(c.length) << " " << int(c.status);
    auto sent = Sent(4900);
    ASSERT_EQ(sent.size(), 1u);
    // The frame is the same in all four cases, since the outcome is decided by the reply: family
    // header, count 2, then the values 4 and 5.
    EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].end()), (Bytes{1, 0, 0, 0, 2, 0, 5, 0, 2, 0, 4, 0, 5, 0}));
  }
}

// The whole table is sent even when one row is in use, so that rows left from an earlier list are
// overwritten. Byte 5 of a frame is the row's index, and the 17th frame carries the enable value.
TEST_F(LegacyOperations, MainSetAccessibleListGoesAsSixteenRowsAndAClosingRow) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  dsc_ip_row rows[16] = {};
  rows[0] = {1, Ip("10.77.0.0"), Ip("255.255.255.0")};
  EXPECT_EQ(dsc_SetAccessibleIP(handle, 1, rows), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  sim->ClearRequests();
  EXPECT_EQ(dsc_SetAccessibleIP(handle, 1, rows), kOk);
  auto sent = Sent(4900);
  ASSERT_EQ(sent.size(), 17u);
  for (std::size_t r = 0; r < 16; ++r) {
    EXPECT_EQ(sent[r][0], 81);
    EXPECT_EQ(sent[r][4], 1);
    EXPECT_EQ(sent[r][5], r);
  }
  EXPECT_EQ(sent[0][8], 1);
  EXPECT_EQ(sent[16][4], 1);
  EXPECT_EQ(sent[16][5], 0);
  sim->ClearRequests();
  EXPECT_EQ(dsc_SetIPFilterWithPlus(handle, 0, 0x0102, rows), kOk);
  sent = Sent(4900);
  ASSERT_EQ(sent.size(), 17u);
  // The closing row holds the enable value 0 and then 0x0102 with its low byte first, as 2, 1.
  EXPECT_EQ(Bytes(sent[16].begin() + 4, sent[16].begin() + 8), (Bytes{0, 0, 2, 1}));
  // A failing row ends the run before the closing row.
  sim->Change(0, [](LegacyDevice& dev) { dev.tcp_status = 251; });
  sim->ClearRequests();
  EXPECT_EQ(dsc_SetAccessibleIP(handle, 1, rows), kBadArgument);
  EXPECT_EQ(Sent(4900).size(), 1u);
}

// Number 0 asks for all records. The first answer gives the count, and the reads go on from record
// 1 to the smaller of that count and the caller's capacity: a count of 3 with room for 2 makes two
// reads.
TEST_F(LegacyOperations, RecordReadsOfNumberZeroReadOneToTheCountWithinTheCallersRows) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  Bytes record114(1864, 0);
  record114[2] = 3;  // the count, at 6 of the frame
  Bytes record118(44, 0);
  record118[2] = 3;
  record118[4] = 0x77;
  d.tcp_body[114] = record114;
  d.tcp_body[118] = record118;
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  struct Case {
    int code;
    std::size_t capacity, reads;
  } cases[] = {{114, 16, 3}, {114, 2, 2}, {118, 16, 3}, {118, 1, 1}};
  for (const auto& c : cases) {
    sim->ClearRequests();
    // One byte more than 116 for each record of capacity; it must still be 0xee after the run.
    Bytes records(116 * c.capacity + 1, 0xee);
    dsc_masked_records masked{0, 0, records.data(), c.capacity, "sixteen-chars-pw"};
    dsc_records plain{0, 0, records.data(), c.capacity};
    Operation op;
    // Although these are reads, the operation runs as a write: it needs the login, and its frames
    // are found on port 4900.
    op.kind = OperationKind::kWrite;
    op.main_code = c.code;
    // The two structures are unrelated types, so one branch is cast to const void* to give the
    // conditional a common type.
    op.args.input = c.code == 114 ? static_cast<const void*>(&masked) : &plain;
    EXPECT_EQ(RunOperation(handle, op), kOk) << c.code;
    EXPECT_EQ(c.code == 114 ? masked.count : plain.count, c.reads) << c.code;
    auto sent = Sent(4900);
    ASSERT_EQ(sent.size(), c.reads) << c.code;
    // Byte 4 of the frame is the record's number, counted from 1.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i][4], i + 1) << c.code;
    EXPECT_EQ(records.back(), 0xee) << c.code;
    if (c.code == 118) {
      EXPECT_EQ(records[0], 0x77);
    }
  }
}

// The fourth byte of a frame is the length of what follows the 4-byte head. Numbers go low byte
// first, so 0x11223344 becomes 44 33 22 11, while IP addresses keep their written order. The seven
// option bytes are padded with five zeros to make a body of 16. Of the first LLDP value, 0x0101,
// only the low byte is sent, as 1, 0.
TEST_F(LegacyOperations, SettersSendTheirRowsLayouts) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  std::uint8_t option2[7] = {1, 2, 3, 4, 5, 6, 7};
  std::uint16_t lldp[2] = {0x0101, 0x0302};
  struct Case {
    const char* what;
    std::function<int()> call;
    Bytes frame;
  } cases[] = {
      {"time zone", [&] { return dsc_SetTimeZone(handle, 0x11223344, 5); },
       {28, 1, 0, 8, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0}},
      {"ip", [&] { return dsc_SetIP(handle, 2, Ip("10.77.0.31")); }, {33, 1, 0, 6, 10, 77, 0, 31, 2, 0}},
      {"dns", [&] { return dsc_SetDNS(handle, 255, Ip("1.2.3.4"), Ip("5.6.7.8")); },
       {39, 1, 0, 12, 255, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"serial", [&] { return dsc_SetSerialSetting(handle, 3, 13, 3, 0); }, {49, 1, 0, 4, 3, 13, 3, 0}},
      {"option 2", [&] { return dsc_SetOPModeOption2(handle, 4, option2); },
       {77, 1, 0, 16, 4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0}},
      {"item 68", [&] { return dsc_SetOPModeItem68(handle, 1, 0x0203); }, {68, 1, 0, 8, 1, 0, 0, 0, 3, 2, 0, 0}},
      {"save", [&] { return dsc_SaveAndRestart_Ex(handle, 0, 2); }, {2, 1, 0, 2, 2, 0}},
      {"lldp", [&] { return dsc_SetLLDP(handle, lldp); },
       {122, 1, 0, 12, 1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 2, 3}},
  };
  // Here the calls wait inside lambdas until the loop runs them, so the cleared list holds the
  // frame of one setter at a time.
  for (const auto& c : cases) {
    sim->ClearRequests();
    EXPECT_EQ(c.call(), kOk) << c.what;
    auto sent = Sent(4900);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0], c.frame) << c.what;
  }
}

TEST_F(LegacyOperations, ReadsTakeTheirRowsFields) {
  LegacyDevice d = MainDevice("10.77.0.10", 1);
  d.udp_body[25] = {0x34, 0x12};
  d.udp_body[28] = {1, 0, 0, 0, 9, 0, 0, 0};
  d.udp_body[16] = Bytes(40, 'n');
  d.udp_body[22] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 5, 0};
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  std::uint32_t console = 0, zone = 0, index = 0;
  EXPECT_EQ(dsc_GetConsole(handle, &console), kOk);
  EXPECT_EQ(console, 0x34u) << "only the low 8 bits";
  EXPECT_EQ(dsc_GetTimeZone(handle, &zone, &index), kOk);
  EXPECT_EQ(zone, 1u);
  EXPECT_EQ(index, 9u);
  // The device sends 40 characters without a terminator; the 41st place is for the zero that the
  // read has to add.
  char name[41];
  EXPECT_EQ(dsc_GetName(handle, name), kOk);
  EXPECT_EQ(std::string(name), std::string(40, 'n'));
  std::uint32_t info[4] = {};
  EXPECT_EQ(dsc_GetKernelInfo(handle, info), kOk);
  EXPECT_EQ(info[2], 3u);
  // The last four bytes, 4, 0, 5, 0, are read as one number with the low byte first.
  EXPECT_EQ(info[3], 0x00050004u);
}

TEST_F(LegacyOperations, SecondSetLocateStoresTheChallengeEvenWhenNoAnswerCame) {
  LegacyDevice d = SecondDevice("10.77.0.12", 3);
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  EXPECT_EQ(dsc_Locate(handle, 1), kOk);
  EXPECT_EQ(AttachedSession(handle)->device->apid, Device().challenge);
  // On this command set the fourth byte counts the whole frame, head included: 10.
  EXPECT_EQ(Sent(1029).back(), (Bytes{49, 0, 0, 10, 0, 0, 3, 0, 0, 0}));
  sim->Change(0, [](LegacyDevice& dev) { dev.silent = true; });
  // Shortens the wait to 100 ms and one try, since the device now stays silent.
  dsc_SetTimeout(handle, 100, 1);
  EXPECT_EQ(dsc_Locate(handle, 0), kTimeout);
  // The earlier challenge must not survive a request without an answer: the stored value becomes
  // 0, so a later digest cannot be built on the old one.
  EXPECT_EQ(AttachedSession(handle)->device->apid, 0u);
}

TEST_F(LegacyOperations, Ipv6SettingsGoAsCommand121WithoutTemporaryEntries) {
  int handle = Attach({MainDevice("10.77.0.10", 1)});
  ASSERT_GE(handle, 0);
  EXPECT_EQ(dsc_SetIP_V6(handle, 1, "2001:db8::10"), kNotLoggedIn);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  // The refusals that follow are bad address text, a prefix length of 0 and port 300. None may
  // reach the device, so the login's frames are cleared first.
  sim->ClearRequests();
  EXPECT_EQ(dsc_SetIP_V6(handle, 1, "not-an-address"), kBadArgument);
  EXPECT_EQ(dsc_SetPrefixLength_V6(handle, 1, 0), kBadArgument);
  EXPECT_EQ(dsc_SetGateway_V6(handle, 300, "2001:db8::1"), kBadArgument);
  EXPECT_TRUE(sim->requests().empty());
  EXPECT_EQ(dsc_SetIP_V6(handle, 1, "2001:db8::10"), kOk);
  EXPECT_EQ(dsc_SetPrefixLength_V6(handle, 1, 64), kOk);
  sim->Change(0, [](LegacyDevice& dev) { dev.tcp_status = 252; });
  EXPECT_EQ(dsc_SetGateway_V6(handle, 1, "2001:db8::1"), kStatus252);
  auto sent = Sent(4900);
  ASSERT_EQ(sent.size(), 3u);
  // A 4-byte head, 8 bytes of family header and item, the 16-byte address and the 2-byte port make
  // 30.
  EXPECT_EQ(sent[0].size(), 30u);
  EXPECT_EQ(Bytes(sent[0].begin() + 8, sent[0].begin() + 14), (Bytes{0, 2, 0, 1, 0x20, 0x01}));
  // Byte 11 names the setting: 1 for the address, 2 for the prefix length and 3 for the gateway.
  // After it come the length 64 and port 1, low byte first.
  EXPECT_EQ(sent[1], (Bytes{121, 1, 0, 12, 1, 0, 0, 0, 0, 2, 0, 2, 64, 0, 1, 0}));
  EXPECT_EQ(sent[2][11], 3);
}

TEST_F(LegacyOperations, SecondSetDeviceListsNameAndModesGoThroughItsOwnCommands) {
  LegacyDevice d = SecondDevice("10.77.0.12", 3);
  d.name = "Tessvo";
  d.modes.fill(18);
  // Accessible-IP block: count 3, the middle row's address 0.
  Bytes block(406, 0);
  block[4] = 3;
  // Rows are 10 bytes long and start at byte 6: address, mask 4 bytes on, flag 8 bytes on. Row 1
  // thus has its address at 16, its mask at 20 and its flag at 24.
  auto row = [&](std::size_t i, const char* address, std::uint16_t flag) {
    std::uint32_t a = Ip(address), m = Ip("255.255.255.0");
    std::memcpy(&block[6 + 10 * i], &a, 4);
    std::memcpy(&block[10 + 10 * i], &m, 4);
    block[14 + 10 * i] = static_cast<std::uint8_t>(flag);
  };
  row(0, "10.77.0.1", 1);
  row(1, "0.0.0.0", 1);
  row(2, "10.77.0.2", 1);
  d.second_body[59] = block;
  int handle = Attach({d});
  ASSERT_GE(handle, 0);
  ASSERT_EQ(dsc_Login(handle, "sixteen-chars-pw"), kOk);
  std::uint8_t info[16];
  ASSERT_EQ(dsc_GetKernelInfo(handle, info), kOk);

  char name[41];
  EXPECT_EQ(dsc_GetName(handle, name), kOk);
  EXPECT_STREQ(name, "Tessvo");
  // The limit is lower than on the main set, where a name of 40 characters still fits.
  EXPECT_EQ(dsc_SetName(handle, std::string(31, 'n').c_str()), kBadArgument);

  std::uint32_t enable = 0;
  dsc_ip_row rows[16];
  EXPECT_EQ(dsc_GetAccessibleIP(handle, 0, &enable, rows), kOk);
  EXPECT_EQ(enable, 1u);
  EXPECT_EQ(Text(rows[0].address), "10.77.0.1");
  // The row with address 0 is skipped and the next one moves up, so the caller gets two rows in a
  // block without a gap, followed by a cleared one.
  EXPECT_EQ(Text(rows[1].address), "10.77.0.2");
  EXPECT_EQ(rows[2].address, 0u);

  std::int32_t modes[16] = {};
  EXPECT_EQ(dsc_GetOPMode(handle, 0, modes), kOk);
  EXPECT_EQ(modes[15], 2) << "18 reads as 2";
  EXPECT_EQ(dsc_SetOPMode(handle, 0, 3), kOk);
  // Port 0 stands for all ports, so the session's own copy of the modes has to change in all its
  // places, not just in the first.
  for (std::uint8_t m : AttachedSession(handle)->second_set.modes) EXPECT_EQ(m, 3);

  sim->ClearRequests();
  EXPECT_EQ(dsc_Locate(handle, 2), 2);  // another value sends nothing and is the result
  EXPECT_TRUE(Sent(1029).empty());
  EXPECT_EQ(dsc_Locate(handle, 1), kOk);
  // Checked last, so it covers the digests of all the requests made in this test.
  EXPECT_EQ(Device().refused, 0);
}

}  // namespace
}  // namespace plugins::legacy
