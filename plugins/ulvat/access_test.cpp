/*
 * Checks how lists of allowed addresses move between comma-separated texts and device records, in
 * both directions. Three texts (states, addresses, netmasks) are split into fields, and fields at
 * the same position make one row of either the legacy binary record or the secure text record.
 * Replies go the other way, into texts with one comma-ended field per row. Between the two sit the
 * rules that derive the row count and byte order from a device's view and apid.
 */
#include "plugins/ulvat/access.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace plugins::ulvat {
namespace {

// Since empty fields vanish, later fields move up: "1,,0" gives two fields, not three. A caller
// that wants to leave a row blank has to write NULL there, or the three texts no longer line up.
TEST(UlvatAccess, RowFields) {
  struct Case {
    const char* text;
    std::vector<std::string> fields;
  } cases[] = {
      {"1,NULL,0", {"1", "NULL", "0"}},
      {"1,,0", {"1", "0"}},  // an empty field takes no row
      {",,1,", {"1"}},
      {"", {}},
      {nullptr, {}},
      {"10.0.0.1", {"10.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitRowFields(c.text), c.fields) << (c.text ? c.text : "null");
  // A text is taken up to its limit only.
  std::string longer(kAccessTextLimit - 1, 'x');
  // The text is now one character over the limit, so the 'y' is the last character kept and the
  // 'z' is dropped.
  longer += "yz";
  EXPECT_EQ(SplitRowFields(longer.c_str()), std::vector<std::string>{longer.substr(0, kAccessTextLimit)});
}

// Addresses are stored in network order, just as inet_addr returns them. A NULL field leaves zero
// in its row, and row 2 shows that a disabled row still keeps its address and netmask.
TEST(UlvatAccess, LegacyRowsFromTheTexts) {
  LegacyAccessRows rows = BuildLegacyRows("1,NULL,0", "10.0.0.1,NULL,10.0.0.3", "255.0.0.0,NULL,255.255.255.0");
  EXPECT_EQ(rows[0].enable, 1u);
  EXPECT_EQ(rows[0].address, inet_addr("10.0.0.1"));
  EXPECT_EQ(rows[0].netmask, inet_addr("255.0.0.0"));
  EXPECT_EQ(rows[1].enable, 0u);
  EXPECT_EQ(rows[1].address, 0u);
  EXPECT_EQ(rows[1].netmask, 0u);
  EXPECT_EQ(rows[2].enable, 0u);
  EXPECT_EQ(rows[2].address, inet_addr("10.0.0.3"));
  EXPECT_EQ(rows[2].netmask, inet_addr("255.255.255.0"));
  for (std::size_t i = 3; i < kLegacyAccessRows; ++i) EXPECT_EQ(rows[i].enable | rows[i].address | rows[i].netmask, 0u);

  // Not dotted: all ones; beyond 24 fields: ignored.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "1,";
  // inet_addr itself would accept "10.1" as a short form, so the all-ones result shows that four
  // dotted parts are demanded. The null netmask text is allowed.
  rows = BuildLegacyRows(many.c_str(), "host.example,10.1", nullptr);
  EXPECT_EQ(rows[0].address, 0xffffffffu);
  EXPECT_EQ(rows[1].address, 0xffffffffu);
  EXPECT_EQ(rows[23].enable, 1u);
}

TEST(UlvatAccess, SecureRecordFromTheTexts) {
  secure::sdsc_accessible_ip_rows record;
  BuildSecureRecord(1, "1,NULL,0", "10.0.0.1,NULL,10.0.0.3", "255.0.0.0,NULL,255.255.255.0", &record);
  EXPECT_EQ(record.enabled, 1);
  // The id is the row's position counted from 1, and 0 marks a row that is not in use.
  EXPECT_EQ(record.ipv4[0].id, 1);
  EXPECT_EQ(record.ipv4[0].enabled, 1);
  EXPECT_STREQ(record.ipv4[0].address, "10.0.0.1");
  EXPECT_STREQ(record.ipv4[0].netmask, "255.0.0.0");
  EXPECT_EQ(record.ipv4[1].id, 0);
  EXPECT_STREQ(record.ipv4[1].address, "");
  EXPECT_EQ(record.ipv4[2].id, 3);
  EXPECT_EQ(record.ipv4[2].enabled, 0);
  EXPECT_STREQ(record.ipv4[2].netmask, "255.255.255.0");
  // Texts go as written, cut to 40 characters.
  std::string host(50, 'h');
  // Unlike the legacy record, no address is parsed here, so "not a mask" arrives unchanged.
  BuildSecureRecord(0, "1", host.c_str(), "not a mask", &record);
  EXPECT_EQ(std::string(record.ipv4[0].address), host.substr(0, 40));
  EXPECT_STREQ(record.ipv4[0].netmask, "not a mask");
  EXPECT_EQ(record.ipv4[1].id, 0);
  // 32 rows are taken, the 33rd field is not.
  std::string on, hosts;
  for (int n = 1; n <= 33; ++n) {
    on += "1,";
    hosts += "10.0.1." + std::to_string(n) + ",";
  }
  // Field n lands at index n - 1, so index 31 holds id 32 and 10.0.1.32. The empty netmask text
  // does not stop the rows from being filled.
  BuildSecureRecord(1, on.c_str(), hosts.c_str(), "", &record);
  EXPECT_EQ(record.ipv4[16].id, 17);
  EXPECT_EQ(record.ipv4[31].id, 32);
  EXPECT_EQ(record.ipv4[31].enabled, 1);
  EXPECT_STREQ(record.ipv4[31].address, "10.0.1.32");
  EXPECT_STREQ(record.ipv4[31].netmask, "");
}

// Reading needs the apid as well as the view: view 2 reads 16 rows unswapped for one apid and 24
// swapped for another, while writing takes 24 for both. View 0x101 does not behave like view 1, so
// the bits above the low byte count.
TEST(UlvatAccess, RowCountsAndByteOrder) {
  struct Case {
    std::uint32_t view, apid;
    std::size_t write, read;
    bool swapped;
  } cases[] = {
      {1, 0x80002101, 16, 16, false}, {3, 0x80002101, 24, 24, true},  {4, 0x80002101, 16, 16, true},
      {2, 0x80003660, 24, 16, false}, {2, 0x80005217, 24, 24, true},  {0, 0x80002101, 24, 24, true},
      {0x101, 0x80002101, 24, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    EXPECT_EQ(AccessWriteRows(c.view), c.write);
    EXPECT_EQ(AccessReadRows(c.view, c.apid), c.read);
    EXPECT_EQ(AccessSwapped(c.view, c.apid), c.swapped);
  }
}

TEST(UlvatAccess, LegacyResultTexts) {
  std::vector<LegacyAccessRow> rows(24);
  rows[0] = {1, __builtin_bswap32(inet_addr("10.0.0.1")), __builtin_bswap32(0xffffffffu)};
  // All ones as an address prints as an empty field, yet as a netmask in row 0 it prints as
  // 255.255.255.255. The enable value 2 reads as Disable.
  rows[1] = {2, 0xffffffffu, 0};
  AccessTexts t = LegacyAccessTexts(1, 6, rows, true);
  EXPECT_EQ(t.list, "Enable");
  EXPECT_EQ(t.extended, "Enable");
  EXPECT_EQ(t.states, "Enable," + [] {
    std::string s;
    for (int i = 0; i < 23; ++i) s += "Disable,";
    return s;
  }());
  EXPECT_EQ(t.addresses, "10.0.0.1," + std::string(23, ','));
  EXPECT_EQ(t.netmasks, "255.255.255.255," + std::string(23, ','));
  const char* extended[] = {"Ignore", "Disable", "Enable", "Ignore"};
  for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(LegacyAccessTexts(0, x, {}, false).extended, extended[x]);
  EXPECT_EQ(LegacyAccessTexts(-1, 0, {}, false).list, "Disable");
  // Unswapped rows are read as they came.
  rows.assign(1, {1, inet_addr("192.168.1.2"), inet_addr("255.255.0.0")});
  t = LegacyAccessTexts(0, 0, rows, false);
  EXPECT_EQ(t.addresses, "192.168.1.2,");
  EXPECT_EQ(t.netmasks, "255.255.0.0,");
}

TEST(UlvatAccess, SecureResultTextsStayInTheirArea) {
  secure::sdsc_accessible_ip record{};
  record.enabled = 1;
  std::snprintf(record.ipv4[0].address, sizeof record.ipv4[0].address, "10.0.0.1");
  std::snprintf(record.ipv4[0].netmask, sizeof record.ipv4[0].netmask, "255.0.0.0");
  record.ipv4[0].enabled = 1;
  AccessTexts t = SecureAccessTexts(record);
  EXPECT_EQ(t.list, "Enable");
  EXPECT_EQ(t.extended, "Ignore");
  EXPECT_EQ(t.addresses, "10.0.0.1," + std::string(15, ','));
  EXPECT_EQ(t.netmasks, "255.0.0.0," + std::string(15, ','));
  // Sixteen rows of 40 characters would need 656: the text is cut.
  for (auto& row : record.ipv4) std::memset(row.address, 'a', 40);
  t = SecureAccessTexts(record);
  // One byte of the area is left for the terminator.
  EXPECT_EQ(t.addresses.size(), kAccessResultArea - 1);
}

}  // namespace
}  // namespace plugins::ulvat
