// The discovery exports through dlopen: searches of legacy devices in the
// far namespace and secure devices answering mDNS or HTTPS on the host's own
// addresses, the device-information text and the clearing of the lists.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/mdns/responder.hpp"
#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

using plugins::testing::LegacyDevice;

std::string LegacyRecord(const std::string& ip, const model_info& m, const std::string& mac, std::uint32_t serial,
                         int svrflag, int level, const std::string& firmware, int id) {
  return "<PELQ_DEV><ip><![CDATA[" + ip + "]]></ip><model><![CDATA[" + m.name + "]]></model><mac><![CDATA[" + mac +
         "]]></mac><netmask><![CDATA[255.255.255.0]]></netmask><gateway><![CDATA[10.77.0.254]]></gateway>"
         "<dns1><![CDATA[10.77.0.53]]></dns1><dns2><![CDATA[]]></dns2><serial><![CDATA[" +
         std::to_string(serial) + "]]></serial><name><![CDATA[dev-" + std::to_string(id) +
         "]]></name><location><![CDATA[hall-" + std::to_string(id) + "]]></location><svrflag><![CDATA[" +
         std::to_string(svrflag) + "]]></svrflag><security_lvl><![CDATA[" + std::to_string(level) +
         "]]></security_lvl><firm_version><![CDATA[" + firmware + "]]></firm_version></PELQ_DEV>";
}

// A record without its character data: its bare element list, or "" when a
// section is left open.
std::string Markup(const std::string& record) {
  std::string markup;
  for (std::size_t at = 0; at < record.size();) {
    std::size_t open = record.find("<![CDATA[", at);
    markup += record.substr(at, open - at);
    if (open == std::string::npos) break;
    std::size_t close = record.find("]]>", open);
    if (close == std::string::npos) return "";
    at = close + 3;
  }
  return markup;
}

constexpr const char* kBareRecord =
    "<PELQ_DEV><ip></ip><model></model><mac></mac><netmask></netmask><gateway></gateway><dns1></dns1>"
    "<dns2></dns2><serial></serial><name></name><location></location><svrflag></svrflag>"
    "<security_lvl></security_lvl><firm_version></firm_version></PELQ_DEV>";

TEST_F(TessvoLab, BroadcastSearchHandsLegacyRecordsFirstThenSecure) {
  LegacyDevice one = TableDevice("10.77.0.10", Row(0), 1, 0x01200000, 0x0001, 0, 0xffffffffu);
  LegacyDevice two = TableDevice("10.77.0.11", Row(1), 2, 0x03010200, 0x0010, 0x1803120E, 4711);
  LegacyDevice stranger = TableDevice("10.77.0.12", Row(1), 3, 0x01000000, 0, 0, 1);
  stranger.hwid = 0x7777;  // a pair the model table does not have
  // Devices found by broadcast are reached through temporary neighbour
  // entries: their MAC is the far link's.
  for (auto* d : {&one, &two, &stranger}) d->mac1 = FarMac();
  const std::string mac = MacText(FarMac().data());
  Start({one, two, stranger});
  plugins::testing::SecureMdnsDevice secure;
  secure.instance = "Tessvo KM5150_00A1B2";
  secure.mac = secure.mac1 = "00:90:E8:00:00:01";
  secure.ip1 = secure.answered = "10.88.0.30";
  plugins::testing::SecureMdnsDevice other = secure;
  other.instance = "Other 1_00A1B3";
  other.mac = other.mac1 = "00:90:E8:00:00:02";
  common::mdns::Responder responder(plugins::testing::SecureMdnsRecords(secure), "10.77.0.1");
  common::mdns::Responder foreign(plugins::testing::SecureMdnsRecords(other), "10.77.0.1");

  ASSERT_EQ(plugin().search_device(OnRecord, 2999), 0);
  // 2999 ms make two passes: one broadcast search request each.
  int search_requests = 0;
  for (const auto& r : sim->requests())
    search_requests += r.port == 4800 && r.bytes.at(0) == 1 && r.to == "255.255.255.255";
  EXPECT_EQ(search_requests, 2);
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.length, static_cast<int>(r.record.size()));
    EXPECT_EQ(r.broadcast, 1);
  }
  std::set<std::string> legacy = {records[0].record, records[1].record};
  EXPECT_EQ(legacy, (std::set<std::string>{
                        LegacyRecord("10.77.0.10", Row(0), mac, 0xffffffffu, 1, 3, "Ver1.20", 1),
                        LegacyRecord("10.77.0.11", Row(1), mac, 4711, 0, 1,
                                     "Ver3.1.2 Build 24031814", 2)}));
  EXPECT_EQ(records[2].record,
            "<PELQ_DEV><ip><![CDATA[10.88.0.30]]></ip><model><![CDATA[Tessvo KM5150]]></model>"
            "<mac><![CDATA[0090E8000001]]></mac><netmask><![CDATA[]]></netmask><gateway><![CDATA[]]></gateway>"
            "<dns1><![CDATA[]]></dns1><dns2><![CDATA[]]></dns2><serial><![CDATA[**********]]></serial>"
            "<name><![CDATA[]]></name><location><![CDATA[]]></location><svrflag><![CDATA[1]]></svrflag>"
            "<security_lvl><![CDATA[5]]></security_lvl><firm_version><![CDATA[**********]]></firm_version>"
            "</PELQ_DEV>");

  // A second search lists every device again, refreshed, twice.
  ClearSeen();
  ASSERT_EQ(plugin().search_device(OnRecord, 500), 0);
  EXPECT_EQ(Records().size(), 6u);
  // Clearing by MAC drops the secure device's entries and tells how many
  // secure records there were.
  EXPECT_EQ(plugin().cleardevice_by_mac("0090E8000001"), 2);
  EXPECT_EQ(plugin().cleardevice_by_mac("0090E8000001"), 0);
}

