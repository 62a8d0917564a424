// Records, texts and wire layouts that need no switch.
#include "plugins/switch-command/device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/switch-command/args.hpp"
#include "plugins/switch-command/commands.hpp"
#include "plugins/switch-command/config.hpp"
#include "plugins/switch-command/firmware.hpp"
#include "plugins/switch-command/routes.hpp"
#include "plugins/switch-command/search.hpp"
#include "plugins/switch-command/session.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {
namespace {

// The parser leaves fields alone when it finds no value for them, so tests need known zeros to
// tell "not set" from "set".
zorv_odsk_dev Zeroed() {
  zorv_odsk_dev d;
  std::memset(&d, 0, sizeof d);
  return d;
}

// Covers a typical text: the separators leave the MAC, leading zeros leave the serial, and the
// unknown key "Other" is passed over without an error.
TEST(ZorvRecord, ParsesInfoText) {
  auto d = Zeroed();
  ASSERT_EQ(parse_unicast_search_dev("Model\tSW-16\nMAC Address\t02:00:00:01:02:03\nSerial No\t00123\n"
                                     "Name\tcore\nLocation\thall 2\nOther\tx\nName\tlast",
                                     &d),
            0);
  EXPECT_STREQ(d.modelname, "SW-16");
  EXPECT_STREQ(d.mac, "020000010203");
  EXPECT_EQ(d.serial, 123);
  // The last line has no LF and is lost.
  EXPECT_STREQ(d.name, "core");
  EXPECT_STREQ(d.location, "hall 2");
}

TEST(ZorvRecord, ParserEdgeCases) {
  struct Case {
    const char* text;
    const char* model;
    unsigned serial;
    const char* mac;
  };
  // The case table below keeps plain pointers into these strings, so they must live as long as the
  // table.
  const std::string model40(40, 'M'), model39(39, 'M');
  const std::string t40 = "Model\t" + model40 + "\n", t39 = "Model\t" + model39 + "\n";
  // The serial 70000 keeps its low 16 bits, 4464. A model of 40 characters would leave no room for
  // the terminator and is dropped, while 39 fit. A CR before the LF stays in the value, and a line
  // without a tab sets nothing. A short MAC text is stored unchanged.
  const Case cases[] = {
      {"Serial No\t0000\n", "", 0, ""},
      {"Serial No\t70000\n", "", 4464, ""},
      {t40.c_str(), "", 0, ""},
      {t39.c_str(), model39.c_str(), 0, ""},
      {"Model\tA\r\n", "A\r", 0, ""},
      {"no tab\n", "", 0, ""},
      {"x\tModel\tB\n", "B", 0, ""},
      {"MAC0 Address\t02-00-00-1A-2B-3C\n", "", 0, "0200001A2B3C"},
      {"MAC Address\tshort\n", "", 0, "short"},
  };
  for (const auto& c : cases) {
    auto d = Zeroed();
    ASSERT_EQ(parse_unicast_search_dev(c.text, &d), 0) << c.text;
    // strnlen stops at the field size, so the check cannot run into the next field if the
    // terminator is absent.
    EXPECT_EQ(std::string(d.modelname, strnlen(d.modelname, 40)), c.model) << c.text;
    EXPECT_EQ(d.serial, c.serial) << c.text;
    EXPECT_STREQ(d.mac, c.mac) << c.text;
  }
  auto d = Zeroed();
  // Null and empty text are the two inputs the parser reports as errors; text without any known
  // key still returns 0 above.
  EXPECT_EQ(parse_unicast_search_dev(nullptr, &d), -1);
  EXPECT_EQ(parse_unicast_search_dev("", &d), -1);
}

TEST(ZorvRecord, OdskDevXml) {
  auto d = Zeroed();
  std::string xml(2048, '\0');
  std::size_t at = 0;
  // The position starts at 0 and ends behind the last character, not behind the terminator, so it
  // doubles as the length for substr.
  write_odsk_dev(&d, xml.size(), xml.data(), &at);
  EXPECT_EQ(xml.substr(0, at),
            "<ODSK_DEV><ip><![CDATA[0.0.0.0]]></ip><model><![CDATA[]]></model><mac><![CDATA[]]></mac>"
            "<host><![CDATA[0]]></host><serial><![CDATA[0]]></serial><status><![CDATA[0]]></status>"
            "<netmask><![CDATA[0.0.0.0]]></netmask><gateway><![CDATA[0.0.0.0]]></gateway>"
            "<dns1><![CDATA[0.0.0.0]]></dns1><dns2><![CDATA[0.0.0.0]]></dns2><svrflag><![CDATA[0]]></svrflag>"
            "<ipflag><![CDATA[0]]></ipflag><name><![CDATA[]]></name><location><![CDATA[]]></location></ODSK_DEV>");
  d.ip = inet_addr("192.168.127.254");
  // The host is printed as a plain number, unlike ip. The bytes 192, 168, 127, 1 read as
  // little-endian are 0x017FA8C0, which is 25143488.
  d.host = inet_addr("192.168.127.1");
  // With all 40 bytes used, the writer has to stop at the field size, or the bytes of mac would
  // follow in the model element.
  std::memset(d.modelname, 'M', 40);  // no terminator
  std::strcpy(d.name, "a]]>b");
  d.svrflag = 4;
  // The writer appends, so the position must go back to 0 to overwrite the first record.
  at = 0;
  write_odsk_dev(&d, xml.size(), xml.data(), &at);
  std::string out = xml.substr(0, at);
  EXPECT_NE(out.find("<host><![CDATA[25143488]]></host>"), std::string::npos);
  std::string model = "<model><![CDATA[";
  model.append(40, 'M');
  model += "]]></model>";
  EXPECT_NE(out.find(model), std::string::npos);
  // The switch's "]]>" cannot close the section early.
  EXPECT_NE(out.find("<name><![CDATA[a]]]]><![CDATA[>b]]></name>"), std::string::npos);
  EXPECT_NE(out.find("<svrflag><![CDATA[4]]></svrflag>"), std::string::npos);
}

TEST(ZorvArgs, RecordFromTexts) {
  // The record starts uninitialised, so the fields checked below have to be set by FillRecord
  // itself.
  zorv_odsk_dev d;
  FillRecord(&d, "10.0.0.9", "0123456789012345678901234", "m", "25143488", "00012");
  EXPECT_EQ(d.ip, inet_addr("10.0.0.9"));
  EXPECT_EQ(std::string(d.mac), "0123456789012345678");
  EXPECT_EQ(d.host, inet_addr("192.168.127.1"));
  EXPECT_EQ(d.serial, 12);
  // An address that cannot be read becomes 0xffffffff, the value inet_addr gives for failure.
  // "0x10" is read as hexadecimal 16, and the serial again keeps 16 bits.
  FillRecord(&d, "nonsense", "", "", "0x10", "70000");
  EXPECT_EQ(d.ip, 0xffffffffu);
  EXPECT_EQ(d.host, 16u);
  EXPECT_EQ(d.serial, 4464);
  EXPECT_EQ(ParseHost("0"), 0u);
  EXPECT_EQ(ParseHost("abc"), 0u);
  // A leading zero selects octal, so "010" is 8 and not 10. Text without a number gives 0, the
  // same result as a real "0".
  EXPECT_EQ(ParseHost("010"), 8u);
}

TEST(ZorvArgs, Utf16Paths) {
  // 0xe9 needs two UTF-8 bytes. The pair 0xd83d, 0xde00 forms one code point: 0x10000 + (0x3d <<
  // 10) + 0x200 = 0x1F600, which takes four bytes. The length -1 in the call goes with the
  // terminating 0.
  const std::uint16_t text[] = {'/', 't', 0xe9, 0xd83d, 0xde00, 0};
  std::string out;
  int error = 0;
  ASSERT_TRUE(Utf16ToPath(text, -1, &out, &error));
  EXPECT_EQ(out, "/t\xc3\xa9\xf0\x9f\x98\x80");
  std::u16string longer(1024, u'a');
  // A text of 1024 units is refused, not cut, and the path from the previous call must be gone
  // from out afterwards.
  EXPECT_FALSE(Utf16ToPath(reinterpret_cast<const std::uint16_t*>(longer.data()), 1024, &out, &error));
  EXPECT_EQ(error, 122);
  EXPECT_EQ(out, "");
  // A low surrogate with no high one before it is not valid UTF-16, so the conversion fails
  // instead of producing a changed path.
  const std::uint16_t lone[] = {0xdc00, 0};
  EXPECT_FALSE(Utf16ToPath(lone, -1, &out, &error));
}

// Colons, dashes and no separators must lead to the same six bytes, in either letter case.
TEST(ZorvRoutes, MacTextsToBytes) {
  struct Case {
    const char* text;
    std::uint8_t bytes[6];
  };
  const Case cases[] = {
      {"02:1A:2B:3C:4D:5E", {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"02-1a-2b-3c-4d-5e", {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"021A2B3C4D5E", {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"0011aabb", {0x00, 0x11, 0xaa, 0xbb, 0, 0}},
  };
  for (const auto& c : cases) {
    // The array is not initialised, so the two trailing zeros expected for "0011aabb" prove that a
    // short text still fills all six bytes.
    std::uint8_t mac[6];
    mac_text_to_bytes(c.text, mac);
    EXPECT_EQ(std::memcmp(mac, c.bytes, 6), 0) << c.text;
  }
  EXPECT_EQ(arp_route_add(0, "021A2B3C4D5E", inet_addr("10.1.1.1")), -1);
}

// The setters store a text that get_last_error_text reads back later, so each check must follow
// its own set call. The code -7 has no text of its own and gets the general one.
TEST(ZorvSession, LastErrorTexts) {
  const std::pair<int, const char*> cases[] = {{-100, "Socket Connect Error"},
                                               {-101, "Operation Get ID Fail"},
                                               {-102, "Authorization Fail"},
                                               {-7, "Undefined Error Status"}};
  for (auto [code, text] : cases) {
    set_login_error_text(code);
    EXPECT_EQ(get_last_error_text(), text);
  }
  // Long messages are cut, not refused: 300 characters come back as 127.
  set_cmd_last_error(std::string(300, 'x').c_str());
  EXPECT_EQ(get_last_error_text().size(), 127u);
}

// Fixes the 41-byte layout: byte 0 is the code, 1 to 4 the tick in little-endian, 5 to 20 the
// masked new password, 21 to 24 the tick bytes in reverse, and 25 to 40 a last block that also
// depends on the tick.
TEST(ZorvCommands, PasswordRecordLayout) {
  std::uint8_t a[41], b[41];
  BuildPasswordRecord("old", "0123456789abcdef", 7, 0x01020304, a);
  // The tick differs by one from the first record while the other inputs are equal, so differences
  // between a and b come from the tick alone.
  BuildPasswordRecord("old", "0123456789abcdef", 7, 0x01020305, b);
  EXPECT_EQ(a[0], 0x15);
  EXPECT_EQ((std::vector<std::uint8_t>(a + 1, a + 5)), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ((std::vector<std::uint8_t>(a + 21, a + 25)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The pairs are half-open byte ranges, together covering everything after the code byte. Each of
  // the four blocks must change with the tick.
  for (auto [from, to] : {std::pair{1, 5}, {5, 21}, {21, 25}, {25, 41}})
    EXPECT_NE(std::memcmp(a + from, b + from, static_cast<std::size_t>(to - from)), 0);
  // Digest of old password, serial LE, tick LE, XOR the new password.
  std::uint8_t input[] = {'o', 'l', 'd', 7, 0, 4, 3, 2, 1};
  std::uint8_t digest[16];
  Md5(input, digest);
  const char* fresh = "0123456789abcdef";
  // XOR with the same digest gives the password back, so the order of the digest input is part of
  // the format: a change there would make the block unreadable to the other side.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a[5 + i], digest[i] ^ static_cast<std::uint8_t>(fresh[i]));
  std::uint8_t c[41];
  BuildPasswordRecord("old", "12345678", 7, 0x01020304, c);
  // The new password has 8 characters, so the second half of its 16-byte block is XORed with zeros
  // and shows the digest as it is. Byte 13 is 5 + 8.
  EXPECT_EQ(std::memcmp(c + 13, digest + 8, 8), 0);
}

// Three leading bytes are followed by five addresses of four bytes and the flag, 3 + 20 + 4 = 27.
// Addresses keep their dotted order, while the flag is little-endian: 0x11223344 ends as 44 33 22
// 11.
TEST(ZorvCommands, NetworkRequestLayout) {
  NetworkSettings s{};
  std::strcpy(s.ip, "10.0.0.5");
  std::strcpy(s.netmask, "255.255.255.0");
  std::strcpy(s.gateway, "10.0.0.1");
  std::strcpy(s.dns1, "8.8.8.8");
  s.ipflag = 0x11223344;
  std::uint8_t r[27];
  BuildNetworkRequest(s, r);
  const std::uint8_t expect[27] = {0x22, 0, 0, 10, 0, 0, 5, 255, 255, 255, 0, 10, 0, 0, 1,
                                   8,    8, 8, 8,  255, 255, 255, 255, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(r, expect, 27), 0);
}

TEST(ZorvConfig, ClassifiesFiles) {
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::string head = "[Kestrilan Server Configuration File]\n";
  // The netmask value is not an address on purpose of the check below: its key counts as present,
  // and its four bytes become 0.
  std::string equals = head +
                       "ModelName=SW-16\nAUTOIP=1\nIPAddress=10.0.0.5\nNetmask=#mask\nGateway=10.0.0.1\n"
                       "DNSIP=8.8.8.8\nDNSIP1=8.8.4.4\n";
  ImportHeader h;
  auto f = bytes(equals);
  ASSERT_EQ(ClassifyConfig(f, "SW-16", &h), ConfigClass::kOk);
  // Six groups of four bytes, from offset 5 of the header: address, netmask, gateway, DNSIP,
  // DNSIP1, and AUTOIP as a little-endian number.
  const std::uint8_t net[24] = {10, 0, 0, 5, 0, 0, 0, 0, 10, 0, 0, 1, 8, 8, 8, 8, 8, 8, 4, 4, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(h.bytes + 5, net, 24), 0);

  // Another model: nothing is read, nothing is missing.
  ImportHeader other;
  ASSERT_EQ(ClassifyConfig(f, "SW-8", &other), ConfigClass::kOk);
  // The network block stays zero when the file names a different model, even though the file holds
  // usable addresses.
  EXPECT_EQ(std::memcmp(other.bytes + 5, std::vector<std::uint8_t>(24, 0).data(), 24), 0);

  // A space may stand in place of "=" between key and value.
  std::string space = head + "ModelName SW-16\nAUTOIP 0\nIPAddress 10.0.0.6\nNetmask 255.0.0.0\n"
                             "Gateway 10.0.0.1\nDNSIP\nDNSIP1 1.1.1.1\n";
  ImportHeader hs;
  auto fs = bytes(space);
  ASSERT_EQ(ClassifyConfig(fs, "SW-16", &hs), ConfigClass::kOk);
  EXPECT_EQ(hs.bytes[5 + 3], 6);
  // An empty DNSIP reads the next line's "DNSIP1..." and becomes 0.0.0.0.
  EXPECT_EQ(std::memcmp(hs.bytes + 17, std::vector<std::uint8_t>(4, 0).data(), 4), 0);

  struct Case {
    std::string text;
    const char* model;
    ConfigClass expect;
  };
  // The first two cases lack DNSIP and AUTOIP; DNSIP1 does not stand in for DNSIP. "Model=" is not
  // accepted for "ModelName=". Without the heading line, a file passes if it begins with the gzip
  // signature 1f 8b or if the model is KP-200; the same bytes "binary" are illegal for SW-16.
  const Case cases[] = {
      {head + "ModelName=SW-16\nAUTOIP=1\nIPAddress=1.2.3.4\nNetmask=x\nGateway=x\nDNSIP1=x\n", "SW-16",
       ConfigClass::kMissingNetwork},
      {head + "ModelName=SW-16\nIPAddress=1.2.3.4\nNetmask=x\nGateway=x\nDNSIP=x\nDNSIP1=x\n", "SW-16",
       ConfigClass::kMissingNetwork},
      {head + "Model=SW-16\n", "SW-16", ConfigClass::kNoModel},
      {"\x1f\x8b\x08rest", "SW-16", ConfigClass::kOk},
      {"binary", "KP-200", ConfigClass::kOk},
      {"binary", "SW-16", ConfigClass::kIllegal},
  };
  for (const auto& c : cases) {
    ImportHeader x;
    auto b = bytes(c.text);
    EXPECT_EQ(ClassifyConfig(b, c.model, &x), c.expect) << c.text;
  }
}

TEST(ZorvFirmware, FwXml) {
  char out[256];
  // The return value is the length without the terminator, which is why it can build the string
  // directly.
  int n = FormatFwXml(out, sizeof out, "0200000A0B0C", 0, 100, "Upgrade firmware finished");
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)),
            "<FW_XML><mac>0200000A0B0C</mac><status>0</status><progress>100</progress>"
            "<descr>Upgrade firmware finished</descr></FW_XML>");
  // The MAC text is the one a switch's get-info text gave (up to 12
  // characters are kept as they came): it cannot add or end elements.
  n = FormatFwXml(out, sizeof out, "</mac><x>&", 0, 5, "Write firmware file");
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)),
            "<FW_XML><mac>&lt;/mac&gt;&lt;x&gt;&amp;</mac><status>0</status><progress>5</progress>"
            "<descr>Write firmware file</descr></FW_XML>");
}

TEST(ZorvSearch, BroadcastRequestAndAnswers) {
  // The request states its own size: 198 is 0x00c6, big-endian in bytes 2 and 3. The id in bytes 4
  // and 5 is little-endian, so 0x1234 is sent as 34 12.
  std::uint8_t req[198];
  BuildSearchRequest(0x1234, req);
  EXPECT_EQ(req[0], 0x48);
  EXPECT_EQ(req[2], 0x00);
  EXPECT_EQ(req[3], 0xc6);
  EXPECT_EQ(req[4], 0x34);
  EXPECT_EQ(req[5], 0x12);
  // One byte more than a valid answer, so that the oversized case further down can use a span of
  // 65 without leaving the array.
  std::uint8_t a[65] = {};
  a[4] = 0x34;
  a[5] = 0x12;
  a[10] = 2;
  // The serial is little-endian: 0x3039 is 12345.
  a[12] = 0x39;
  a[13] = 0x30;
  const std::uint32_t host = inet_addr("192.168.127.1");
  std::memcpy(a + 14, &host, 4);
  const std::uint8_t mac[6] = {0x02, 0, 0, 0xab, 0xcd, 0xef};
  std::memcpy(a + 18, mac, 6);
  std::memcpy(a + 24, "SW-16", 5);
  auto d = Zeroed();
  // The record's ip comes from the address passed in, not from the answer, whose bytes from offset
  // 14 supply the host instead.
  ASSERT_TRUE(ParseSearchAnswer(std::span(a, 64), 0x1234, inet_addr("10.0.0.2"), &d));
  EXPECT_EQ(d.ip, inet_addr("10.0.0.2"));
  EXPECT_EQ(d.host, host);
  EXPECT_EQ(d.status, 2);
  EXPECT_EQ(d.serial, 12345);
  EXPECT_STREQ(d.mac, "020000ABCDEF");
  EXPECT_STREQ(d.modelname, "SW-16");
  // An answer must be exactly 64 bytes long and carry the id of the request. 0x3412 is the same id
  // with its bytes swapped and must not match.
  EXPECT_FALSE(ParseSearchAnswer(std::span(a, 63), 0x1234, 0, &d));
  EXPECT_FALSE(ParseSearchAnswer(std::span(a, 65), 0x1234, 0, &d));
  EXPECT_FALSE(ParseSearchAnswer(std::span(a, 64), 0x3412, 0, &d));
}

TEST(ZorvSearch, EchoRequestAndReplies) {
  std::uint8_t req[12];
  BuildEchoRequest(req);
  EXPECT_EQ(req[0], 8);
  EXPECT_EQ(req[4], 0x4c);
  EXPECT_EQ(req[5], 0x07);
  EXPECT_EQ(req[6], 0x01);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(req + 8), 4), "ZORV");
  // A correct checksum sums to zero.
  EXPECT_EQ(icmp_checksum(req, 12), 0);
  // 0x45 means IPv4 with a header of five 32-bit words, so the ICMP part begins at byte 20. The
  // zero there is the type of an echo reply, and the identifier lies at bytes 24 and 25.
  std::uint8_t reply[32] = {0x45};
  reply[24] = 0x4c;
  reply[25] = 0x07;
  EXPECT_TRUE(CheckEchoReply(reply));
  // The identifier must match in byte order too; a swapped one belongs to some other sender's
  // ping.
  std::swap(reply[24], reply[25]);
  EXPECT_FALSE(CheckEchoReply(reply));
  std::swap(reply[24], reply[25]);
  // Type 8 is a request. A raw socket can see those as well, so a matching identifier alone is not
  // enough.
  reply[20] = 8;
  EXPECT_FALSE(CheckEchoReply(reply));
  // 25 bytes end in the middle of the identifier, so the length has to be checked before byte 25
  // is read.
  EXPECT_FALSE(CheckEchoReply(std::span(reply, 25)));
  // 10.0.1.1 sorts before 10.0.0.2: the last octet counts most.
  std::uint32_t x = inet_addr("10.0.1.1"), y = inet_addr("10.0.0.2");
  // Read as little-endian numbers these are 0x0101000A and 0x0200000A, so the first is smaller.
  EXPECT_LT(compare_ipv4(&x, &y), 0);
  // The length bytes give 0x0400 = 1024, the largest value accepted here, and 0x0401 = 1025, which
  // is refused with -1.
  const std::uint8_t head_ok[3] = {0x21, 0x04, 0x00}, head_long[3] = {0x21, 0x04, 0x01};
  EXPECT_EQ(ParseInfoHeader(head_ok), 1024);
  EXPECT_EQ(ParseInfoHeader(head_long), -1);
}

}  // namespace
}  // namespace plugins::zorv

