// System settings and time through the shared library.
#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each case lists its device first, through Find or FindSecure, because the later calls name it
// only by MAC.
class UlvatSystem : public UlvatLab {};

TEST_F(UlvatSystem, LegacyIdentityTextsAndClock) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator. The
  // library fills in the address it has on record for the MAC.
  char ip[16] = {};
  EXPECT_EQ(ULVAT(dll_get_system_setting)(OnText, ip, mac.c_str(), "admin", "secret1"), 0);
  EXPECT_STREQ(ip, "10.77.0.10");
  ASSERT_EQ(Texts().size(), 1u);
  EXPECT_EQ(Texts()[0],
            "<Ulvat_DEV><name><![CDATA[gw-1]]></name><contact><![CDATA[ops desk]]></contact>"
            "<location><![CDATA[hall 2]]></location></Ulvat_DEV>");

  // Flags 0 write the current texts back; the current name reaches the
  // caller's buffer.
  char name[41] = "new name";
  // The name is both input and output, so it has to be a writable array and not a literal.
  EXPECT_EQ(ULVAT(dll_set_system_setting)(nullptr, mac.c_str(), name, "c", "l", "d", "admin", "secret1", 0, 0, 0), 0);
  EXPECT_STREQ(name, "gw-1");

  // Setting the time prints the given text to standard output, so the capture must start before
  // the call and be read right after it.
  CaptureStdout();
  EXPECT_EQ(ULVAT(dll_set_time)(nullptr, mac.c_str(), "2024-2-29,13:5:0,(3)", "admin", "secret1"), 0);
  EXPECT_EQ(GetCapturedStdout(), "2024-2-29,13:5:0,(3)");
  EXPECT_EQ(TcpCodes().back(), 2);  // saved and restarted
  EXPECT_EQ(ULVAT(dll_get_time)(nullptr, mac.c_str()), 0);
  // Reading the time without a callback succeeds and delivers nothing: the single text is still
  // the one from the settings read above.
  EXPECT_TRUE(Texts().size() == 1u);
  // Secure-only operations do not reach a legacy device.
  ULVAT(network_config_mac_set)(nullptr, nullptr, nullptr, nullptr, 0);
  // The call before this one, made with null arguments, leaves a known error text, so what the
  // refusal here does to the text can be checked.
  EXPECT_EQ(ULVAT(dll_setSystemDateTime_G2)(nullptr, mac.c_str(), "admin", "secret1", "2021/3/4 5:6:7", "", ""), -1);
  EXPECT_EQ(LastError(), "Input invalid");
}

std::string seen_time, seen_server;
int seen_zone = -1;
// The callback type has no context argument, so the values go to file-level variables. Assigning
// to strings copies the texts, which keeps them usable after the library call returns.
void OnTime(const char* text, int zone, const char* server) {
  seen_time = text;
  seen_zone = zone;
  seen_server = server;
}

TEST_F(UlvatSystem, SecureDateAndTime) {
  auto secure = FindSecure();
  // The name is 42 characters long, well past the 16 that a read delivers, so a cut in either
  // direction shows.
  const std::string server = "time.a-rather-long-server-name.example.org";
  secure->SetReply("GET", "/api/v2/sdsci/timed/config",
                   {200,
                    R"({"data":{"datetime":"2021-03-04T05:06:07","zoneList":[],"timezone":{"zoneIndex":5,"zoneId":"Z",)"
                    R"("dstEnable":false},"remoteServer":{"server":")" +
                        server + R"(","interval":60,"active":true},"remoteServerStatus":"ok"}})",
                    ""});
  secure->SetReply("PATCH", "/api/v2/sdsci/timed/config", {200, R"({"data":{}})", ""});
  CaptureStdout();
  // This call also writes to standard output; the capture only keeps that out of the test log.
  EXPECT_EQ(ULVAT(dll_getSystemDateTime_G2)(OnTime, nullptr, "0090E8000001", "admin", "moxa-Secret1"), 0)
      << LastError();
  GetCapturedStdout();
  // The device's 2021-03-04T05:06:07 comes out with slashes, a space for the T and one more colon
  // at the end, which callers have to expect.
  EXPECT_EQ(seen_time, "2021/03/04 05:06:07:");
  EXPECT_EQ(seen_zone, 5);
  // The callback gets the first 16 characters only, here "time.a-rather-lo".
  EXPECT_EQ(seen_server, server.substr(0, 16));

  // Forgetting the requests of the read leaves only those of the write for the search through the
  // bodies below.
  secure->ClearRequests();
  CaptureStdout();
  EXPECT_EQ(ULVAT(dll_setSystemDateTime_G2)(nullptr, "0090E8000001", "admin", "moxa-Secret1", "2021/3/4 5:6:7",
                                            "Europe/Paris", server.c_str()),
            0)
      << LastError();
  std::string out = GetCapturedStdout();
  // The numbers printed are the parsed ones, without leading zeros, which shows how each field of
  // the text was split.
  EXPECT_NE(out.find("y: 2021, m: 3, d: 4\nh: 5, m: 6, s: 7\n"), std::string::npos) << out;
  std::string body;
  for (const auto& r : secure->Requests()) {
    if (r.method == "PATCH") body = r.body;
  }
  // The unpadded input 2021/3/4 5:6:7 must go out padded to two digits and with a T between date
  // and time.
  EXPECT_NE(body.find("2021-03-04T05:06:07"), std::string::npos) << body;
  // The whole server name goes out, not its first 16 characters.
  EXPECT_NE(body.find("\"" + server + "\""), std::string::npos) << body;
  // The legacy way of setting the time refuses a secure gateway, the mirror of the secure-only
  // call refused for a legacy one above.
  EXPECT_EQ(ULVAT(dll_set_time)(nullptr, "0090E8000001", "2024-2-29,13:5:0,(3)", "admin", "moxa-Secret1"), -1);
}

}  // namespace
}  // namespace plugins::ulvat