TEST_F(TessvoLab, NothingFoundWithEmptyListsCallsNothing) {
  Start({});
  plugin().cleardevice();
  EXPECT_EQ(plugin().search_device(OnRecord, 500), -1);
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.60", "10.77.0.61", 1, 200), -1);
  const char* list[] = {"10.77.0.62", nullptr};
  EXPECT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 200), -1);
  EXPECT_TRUE(Records().empty());
}

TEST_F(TessvoLab, UnicastRangeProbesEachAddressAndReversedProbesNone) {
  Start({TableDevice("10.77.0.10", Row(1), 1, 0x02000000, 0, 0, 10),
         TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11),
         TableDevice("10.77.0.12", Row(2), 3, 0x02000000, 0, 0, 12)});
  ASSERT_EQ(plugin().unicast_search(OnRecord, "10.77.0.10", "10.77.0.12", 1, 300), 0);
  std::set<std::string> asked;
  for (const auto& r : sim->requests()) {
    if (r.port == 4800 && r.bytes.size() > 0 && r.bytes[0] == 1) asked.insert(r.to);
  }
  EXPECT_EQ(asked, (std::set<std::string>{"10.77.0.10", "10.77.0.11", "10.77.0.12"}));
  // The legacy client may hand a device over once per request that reached
  // it; each of the three is listed.
  auto records = Records();
  std::set<std::string> listed;
  for (const auto& r : records) {
    EXPECT_EQ(r.broadcast, 0);
    listed.insert(r.record.substr(0, r.record.find("]]></ip>")));
  }
  EXPECT_EQ(listed.size(), 3u);

  sim->ClearRequests();
  ClearSeen();
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.12", "10.77.0.10", 1, 300), 0);
  for (const auto& r : sim->requests()) EXPECT_NE(r.bytes.at(0), 1) << "searched " << r.to;
  EXPECT_EQ(Records().size(), records.size()) << "what the lists hold, refreshed";

  plugin().cleardevice();
  ClearSeen();
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.12", "10.77.0.10", 1, 300), -1);
  EXPECT_TRUE(Records().empty());
  // A range longer than the address table is refused before any search.
  sim->ClearRequests();
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.0.0.0", "10.2.0.0", 1, 300), -1);
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(TessvoLab, DeviceInformationOfLegacyAndSecureDevices) {
  LegacyDevice legacy = TableDevice("10.77.0.10", Row(0), 0xcc, 0x01190000, 0, 0, 77);
  Start({legacy});
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string prefix = config.api_prefix;
  device.SetReply("GET", prefix + "/system/network",
                  {200, R"({"data":{"lanMode":0,"ipv4":{"networkSetting":[{"ipConfigOption":1,"ipAddress":"10.77.0.30",)"
                        R"("netmask":"255.255.255.0","gateway":"10.77.0.254"}]},"dns":{"list":["10.77.0.53","9.9.9.9"]}}})"});
  device.SetReply("GET", prefix + "/system/info",
                  {200, R"({"data":{"serial_number":"TS1234","firmware_version":"1.2.0"}})"});
  device.SetReply("GET", prefix + "/snmp/config/agent-general",
                  {200, R"({"data":{"version":1,"contact":"ops","location":"roof"}})"});

  const char* list[] = {"10.77.0.10", "127.0.0.2"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300), 0);
  ASSERT_GE(Records().size(), 2u);
  EXPECT_NE(Records().back().record.find("<security_lvl><![CDATA[4]]></security_lvl>"), std::string::npos);

  ASSERT_EQ(plugin().device_get_info(OnText, "10.77.0.10", "001122AABBCC", "", 1000, "admin", "pw"), 0);
  ASSERT_EQ(seen.texts.size(), 1u);
  EXPECT_EQ(seen.texts[0], "Model\t" + std::string(Row(0).name) +
                               "\nName\tdev-204\nIP Address\t10.77.0.10\nNetmask\t255.255.255.0\n"
                               "Gateway\t10.77.0.254\nMAC Address\t00-11-22-AA-BB-CC\nSerial No\t77\n");
  // A lower-case MAC, or one with separators, finds nothing.
  EXPECT_EQ(plugin().device_get_info(OnText, "10.77.0.10", "001122aabbcc", "", 1000, "admin", "pw"), -1);
  EXPECT_EQ(plugin().device_get_info(OnText, "10.77.0.10", "00-11-22-AA-BB-CC", "", 1000, "admin", "pw"), -1);
  EXPECT_EQ(seen.texts.size(), 1u);

  device.ClearRequests();
  ASSERT_EQ(plugin().device_get_info(OnText, "127.0.0.2", "0090E8000001", "", 1000, config.account.c_str(),
                                     config.password.c_str()),
            0);
  ASSERT_EQ(seen.texts.size(), 2u);
  EXPECT_EQ(seen.texts[1],
            "Model\tTessvo N5150\nName\tts-lab\nIP Address\t127.0.0.2\nNetmask\t255.255.255.0\n"
            "Gateway\t10.77.0.254\nMAC Address\t00-90-E8-00-00-01\nSerial No\tTS1234\n:ts-lab:roof:TS1234:1.2.0");
  int logouts = 0;
  for (const auto& r : device.Requests()) logouts += r.path == prefix + "/rest-server/logout";
  EXPECT_EQ(logouts, 1);

  // A wrong password: the summary as discovery left it, no session left open.
  ClearSeen();
  ASSERT_EQ(plugin().device_get_info(OnText, "127.0.0.2", "0090E8000001", "", 1000, "admin", "wrong"), 0);
  ASSERT_EQ(seen.texts.size(), 1u);
  EXPECT_TRUE(seen.texts[0].ends_with(":ts-lab:roof:TS1234:1.2.0")) << seen.texts[0];

  // A user name with an empty password still logs in (only both empty skip
  // the exchange).
  device.ClearRequests();
  ASSERT_EQ(plugin().device_get_info(OnText, "127.0.0.2", "0090E8000001", "", 1000, "admin", ""), 0);
  int logins = 0;
  for (const auto& r : device.Requests()) logins += r.method == "POST" && r.path == prefix + "/rest-server/login";
  EXPECT_EQ(logins, 1);
  device.ClearRequests();
  ASSERT_EQ(plugin().device_get_info(OnText, "127.0.0.2", "0090E8000001", "", 1000, "", ""), 0);
  EXPECT_TRUE(device.Requests().empty());
}