namespace plugins::zorv {
namespace {

TEST(ZorvFirmware, GuardLetsOneSwitchPerAddressWrite) {
  upgrade_guard_init();
  // The first two records share an address but differ in their MAC, as two switches with the same
  // default address would. The third has an address of its own and must not be held up by them.
  UpgradeGuardRecord a{inet_addr("10.0.0.9"), "AAAAAAAAAAAA", 0};
  UpgradeGuardRecord b{inet_addr("10.0.0.9"), "BBBBBBBBBBBB", 0};
  UpgradeGuardRecord c{inet_addr("10.0.0.8"), "CCCCCCCCCCCC", 0};
  ASSERT_EQ(upgrade_guard_add(a), 0);
  EXPECT_EQ(upgrade_guard_add(a), -1);  // the same switch twice
  ASSERT_EQ(upgrade_guard_add(b), 0);
  ASSERT_EQ(upgrade_guard_add(c), 0);
  ASSERT_EQ(upgrade_guard_try_start(a), 0);
  // The refusal is for writing at the same time, not for being listed: b was added without trouble
  // and stays in the guard for a later try.
  EXPECT_EQ(upgrade_guard_try_start(b), -1);
  EXPECT_EQ(upgrade_guard_try_start(c), 0);
  // Once A's bytes are sent (state 2), B may write while A stores.
  UpgradeGuardRecord written = a;
  written.state = 2;
  ASSERT_EQ(upgrade_guard_update(written), 0);
  EXPECT_EQ(upgrade_guard_try_start(b), 0);
  // The copy of a used here still has state 0 while its entry was updated to 2, so removal must
  // not depend on the state. Removing it again fails because the entry is gone.
  for (const auto& r : {a, b, c}) EXPECT_EQ(upgrade_guard_remove(r), 0);
  EXPECT_EQ(upgrade_guard_remove(a), -1);
}

}  // namespace
}  // namespace plugins::zorv