namespace plugins::ulvat {
namespace {

// Integers and texts are kept apart, each in argument order, so an index counts only the arguments
// of its own kind.
struct NetworkSeen {
  int calls = 0;
  std::vector<int> ints;
  std::vector<std::string> texts;
};
NetworkSeen network_seen;
// For example, texts[3] is argument e and texts[7] is argument l, since g, i and k are integers
// and are skipped. Every text pointer must be non-null, because a string cannot be built from
// null; an unused place has to arrive as "".
void OnNetwork(int a, const char* b, const char* c, const char* d, const char* e, const char* f, int g,
               const char* h, int i, const char* j, int k, const char* l, const char* m, const char* n, int o,
               const char* p, int q, const char* r) {
  ++network_seen.calls;
  network_seen.ints = {a, g, i, k, o, q};
  network_seen.texts = {b, c, d, e, f, h, j, l, m, n, p, r};
}

std::vector<int> services_seen;
void OnServices(int a, int b, int c, int d, int e, int f, int g) { services_seen = {a, b, c, d, e, f, g}; }

// A later match replaces an earlier one, so the result is the body of the newest request. With no
// match it is empty, and a search for a member in it then fails.
std::string LastBody(plugins::testing::SecureDeviceSim& s, const std::string& method, const std::string& path) {
  std::string body;
  for (const auto& r : s.Requests()) {
    if (r.method == method && r.path == path) body = r.body;
  }
  return body;
}

class UlvatSettings : public UlvatLab {};

TEST_F(UlvatSettings, LegacyNetworkValuesAndLocate) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  // The record is shared by the whole file, so it is reset before each read; otherwise the call
  // count could include another case.
  network_seen = {};
  EXPECT_EQ(ULVAT(dll_get_network)(OnNetwork, nullptr, MacText(g).c_str(), "admin", "secret1"), 0);
  EXPECT_EQ(network_seen.calls, 1);
  // The configuration mode in every integer place, LAN 1's texts only.
  EXPECT_EQ(network_seen.ints, (std::vector<int>{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(network_seen.texts, (std::vector<std::string>{"10.77.0.10", "255.255.0.0", "10.77.0.254", "8.8.8.8",
                                                          "1.1.1.1", "", "", "", "", "", "", ""}));
  // The device does not answer the locate command.
  EXPECT_EQ(ULVAT(dll_device_locate)("ip", MacText(g).c_str(), "admin", "secret1", 1, 10), -1);
  // Both failures return -1; the text separates a device that gave no answer from a missing user
  // name, which is refused as invalid input.
  EXPECT_EQ(LastError(), "export error");
  EXPECT_EQ(ULVAT(dll_device_locate)("ip", MacText(g).c_str(), nullptr, "secret1", 1, 10), -1);
  EXPECT_EQ(LastError(), "Input invalid");
}

TEST_F(UlvatSettings, SecureDefaultsServicesAndLan2Address) {
  auto secure = FindSecure();
  const std::string base = "/api/v2/sdsci";
  secure->SetReply("POST", base + "/system/factory-default", {201, R"({"data":{"response":"ok"}})", ""});
  EXPECT_EQ(ULVAT(dll_set_default)(nullptr, "0090E8000001", "admin", "moxa-Secret1", 1), 0) << LastError();
  // The flag is inverted on its way out: 1 asks for a full reset and sends keep_ip_setting 0,
  // while 0 sends 1. The newest body is examined, so the second check sees the second request.
  EXPECT_NE(LastBody(*secure, "POST", base + "/system/factory-default").find("\"keep_ip_setting\":0"),
            std::string::npos);
  EXPECT_EQ(ULVAT(dll_set_default)(nullptr, "0090E8000001", "admin", "moxa-Secret1", 0), 0);
  EXPECT_NE(LastBody(*secure, "POST", base + "/system/factory-default").find("\"keep_ip_setting\":1"),
            std::string::npos);

  secure->SetReply("GET", base + "/system/network",
                   {200,
                    R"({"data":{"lanMode":0,"ipVersion":0,"ipVersionLan2":0,"ipv4":{"networkSetting":[)"
                    R"({"ipConfigOption":0,"ipAddress":"127.0.0.1","netmask":"255.0.0.0","gateway":"127.0.0.254"},)"
                    R"({"ipConfigOption":0,"ipAddress":"10.1.0.5","netmask":"255.255.0.0","gateway":"10.1.0.254"}]},)"
                    R"("ipv6":{"networkSetting":[{"ipConfigOption":0,"ipAddress":"::","prefix":0,"gateway":"::"},)"
                    R"({"ipConfigOption":0,"ipAddress":"::","prefix":0,"gateway":"::"}]},"dns":{"list":["9.9.9.9",""]}}})",
                    ""});
  secure->SetReply("PUT", base + "/system/network", {200, R"({"data":{}})", ""});
  network_seen = {};
  EXPECT_EQ(ULVAT(dll_get_network)(OnNetwork, nullptr, "0090E8000001", "admin", "moxa-Secret1"), 0) << LastError();
  EXPECT_EQ(network_seen.texts[7], "10.1.0.5");  // LAN 2 address
  EXPECT_EQ(network_seen.texts[3], "9.9.9.9");
  EXPECT_EQ(ULVAT(dll_set_network)("ip", "0090E8000001", nullptr, "admin", "moxa-Secret1", 2, 0, "10.1.0.6",
                                   "255.255.0.0", "10.1.0.254", "0.0.0.0", "0.0.0.0", 1, "fd00::6", 64, "fd00::1"),
            0)
      << LastError();
  std::string body = LastBody(*secure, "PUT", base + "/system/network");
  // The secure client sends the IPv6 part only when LAN 1's IP version asks for it.
  for (const char* part : {"10.1.0.6", "127.0.0.1", "9.9.9.9", "\"lanMode\":1", "\"ipVersionLan2\":1"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
  }
}

TEST_F(UlvatSettings, SecureServicesKeepTheOtherSwitches) {
  auto secure = FindSecure();
  const std::string base = "/api/v2/sdsci";
  secure->SetReply("GET", base + "/system/service",
                   {200,
                    R"({"data":{"software":{"webHTTP":true,"webHTTPs":true,"ping":true,"zorvUtility":true,)"
                    R"("snmpAgent":true,"lldp":true,"WINS":true,"gratuitousARP":true},)"
                    R"("hardware":{"resetBtn":true,"serialConsole":true,"beeper":true,"sdCard":true}}})",
                    ""});
  // The last two values of the callback come from this second endpoint, so the read needs both
  // replies in place.
  secure->SetReply("GET", base + "/rest-server/login-session",
                   {200, R"({"data":{"max_login_user":5,"auto_logout_time":10}})", ""});
  services_seen.clear();
  EXPECT_EQ(ULVAT(dll_getSystemService_G2)(OnServices, nullptr, "0090E8000001", "admin", "moxa-Secret1"), 0)
      << LastError();
  // The vector was emptied before the call, so seven entries prove that the callback ran. A fatal
  // check is needed because the lines below index into it.
  ASSERT_EQ(services_seen.size(), 7u);
  EXPECT_EQ(services_seen[5], 5);
  EXPECT_EQ(services_seen[6], 10);
  // No search has listed this MAC, so the call fails although the gateway itself is running.
  EXPECT_EQ(ULVAT(dll_getSystemService_G2)(OnServices, nullptr, "0090E8FFFFFF", "admin", "moxa-Secret1"), -1);
}

}  // namespace
}  // namespace plugins::ulvat