// Devices that answer with texts longer than their fields, with "]]>" and
// control bytes, or with replies shorter than their fields: every record
// keeps its elements and each text stays within its field.
TEST_F(TessvoLab, HostileDeviceTextsStayInTheirFields) {
  LegacyDevice loud = TableDevice("10.77.0.10", Row(1), 1, 0x02000000, 0, 0, 10);
  std::string name = "]]><x/>\x01\x02\n";
  name += std::string(200, 'N');
  loud.udp_body[16].assign(name.begin(), name.end());
  std::vector<std::uint8_t> snmp(400, 'L');
  const char* closing = "]]></location><x/>";
  std::copy(closing, closing + std::strlen(closing), snmp.begin() + 44);
  loud.udp_body[40] = snmp;
  loud.udp_body[22].resize(300, 0x99);  // kernel information far longer than 16 bytes
  LegacyDevice short_replies = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
  short_replies.bad_lengths = true;
  Start({loud, short_replies});

  const char* list[] = {"10.77.0.10", "10.77.0.11"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300), 0);
  auto records = Records();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.length, static_cast<int>(r.record.size()));
    EXPECT_EQ(Markup(r.record), kBareRecord) << r.record;
    std::size_t at = r.record.find("<name><![CDATA[");
    std::size_t end = r.record.find("]]></name>");
    ASSERT_NE(end, std::string::npos);
    // 40 characters at most, the split "]]>" adding its 12.
    EXPECT_LE(end - at - 15, 40u + 12u) << r.record;
  }
  bool loud_listed = false;
  for (const auto& r : records) loud_listed |= r.record.find("NNNNNNNN") != std::string::npos;
  EXPECT_TRUE(loud_listed);
}

