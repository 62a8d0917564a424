/*
 * Checks the texts and nodes built from device entries, without any device or network. Entries are
 * filled by hand, turned into summaries, and compared field by field or as the whole record text.
 * The cases lean on the edges: fallback addresses, missing records, text that would close a CDATA
 * section, and text too long for its field.
 */
#include "plugins/ulvat/record.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/network.hpp"
#include "plugins/ulvat/models.hpp"

namespace plugins::ulvat {
namespace {

// The first case leaves out a zero patch, the second shows hex letters and the reversed, padded
// date, and the third shows that an all-zero version still gives a text.
TEST(UlvatRecord, FirmwareTexts) {
  struct Case {
    std::uint32_t version;
    std::uint8_t date[4];
    const char* text;
  } cases[] = {
      {0x01020000, {0x0f, 0x0c, 0x13, 0x14}, "V1.2build20191215"},
      {0x0a0b0c00, {1, 2, 3, 4}, "Va.b.cbuild04030201"},
      {0, {0, 0, 0, 0}, "V0.0build00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(firmware_text(c.version, c.date), c.text);
}

TEST(UlvatRecord, LegacyRecordText) {
  LegacyDeviceEntry e;
  const ModelInfo& m = ModelTable()[1];
  e.device.apid = m.apid;
  e.device.hwid = m.hwid;
  // Only the first port's address is set here, so it must be shown; once the main address is set
  // further down, that one has to win.
  e.device.lan1_address = inet_addr("10.0.0.9");
  std::uint8_t mac[6] = {0x00, 0x90, 0xe8, 0x0a, 0xbc, 0xde};
  std::memcpy(e.device.mac, mac, 6);
  e.netmask = inet_addr("255.255.255.0");
  // All-ones must come out as empty text, just like the DNS addresses that were never set.
  e.gateway = 0xffffffffu;
  e.kernel_serial = 0xfffffffeu;
  e.kernel_flags = 3;
  e.firmware_version = 0x02010000;
  // The name holds the sequence that ends a CDATA section; it must be split after the two
  // brackets, so the second section starts with the > sign.
  std::string text = FormatUlvatDev(fill_legacy_summary(e, "gw]]>1", "hall"));
  EXPECT_EQ(text, std::string("<Ulvat_DEV><ip><![CDATA[10.0.0.9]]></ip><model><![CDATA[") + m.name +
                      "]]></model><mac><![CDATA[0090E80ABCDE]]></mac><netmask><![CDATA[255.255.255.0]]></netmask>"
                      "<gateway><![CDATA[]]></gateway><dns1><![CDATA[]]></dns1><serial><![CDATA[-2]]></serial>"
                      "<dns2><![CDATA[]]></dns2><svrflag><![CDATA[1]]></svrflag>"
                      "<firmware><![CDATA[V2.1build00000000]]></firmware><name><![CDATA[gw]]]]><![CDATA[>1]]></name>"
                      "<location><![CDATA[hall]]></location><fromLib><![CDATA[dsci]]></fromLib></Ulvat_DEV>");
  // Twelve characters are copied without a terminator, so the test fails if the serial is read as
  // a C string.
  std::memcpy(e.serial, "ABCDEFGHIJKL", 12);
  e.serial_kind = 12;
  e.device.address = inet_addr("10.0.0.10");
  Summary s = fill_legacy_summary(e, "", "");
  EXPECT_EQ(s.serial, "ABCDEFGHIJKL");
  EXPECT_EQ(s.ip, "10.0.0.10");
}

TEST(UlvatRecord, SecureRecordFields) {
  secure::sdsc_device r;
  std::snprintf(r.model, sizeof r.model, "RK-6100");
  r.lan1_reported = inet_addr("10.0.0.1");
  r.lan2 = inet_addr("10.1.0.1");
  std::uint8_t mac[6] = {1, 2, 3, 4, 5, 0xab};
  std::memcpy(r.lan1_mac, mac, 6);
  // With both records null, serial and firmware must be asterisks, and the address must come from
  // the reported value because lan1 is 0.
  Summary s = fill_secure_summary(r, nullptr, nullptr);
  EXPECT_EQ(s.ip, "10.0.0.1");
  EXPECT_EQ(s.mac, "0102030405AB");
  EXPECT_EQ(s.serial, "**********");
  EXPECT_EQ(s.firmware, "**********");
  EXPECT_EQ(s.svrflag, "1");
  EXPECT_EQ(s.from_lib, "sdsciV1");
  r.lan_selector = 2;
  std::snprintf(r.api_path, sizeof r.api_path, "mdns");
  secure::sdsc_network_setting net{};
  std::snprintf(net.ipv4[0].netmask, sizeof net.ipv4[0].netmask, "255.0.0.0");
  std::snprintf(net.dns[1], sizeof net.dns[1], "8.8.8.8");
  // Only the serial is filled in, so the firmware must still be asterisks although the record
  // itself is present.
  secure::sdsc_system_info info{};
  std::snprintf(info.serial_number, sizeof info.serial_number, "S123");
  s = fill_secure_summary(r, &net, &info);
  EXPECT_EQ(s.ip, "10.1.0.1");
  EXPECT_EQ(s.from_lib, "sdsciV2");
  EXPECT_EQ(s.netmask, "255.0.0.0");
  EXPECT_EQ(s.dns2, "8.8.8.8");
  EXPECT_EQ(s.serial, "S123");
  EXPECT_EQ(s.firmware, "**********");
  // Texts of the device's own settings are split like every device text.
  std::snprintf(net.dns[0], sizeof net.dns[0], "a]]>b");
  // A summary holds copies, so it has to be filled again after the DNS text changes.
  s = fill_secure_summary(r, &net, &info);
  EXPECT_NE(FormatUlvatDev(s).find("<dns1><![CDATA[a]]]]><![CDATA[>b]]></dns1>"), std::string::npos);
}

TEST(UlvatRecord, ChainNodesAreCutToTheirFields) {
  Summary s;
  s.ip = "10.0.0.1";
  // Sixty characters go into a field of 32, which leaves 31 and the terminator.
  s.model = std::string(60, 'm');
  s.name = "n";
  DeviceSummary* head = NewDeviceSummary(s);
  ASSERT_NE(head, nullptr);
  head->next = NewDeviceSummary(s);
  EXPECT_STREQ(head->ip, "10.0.0.1");
  EXPECT_EQ(std::strlen(head->model), 31u);
  // Reads the link at its fixed byte offset, as a C caller with the packed layout would.
  EXPECT_EQ(*reinterpret_cast<DeviceSummary**>(reinterpret_cast<char*>(head) + 984), head->next);
  FreeChain(head);
  EXPECT_EQ(head, nullptr);
  // The head is already null, so this second call must be harmless.
  FreeChain(head);
}

TEST(UlvatRecord, AddressTexts) {
  EXPECT_EQ(address_text(0), "");
  EXPECT_EQ(address_text(0xffffffffu), "");
  EXPECT_EQ(address_text(inet_addr("192.168.1.250")), "192.168.1.250");
}

}  // namespace
}  // namespace plugins::ulvat