namespace plugins::zorv {
namespace {

// Visitor for avl_walk that appends each address in the order of the walk. The user pointer must
// be a vector of std::uint32_t, since the cast is unchecked.
void Addresses(int, const void* e, void* user) {
  static_cast<std::vector<std::uint32_t>*>(user)->push_back(static_cast<const uni_search*>(e)->address);
}

TEST(ZorvSearch, ListSearchTriesOnlyTheCallersAddresses) {
  fifo_list* replies = fifo_create(sizeof(icmp_reply), nullptr);
  fifo_list* allowed = fifo_create(sizeof(std::uint32_t), nullptr);
  for (const char* a : {"10.0.0.2", "10.0.0.3"}) {
    std::uint32_t ip = inet_addr(a);
    fifo_append(allowed, &ip);
  }
  // A reply from an address nobody asked (an answer to a broadcast, say),
  // and a duplicate.
  for (const char* a : {"10.0.0.3", "10.0.0.77", "10.0.0.3", "10.0.0.2"}) {
    icmp_reply r{inet_addr(a), 1};
    fifo_append(replies, &r);
  }
  avl_tree* tree = avl_create(sizeof(uni_search), compare_ipv4, nullptr);
  // These receive the lowest and highest address that was accepted, in the order of compare_ipv4.
  std::uint32_t low = 0, high = 0;
  AddSweepReplies(tree, replies, allowed, &low, &high);
  std::vector<std::uint32_t> got;
  avl_walk(tree, Addresses, &got);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{inet_addr("10.0.0.2"), inet_addr("10.0.0.3")}));
  EXPECT_EQ(low, inet_addr("10.0.0.2"));
  EXPECT_EQ(high, inet_addr("10.0.0.3"));
  avl_destroy(&tree);
  // The range form takes every replying address.
  tree = avl_create(sizeof(uni_search), compare_ipv4, nullptr);
  // A null list turns the filter off, and the two bounds may be null when the caller has no use
  // for them.
  AddSweepReplies(tree, replies, nullptr, nullptr, nullptr);
  got.clear();
  avl_walk(tree, Addresses, &got);
  EXPECT_EQ(got.size(), 3u);
  avl_destroy(&tree);
  fifo_destroy(&replies);
  fifo_destroy(&allowed);
}

