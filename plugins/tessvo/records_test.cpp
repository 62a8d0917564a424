/*
 * Pins the exact host texts for one legacy and one secure sample device, then the helpers that
 * produce a legacy device's firmware text and security level. Each test starts from a fresh sample
 * and changes only the fields it is about. Whole strings are compared where the layout matters,
 * and fragments where a single field does.
 */
#include "plugins/tessvo/records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {
namespace {

// The serial has all bits set so that signed and unsigned printing give different texts, and dns2
// stays empty to show that an empty element is still written.
device_list_node Legacy() {
  device_list_node d{};
  CopyText(d.ip, "10.77.0.10");
  CopyText(d.model, "Tessvo S100");
  CopyText(d.mac, "001122AABBCC");
  CopyText(d.netmask, "255.255.255.0");
  CopyText(d.gateway, "10.77.0.254");
  CopyText(d.dns1, "10.77.0.53");
  d.serial = 0xffffffffu;
  CopyText(d.name, "line-1");
  CopyText(d.location, "hall");
  d.svrflag = 1;
  d.security_level = 3;
  CopyText(d.firmware, "Ver3.1.2 Build 24031814");
  return d;
}

// Netmask, gateway and both DNS fields stay empty, so the expected texts also cover a device known
// without its network details.
sds_device_list_node Secure() {
  sds_device_list_node d{};
  CopyText(d.ip, "10.77.0.20");
  CopyText(d.model, "Tessvo KM5150");
  CopyText(d.mac, "0090E8000001");
  CopyText(d.serial, "**********");
  CopyText(d.firmware, "**********");
  CopyText(d.svrflag, "1");
  d.security_level = 5;
  CopyText(d.name, "gw");
  CopyText(d.location, "roof");
  return d;
}

TEST(TessvoRecords, LegacyRecordIsTheExactText) {
  EXPECT_EQ(PelqDevRecord(Legacy()),
            "<PELQ_DEV><ip><![CDATA[10.77.0.10]]></ip><model><![CDATA[Tessvo S100]]></model>"
            "<mac><![CDATA[001122AABBCC]]></mac><netmask><![CDATA[255.255.255.0]]></netmask>"
            "<gateway><![CDATA[10.77.0.254]]></gateway><dns1><![CDATA[10.77.0.53]]></dns1><dns2><![CDATA[]]></dns2>"
            "<serial><![CDATA[4294967295]]></serial><name><![CDATA[line-1]]></name>"
            "<location><![CDATA[hall]]></location><svrflag><![CDATA[1]]></svrflag>"
            "<security_lvl><![CDATA[3]]></security_lvl><firm_version><![CDATA[Ver3.1.2 Build 24031814]]>"
            "</firm_version></PELQ_DEV>");
}

TEST(TessvoRecords, SecureRecordShowsItsTexts) {
  EXPECT_EQ(PelqDevRecord(Secure()),
            "<PELQ_DEV><ip><![CDATA[10.77.0.20]]></ip><model><![CDATA[Tessvo KM5150]]></model>"
            "<mac><![CDATA[0090E8000001]]></mac><netmask><![CDATA[]]></netmask><gateway><![CDATA[]]></gateway>"
            "<dns1><![CDATA[]]></dns1><dns2><![CDATA[]]></dns2><serial><![CDATA[**********]]></serial>"
            "<name><![CDATA[gw]]></name><location><![CDATA[roof]]></location><svrflag><![CDATA[1]]></svrflag>"
            "<security_lvl><![CDATA[5]]></security_lvl><firm_version><![CDATA[**********]]></firm_version>"
            "</PELQ_DEV>");
}

TEST(TessvoRecords, DeviceTextsCannotAddElements) {
  device_list_node d = Legacy();
  // The name holds the sequence that ends a CDATA section. The expected text splits it after "]]":
  // one section ends with "a]]" and the next begins with "><x/>", so the markup remains plain
  // data.
  CopyText(d.name, "a]]><x/>");
  // A name of the full 40 characters stays inside its field.
  std::memset(d.location, ']', 40);
  std::string record = PelqDevRecord(d);
  EXPECT_NE(record.find("<name><![CDATA[a]]]]><![CDATA[><x/>]]></name>"), std::string::npos) << record;
  // Forty brackets with no '>' among them contain no end sequence, so they must come out unsplit,
  // and the closing tag right behind them shows that nothing past the field was read.
  EXPECT_NE(record.find("<location><![CDATA[" + std::string(40, ']') + "]]></location>"), std::string::npos);
  sds_device_list_node s = Secure();
  // The secure serial is text from the node, unlike the legacy number, so it needs the same
  // splitting.
  CopyText(s.serial, "]]>");
  EXPECT_NE(PelqDevRecord(s).find("<serial><![CDATA[]]]]><![CDATA[>]]></serial>"), std::string::npos);
}

TEST(TessvoRecords, InformationTexts) {
  EXPECT_EQ(DeviceInfoText(Legacy()),
            "Model\tTessvo S100\nName\tline-1\nIP Address\t10.77.0.10\nNetmask\t255.255.255.0\n"
            "Gateway\t10.77.0.254\nMAC Address\t00-11-22-AA-BB-CC\nSerial No\t-1\n");
  sds_device_list_node s = Secure();
  CopyText(s.serial, "TS1234");
  CopyText(s.firmware, "1.2.0");
  EXPECT_EQ(DeviceInfoText(s),
            "Model\tTessvo KM5150\nName\tgw\nIP Address\t10.77.0.20\nNetmask\t\nGateway\t\n"
            "MAC Address\t00-90-E8-00-00-01\nSerial No\tTS1234\n:gw:roof:TS1234:1.2.0");
  // A short MAC text leaves out what it lacks instead of writing terminators.
  device_list_node d = Legacy();
  CopyText(d.mac, "0011");
  std::string text = DeviceInfoText(d);
  // The newline directly after "00-11" shows that neither a further dash nor padding was added.
  EXPECT_NE(text.find("MAC Address\t00-11\nSerial"), std::string::npos) << text;
  // A std::string can carry zero bytes that a printed comparison would hide, hence the explicit
  // search.
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(TessvoRecords, FirmwareTextAndLevel) {
  struct Case {
    std::uint32_t version;
    std::uint16_t flags;
    std::uint32_t build;
    const char* text;
  };
  // Version bytes are read digit by digit in hex: 0x20 gives 20, and 0xff gives 15 * 10 + 15 =
  // 165. A zero third byte is dropped. Build bytes print as two-digit decimals, so 0x1803120E
  // gives 24, 03, 18, 14. The build appears only when flag 0x10 is set and the build is not zero.
  const Case cases[] = {
      {0x03010000, 0, 0, "Ver3.1"},
      {0x03010200, 0, 0x1803120E, "Ver3.1.2"},
      {0x03010200, 0x10, 0x1803120E, "Ver3.1.2 Build 24031814"},
      {0x03010200, 0x10, 0, "Ver3.1.2"},
      {0x01200000, 0x11, 0x01020304, "Ver1.20 Build 01020304"},
      {0xffffff00, 0x10, 0xffffffff, "Ver165.165.165 Build 255255255255"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirmwareText(c.version, c.flags, c.build), c.text) << c.text;

  struct Level {
    std::uint32_t security_class;
    std::uint32_t version;
    int level;
  };
  // With class 0 the level depends on both version bytes: 1.20 and 2.20 give 3, while 2.05 gives 0
  // although it is later than 1.20, and 0.20 gives 0 as well. Classes 1 and 2 come back as the
  // level itself.
  const Level levels[] = {
      {0, 0x01200000, 3}, {0, 0x01190000, 0}, {0, 0x02050000, 0}, {0, 0x02200000, 3},
      {0, 0x00200000, 0}, {1, 0x01200000, 1}, {2, 0x01200000, 2},
  };
  for (const auto& l : levels)
    EXPECT_EQ(LegacySecurityLevel(l.security_class, l.version), l.level) << l.security_class << " " << l.version;
}

}  // namespace
}  // namespace plugins::tessvo