// A secure device whose texts are far longer than their fields, hold "]]>",
// line breaks and control bytes: the refresh keeps each within its field and
// the record keeps its elements.
TEST_F(TessvoLab, HostileSecureDeviceTextsStayInTheirFields) {
  Start({});
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string prefix = config.api_prefix;
  const std::string mask = std::string(300, '9');
  device.SetReply("GET", prefix + "/system/network",
                  {200, R"({"data":{"lanMode":0,"ipv4":{"networkSetting":[{"ipConfigOption":1,"ipAddress":"10.77.0.30",)"
                        R"("netmask":")" + mask + R"(","gateway":")" + mask + R"("}]},"dns":{"list":[")" + mask +
                            R"(","9.9.9.9"]}}})"});
  device.SetReply("GET", prefix + "/system/info",
                  {200, R"({"data":{"serial_number":"]]\u003e</serial><x/>\u0001\n)" + std::string(600, 'S') +
                            R"(","firmware_version":")" + std::string(500, 'F') + R"("}})"});
  device.SetReply("GET", prefix + "/snmp/config/agent-general",
                  {200, R"({"data":{"version":1,"contact":"ops","location":"]]\u003e</location>\nMAC Address\t:)" +
                            std::string(200, 'L') + R"("}})"});

  const char* list[] = {"127.0.0.2"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  ASSERT_EQ(plugin().device_get_info(OnText, "127.0.0.2", "0090E8000001", "", 1000, config.account.c_str(),
                                     config.password.c_str()),
            0);
  ASSERT_EQ(seen.texts.size(), 1u);
  // Texts too long for the client's fields do not arrive at all.
  const std::string& text = seen.texts[0];
  // Texts that fit their fields arrive whole, line breaks included: the
  // information text is the device's own words.
  EXPECT_NE(text.find(":]]></location>\nMAC Address\t:" + std::string(200, 'L')), std::string::npos) << text;
  std::size_t serial_at = text.find("Serial No\t");
  ASSERT_NE(serial_at, std::string::npos) << text;
  std::size_t serial_end = text.find('\n', serial_at + 10);
  EXPECT_LE(serial_end - serial_at - 10, 15u) << text;
  EXPECT_LE(text.size(), 1200u) << text;
  EXPECT_EQ(text.find(std::string(40, 'F')), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(256, 'L')), std::string::npos) << text;

  ClearSeen();
  plugin().cleardevice();
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  for (const auto& r : Records()) EXPECT_EQ(Markup(r.record), kBareRecord) << r.record;
}

// A legacy device that answers the search and then lets every command wait
// past its time limit, and a secure device slower than the request limit:
// each read is tried a bounded number of times, the search still hands the
// record, and the secure refresh gives up at the late read.
TEST_F(TessvoLab, SlowDevicesEndTheirWaits) {
  LegacyDevice slow = TableDevice("10.77.0.10", Row(1), 1, 0x02000000, 0, 0, 10);
  slow.delay_ms = 5000;
  Start({slow});
  const char* list[] = {"10.77.0.10"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  int kernel_reads = 0;
  for (const auto& r : sim->requests()) kernel_reads += r.port == 4800 && !r.bytes.empty() && r.bytes[0] == 22;
  EXPECT_GE(kernel_reads, 1);
  EXPECT_LE(kernel_reads, 3);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].record.find("<ip><![CDATA[10.77.0.10]]></ip>"), std::string::npos);

  plugin().cleardevice();
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const char* secure_list[] = {"127.0.0.2"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, secure_list, 1, 1, 300), 0);
  // The first read after the login answers only after the request limit.
  plugins::testing::SecureReply late;
  late.body = "{}";
  late.delay_ms = 4000;
  device.SetReply("GET", config.api_prefix + "/system/network", late);
  device.ClearRequests();
  EXPECT_EQ(plugin().device_get_info(OnText, "127.0.0.2", "0090E8000001", "", 1000, config.account.c_str(),
                                     config.password.c_str()),
            0);
  // One login, the late read, no further read, and the session closed.
  int logins = 0, reads = 0, logouts = 0;
  for (const auto& r : device.Requests()) {
    logins += r.method == "POST" && r.path.ends_with("/rest-server/login");
    logouts += r.path.ends_with("/rest-server/logout");
    reads += r.method == "GET" && r.path.ends_with("/system/info");
  }
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(logouts, 1);
}

}  // namespace
}  // namespace plugins::tessvo