// A peer that accepts and never reads: the upload ends at its deadline
// instead of blocking once the socket buffers are full.
TEST(ZorvWire, SendEndsAtTheDeadlineWhenThePeerStopsReading) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one and the test cannot clash with a port in use.
  // getsockname reads the chosen port back for the connect calls.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  platform::Socket s = platform::OpenTcpSocket();
  ASSERT_NE(s, platform::kInvalidSocket);
  ASSERT_TRUE(platform::ConnectSocket(s, at.sin_addr.s_addr, ntohs(at.sin_port)));
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // 64 MiB is meant to be far more than the socket buffers of both ends hold, so the send has to
  // stall while nobody reads.
  std::vector<std::uint8_t> data(64u << 20, 0x5a);
  auto begin = std::chrono::steady_clock::now();
  // The single wait of 60 seconds is much longer than the 300 ms deadline, so only the deadline
  // can end the call in time. The 10 seconds below leave room for a slow machine and still tell
  // the two limits apart.
  EXPECT_FALSE(SendWithin(s, data, 60000, Deadline::After(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // A peer that reads takes everything, and the socket is blocking again.
  std::vector<std::uint8_t> small(4096, 0x33);
  platform::CloseSocket(s);
  close(peer);
  // A new connection is needed because the first one still holds part of the unfinished upload.
  s = platform::OpenTcpSocket();
  ASSERT_TRUE(platform::ConnectSocket(s, at.sin_addr.s_addr, ntohs(at.sin_port)));
  peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The test has one thread and reads only after this call, so the 4096 bytes must fit into the
  // socket buffers.
  EXPECT_TRUE(SendWithin(s, small, 1000, Deadline::After(5000)));
  std::vector<std::uint8_t> got(small.size());
  std::size_t have = 0;
  while (have < got.size()) {
    ssize_t n = recv(peer, got.data() + have, got.size() - have, 0);
    // Stops the test on an error or an early close; otherwise the loop would wait for bytes that
    // never come.
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, small);
  EXPECT_EQ(fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK, 0);
  platform::CloseSocket(s);
  close(peer);
  close(listener);
}

TEST(ZorvWire, DeadlineCutsEachWait) {
  EXPECT_EQ(Deadline::Never().Clamp(25000), 25000);
  EXPECT_FALSE(Deadline::Never().Passed());
  // Time passes between the calls, so the remaining time is checked as a range from above 0 up to
  // 1000 and not as an exact value.
  Deadline soon = Deadline::After(1000);
  EXPECT_GT(soon.Clamp(25000), 0);
  EXPECT_LE(soon.Clamp(25000), 1000);
  // A wait shorter than the time left is passed through unchanged.
  EXPECT_EQ(soon.Clamp(10), 10);
  // A deadline of 0 ms has passed at once, and Clamp gives 0 and not a negative number, which some
  // wait calls take as "wait forever".
  Deadline past = Deadline::After(0);
  EXPECT_EQ(past.Clamp(25000), 0);
  EXPECT_TRUE(past.Passed());
}

}  // namespace
}  // namespace plugins::zorv
