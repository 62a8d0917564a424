// Time, accessible-IP list, remote log and service settings of a secure
// device through the exports of the loaded library, against a secure
// stand-in of the versioned API form.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

constexpr const char* kIp = "127.0.0.2";
// The same address as mac1 in the fixture's config, written without colons as the exports are
// given it.
constexpr const char* kMac = "0090E8000001";

struct Exports {
  // Initialised before the exports because it is declared before them; keep it first.
  void* handle = Loaded().handle;
  TESSVO_EXPORT(set_date, dll_setSystemDateTime_G2);
  TESSVO_EXPORT(get_date, dll_getSystemDateTime_G2);
  TESSVO_EXPORT(get_zone, dll_getSystemTimeZone);
  TESSVO_EXPORT(set_filter, dll_setIPFilter_G2);
  TESSVO_EXPORT(get_filter, dll_getIPFilter_G2);
  TESSVO_EXPORT(set_syslog, dll_setSyslogG2);
  TESSVO_EXPORT(get_syslog, dll_getSyslogG2);
  TESSVO_EXPORT(set_services, dll_setSystemService);
  TESSVO_EXPORT(get_services, dll_getSystemService);
};

// Shared by all callbacks of this file and kept between tests, which is why SetUp ends with
// Forget. The unnamed namespace keeps these names apart from the same ones in other test files.
std::vector<std::string> texts;
std::vector<std::int32_t> values;
int calls = 0;
void Forget() {
  calls = 0;
  texts.clear();
  values.clear();
}
// The zone reaches the host as an index, so it goes to the integers, while the date and the server
// are kept as texts.
void OnDate(const char* date, std::int32_t zone, const char* server) {
  ++calls;
  texts = {date, server};
  values = {zone};
}
void OnValue(std::int32_t v) {
  ++calls;
  values = {v};
}
// Called once for each rule, so it appends where the other callbacks replace. Rule n ends up at
// texts[n] and at values[3n] to values[3n + 2], provided Forget ran before the read.
void OnRule(std::int32_t enable, std::int32_t index, std::int32_t mode, const char* address,
            const char* netmask) {
  ++calls;
  values.insert(values.end(), {enable, index, mode});
  // Joins the pair into one text for comparison; a rule with neither address nor netmask becomes
  // "/".
  texts.emplace_back(std::string(address) + "/" + netmask);
}
void OnSyslog(std::int32_t system, std::int32_t network, std::int32_t security, std::int32_t maintenance,
              std::int32_t serial, const char* server1, std::int32_t port1, const char* server2,
              std::int32_t port2) {
  ++calls;
  // The two ports follow the five category switches, at positions 5 and 6, although the parameters
  // have a server text before each.
  values = {system, network, security, maintenance, serial, port1, port2};
  texts = {server1, server2};
}
void OnFive(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e) {
  ++calls;
  values = {a, b, c, d, e};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs one secure device and no legacy one. Tests script its replies, call an export and look at
// the callback results or at the requests the device recorded.
class TessvoSecureSettings : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    // A fatal failure in the base SetUp does not end this function by itself.
    if (HasFatalFailure()) return;
    ASSERT_NE(e.get_services, nullptr);
    plugin().cleardevice();
    Start({});
    config.address = kIp;
    config.model = "Tessvo N5150";
    config.mac1 = "00:90:E8:00:00:01";
    device = std::make_unique<plugins::testing::SecureDeviceSim>(Authority(), config);
    ASSERT_EQ(device->error(), "");
    const char* list[] = {kIp};
    // The search has to succeed before the exports are tried, as they are then asked about a
    // device the library has found.
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
    // Borrowed from config, so its strings must stay unchanged while a test uses these pointers.
    user = config.account.c_str();
    password = config.password.c_str();
    Forget();
  }
  void Reply(const std::string& method, const std::string& path, int status, const std::string& body) {
    device->SetReply(method, config.api_prefix + path, {status, body});
  }
  // The body of the last request of this method and path.
  std::string Sent(const std::string& method, const std::string& path) {
    // Later matches overwrite earlier ones, so a test that writes several times sees its latest
    // body. The result is empty both when nothing matched and when the body was empty.
    std::string body;
    for (const auto& r : device->Requests()) {
      if (r.method == method && r.path == config.api_prefix + path) body = r.body;
    }
    return body;
  }
  // Ignores the method, so a false result means that the path was neither read nor written.
  bool Asked(const std::string& path) {
    for (const auto& r : device->Requests()) {
      if (r.path == config.api_prefix + path) return true;
    }
    return false;
  }
  plugins::testing::SecureDeviceConfig config;
  std::unique_ptr<plugins::testing::SecureDeviceSim> device;
  const char* user = nullptr;
  const char* password = nullptr;
  Exports e;
};

// The setter reads the device's settings and writes them back with the new date, zone name and
// server, so the scripted GET reply shapes what the PATCH must hold.
TEST_F(TessvoSecureSettings, DateTimeZoneAndServer) {
  Reply("GET", "/timed/config", 200,
        R"({"data":{"datetime":"2024-05-07T09:03:00","timezone":{"zoneIndex":12,"zoneId":"Europe/Berlin"},)"
        R"("remoteServer":{"server":"time.long-name.example.org","interval":60,"active":true}}})");
  Reply("PATCH", "/timed/config", 200, R"({"data":{}})");
  EXPECT_EQ(e.get_date(OnDate, kIp, kMac, user, password), 0);
  // The server as the device holds it, not cut to 16 characters.
  EXPECT_EQ(texts, (std::vector<std::string>{"2024/05/07 09:03:00:", "time.long-name.example.org"}));
  // The index 12 from the reply is handed over; the name "Europe/Berlin" is not.
  EXPECT_EQ(values, (std::vector<std::int32_t>{12}));
  // A name filling the device's whole field comes back whole.
  const std::string widest(256, 'w');
  Reply("GET", "/timed/config", 200,
        R"({"data":{"datetime":"2024-05-07T09:03:00","timezone":{"zoneIndex":12,"zoneId":"UTC"},)"
        R"("remoteServer":{"server":")" +
            widest + R"(","interval":60,"active":true}}})");
  EXPECT_EQ(e.get_date(OnDate, kIp, kMac, user, password), 0);
  // Slashes, a space and a trailing colon are the form the host gets, made from the device's
  // "2024-05-07T09:03:00".
  EXPECT_EQ(texts, (std::vector<std::string>{"2024/05/07 09:03:00:", widest}));
  // What is written reads back the same.
  EXPECT_EQ(e.set_date(kIp, kMac, user, password, "2024/5/7 9:03:00", "UTC", widest.c_str()), 0);
  // All 256 characters must be there, with the closing quote directly after them.
  EXPECT_TRUE(Has(Sent("PATCH", "/timed/config"), "\"server\":\"" + widest + "\"")) << widest.size();
  // Brings back the first reply, so the zone index 12, interval 60 and active server checked below
  // have a known source.
  Reply("GET", "/timed/config", 200,
        R"({"data":{"datetime":"2024-05-07T09:03:00","timezone":{"zoneIndex":12,"zoneId":"Europe/Berlin"},)"
        R"("remoteServer":{"server":"time.long-name.example.org","interval":60,"active":true}}})");

  // The server goes whole, not cut to 16 characters; the zone index and
  // interval as read; the identifier cut to 32 characters.
  const std::string server = "ntp.a-very-long-server-name.example.org";
  // 40 characters, so the quote after the 32nd in the check below shows that the last 8 were
  // dropped.
  const std::string zone(40, 'z');
  EXPECT_EQ(e.set_date(kIp, kMac, user, password, "2024/5/7 9:03:00", zone.c_str(), server.c_str()), 0);
  std::string body = Sent("PATCH", "/timed/config");
  // Single digits are padded: "2024/5/7 9:03:00" goes out as "2024-05-07T09:03:00".
  EXPECT_TRUE(Has(body, R"("datetime":"2024-05-07T09:03:00")")) << body;
  // The call has no argument for the index, so 12 can only come from the device's own reply. The
  // same holds for the interval of 60.
  EXPECT_TRUE(Has(body, R"("zoneIndex":12)")) << body;
  EXPECT_TRUE(Has(body, "\"zoneId\":\"" + zone.substr(0, 32) + "\"")) << body;
  EXPECT_TRUE(Has(body, "\"server\":\"" + server + "\"")) << body;
  EXPECT_TRUE(Has(body, R"("interval":60)")) << body;
  EXPECT_TRUE(Has(body, R"("active":true)")) << body;

  // An empty server switches the remote server off: active goes out as false although the device
  // reported true.
  EXPECT_EQ(e.set_date(kIp, kMac, user, password, "2024/12/31 23:59:59", "UTC", ""), 0);
  body = Sent("PATCH", "/timed/config");
  EXPECT_TRUE(Has(body, R"("datetime":"2024-12-31T23:59:59")")) << body;
  EXPECT_TRUE(Has(body, R"("server":"")")) << body;
  EXPECT_TRUE(Has(body, R"("active":false)")) << body;

  // Texts that do not read as a date and time, or a server beyond the
  // device's field: nothing is asked of the device.
  device->ClearRequests();
  // One character more than the 256 that were accepted above.
  const std::string huge(257, 's');
  // In turn: no time, no day, no seconds, a letter for the month, and a space after a text that is
  // otherwise fine. The whole text must fit the form, with nothing left over.
  for (const char* bad :
       {"2024/5/7", "2024/5 9:03:00", "2024/5/7 9:03", "2024/x/7 9:03:00", "2024/5/7 9:03:00 "}) {
    EXPECT_EQ(e.set_date(kIp, kMac, user, password, bad, "UTC", "pool"), 1) << bad;
  }
  EXPECT_EQ(e.set_date(kIp, kMac, user, password, "2024/5/7 9:03:00", "UTC", huge.c_str()), 1);
  // Not even the read that normally comes before the write was made, so the arguments are checked
  // first.
  EXPECT_TRUE(device->Requests().empty());

  // A legacy time operation does not look in the secure list.
  ::testing::internal::CaptureStdout();
  // Empties the results, so the single zero below must come from the failing call's own callback.
  Forget();
  EXPECT_EQ(e.get_zone(OnValue, kIp, kMac), -1);
  EXPECT_EQ(values, (std::vector<std::int32_t>{0}));
  Reply("GET", "/timed/config", 500, R"({"error":{"code":1}})");
  Forget();
  // The failed read still calls back, with empty texts in place of the date and server.
  EXPECT_EQ(e.get_date(OnDate, kIp, kMac, user, password), -1);
  EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Has(printed, "sdsc_GetTimeSetting fail = ")) << printed;
  EXPECT_TRUE(Has(printed, "getSystemDateTime_G2 error\n")) << printed;
  EXPECT_FALSE(Has(printed, password));
}

// Reading fills up to a fixed number of callbacks; writing replaces the IPv4 rules with the host's
// and leaves the IPv6 ones as they were.
TEST_F(TessvoSecureSettings, AccessibleAddressRules) {
  Reply(
      "GET", "/system/allow-list", 200,
      R"({"data":{"max_rule_count":16,"ip_list_enable":true,"ipv4_list":[{"id":1,"accessible_ip_enable":true,)"
      R"("accessible_ip":"192.168.10.0","accessible_netmask":"255.255.255.0"}],"ipv6_list":[{"id":1,)"
      R"("accessible_ip_enable":true,"accessible_ip":"fd00::1","prefix_length":64}]}})");
  Reply("DELETE", "/system/allow-list-table", 200, R"({"data":{}})");
  Reply("POST", "/system/allow-list-table", 200, R"({"data":{}})");
  EXPECT_EQ(e.get_filter(OnRule, kIp, kMac, user, password), 0);
  // The device lists one IPv4 rule but reports a max_rule_count of 16, and the callback runs 16
  // times. Places without a rule come as empty texts.
  ASSERT_EQ(calls, 16);
  // Three figures a rule, as enable, index and mode. Rule 0 gives 1, 0, 1 and the empty rule 1
  // gives 1, 1, 0: the list's own switch is repeated and the mode is off.
  EXPECT_EQ(std::vector<std::int32_t>(values.begin(), values.begin() + 6),
            (std::vector<std::int32_t>{1, 0, 1, 1, 1, 0}));
  EXPECT_EQ(texts[0], "192.168.10.0/255.255.255.0");
  EXPECT_EQ(texts[15], "/");

  // Rule 5 has no netmask: its texts are cleared, so it is not written.
  std::vector<std::int32_t> modes(6, 0);
  modes[0] = modes[5] = 1;
  std::vector<const char*> addresses(6, "0.0.0.0");
  std::vector<const char*> netmasks(6, "0.0.0.0");
  addresses[0] = "10.1.0.0";
  netmasks[0] = "255.255.0.0";
  addresses[5] = "10.0.0.1";
  EXPECT_EQ(e.set_filter(kIp, kMac, user, password, 1, modes.data(), addresses.data(), netmasks.data(), 6),
            0);
  std::string body = Sent("POST", "/system/allow-list-table");
  EXPECT_TRUE(Has(body, R"("accessible_ip":"10.1.0.0","accessible_netmask":"255.255.0.0")")) << body;
  EXPECT_FALSE(Has(body, "10.0.0.1")) << body;
  // The rule the device held before must be gone, since the host's list replaces it and is not
  // added to it.
  EXPECT_FALSE(Has(body, "192.168.10.0")) << body;
  // The device's IPv6 rules go back as it reported them.
  EXPECT_TRUE(Has(body, R"("accessible_ip":"fd00::1","prefix_length":64)")) << body;

  device->ClearRequests();
  // 17 rules are refused with -1, against the 1 that other exports here return for bad arguments.
  // No request is made, so the device is not asked for its limit first.
  std::vector<std::int32_t> many_modes(17, 1);
  std::vector<const char*> many(17, "10.1.1.1");
  EXPECT_EQ(e.set_filter(kIp, kMac, user, password, 1, many_modes.data(), many.data(), many.data(), 17), -1);
  EXPECT_TRUE(device->Requests().empty());
}

// Combines two things the device keeps apart: the log servers, and the remote log job of every
// event in the policy. Host categories are matched to event groups by group name.
TEST_F(TessvoSecureSettings, RemoteLogAndEventCategories) {
  Reply("GET", "/syslog/general-setting", 200,
        R"({"data":{"syslog":{"syslog_enable":true,"servers":[{"id":0,"enable":true,"tls_enable":false,)"
        R"("ip_address":"192.168.100.200","port":514},{"id":1,"enable":true,"tls_enable":false,)"
        R"("ip_address":"log-server-name-long.example","port":1514}]}}})");
  // Builds one event whose remote log job is the only part that varies. It starts with "enable"
  // false, so a changed event can be told from an untouched one.
  auto event = [](const char* name, bool remote) {
    return std::string(R"({"name":")") + name + R"(","severity":1,"enable":false,"jobs":{"remoteLog":)" +
           R"({"support":true,"enable":)" + (remote ? "true" : "false") +
           R"(},"snmpTrap":{"support":false,"enable":false},"email":{"support":false,"enable":false},)" +
           R"("relay":{"support":false,"enable":false}}})";
  };
  // Three groups belong to a category. The fourth, "serial lower", differs from "SerialPort" and
  // shows what happens to a group that matches none.
  const std::string policy = std::string(R"({"data":{"groups":[)") + R"({"name":"System","events":[)" +
                             event("Cold start", false) + R"(]},{"name":"Security events","events":[)" +
                             event("Login fail", true) + R"(]},{"name":"SerialPort","events":[)" +
                             event("DCD change", false) + R"(]},{"name":"serial lower","events":[)" +
                             event("Odd one", true) + R"(]}]}})";
  Reply("GET", "/action/event-policy", 200, policy);
  Reply("PATCH", "/action/event-policy", 200, policy);
  Reply("PUT", "/syslog/reset-default", 204, "");
  Reply("POST", "/syslog/servers-setting", 200, R"({"data":{}})");

  EXPECT_EQ(e.get_syslog(OnSyslog, kIp, kMac, user, password), 0);
  // Only the security group has a job on; "serial lower" is no category.
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0, 1, 0, 0, 514, 1514}));
  // The second name is cut to its first 15 characters, from "log-server-name-long.example". The
  // first address has exactly 15 and stays whole.
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.100.200", "log-server-name"}));

  // System and serial are switched on, the other three off, and one server is given.
  EXPECT_EQ(e.set_syslog(kIp, kMac, user, password, 1, 0, 0, 0, 1, "10.0.0.5", 601, "", 0), 0);
  std::string servers = Sent("POST", "/syslog/servers-setting");
  EXPECT_TRUE(Has(servers, R"("ip_address":"10.0.0.5","port":601)")) << servers;
  // The old server must not be sent along with the new one.
  EXPECT_FALSE(Has(servers, "192.168.100.200")) << servers;
  std::string body = Sent("PATCH", "/action/event-policy");
  // System is 1, so the job goes on, and the event itself is enabled too. Of its jobs, just the
  // remote log is sent, without the "support" member.
  EXPECT_TRUE(
      Has(body, R"("name":"Cold start","severity":1,"enable":true,"jobs":{"remoteLog":{"enable":true}})"))
      << body;
  // Security is 0, so the job goes off, yet the event is still enabled because its group belongs
  // to a category.
  EXPECT_TRUE(
      Has(body, R"("name":"Login fail","severity":1,"enable":true,"jobs":{"remoteLog":{"enable":false}})"))
      << body;
  EXPECT_TRUE(
      Has(body, R"("name":"DCD change","severity":1,"enable":true,"jobs":{"remoteLog":{"enable":true}})"))
      << body;
  // The group matches no category, so the event goes back as it was read, with "enable" false and
  // its job on.
  EXPECT_TRUE(
      Has(body, R"("name":"Odd one","severity":1,"enable":false,"jobs":{"remoteLog":{"enable":true}})"))
      << body;

  // No first server: no server settings, the policy still written.
  device->ClearRequests();
  // The second server is named but is not written, because the first one is empty.
  EXPECT_EQ(e.set_syslog(kIp, kMac, user, password, 0, 0, 0, 0, 0, "", 0, "10.0.0.6", 514), 0);
  EXPECT_FALSE(Asked("/syslog/servers-setting"));
  EXPECT_FALSE(Sent("PATCH", "/action/event-policy").empty());
  // A server text beyond the device's field: nothing asked.
  device->ClearRequests();
  // 41 characters are refused before any request, so neither the servers nor the policy are
  // touched.
  const std::string long_server(41, 'h');
  EXPECT_EQ(e.set_syslog(kIp, kMac, user, password, 1, 1, 1, 1, 1, long_server.c_str(), 514, "", 0), 1);
  EXPECT_TRUE(device->Requests().empty());
}

// The host knows five switches while the device lists eight, so the setter must read the list
// first to return the other three unchanged.
TEST_F(TessvoSecureSettings, ServiceSwitches) {
  const std::string list =
      R"({"data":{"software":[{"service":"webHTTPs","enable":true},{"service":"serialConsole","enable":false},)"
      R"({"service":"snmpAgent","enable":true},{"service":"zorvUtility","enable":false},)"
      R"({"service":"WINS","enable":true},{"service":"gratuitousARP","enable":true}],)"
      R"("hardware":[{"service":"beeper","enable":true},{"service":"resetBtn","enable":false}]}})";
  Reply("GET", "/system/service", 200, list);
  Reply("PATCH", "/system/service", 200, list);
  EXPECT_EQ(e.get_services(OnFive, kIp, kMac, user, password), 0);
  // In order: webHTTPs, serialConsole, snmpAgent, zorvUtility and WINS. The sixth software entry
  // and the hardware ones are not handed over.
  EXPECT_EQ(values, (std::vector<std::int32_t>{1, 0, 1, 0, 1}));

  // The five named switches as the host gives them; the others as read.
  EXPECT_EQ(e.set_services(kIp, kMac, user, password, 0, 1, 0, 1, 0), 0);
  std::string body = Sent("PATCH", "/system/service");
  for (const char* part :
       {R"({"service":"webHTTPs","enable":false})", R"({"service":"serialConsole","enable":true})",
        R"({"service":"snmpAgent","enable":false})", R"({"service":"zorvUtility","enable":true})",
        R"({"service":"WINS","enable":false})", R"({"service":"gratuitousARP","enable":true})",
        R"({"service":"beeper","enable":true})", R"({"service":"resetBtn","enable":false})"}) {
    EXPECT_TRUE(Has(body, part)) << part << body;
  }

  ::testing::internal::CaptureStdout();
  Reply("GET", "/system/service", 500, R"({"error":{"code":1}})");
  device->ClearRequests();
  EXPECT_EQ(e.set_services(kIp, kMac, user, password, 1, 1, 1, 1, 1), 1);
  // Without the list the other three switches are unknown, so nothing may be written. The requests
  // were cleared above, so an earlier body cannot be found here.
  EXPECT_TRUE(Sent("PATCH", "/system/service").empty());
  Forget();
  EXPECT_EQ(e.get_services(OnFive, kIp, kMac, user, password), 1);
  // The callback runs on failure as well, and five zeros replace the figures of the earlier read.
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Has(printed, "sdsc_GetSystemService fail = ")) << printed;
  EXPECT_TRUE(Has(printed, "setSystemService error\n")) << printed;
  // The getter's line carries the "dll_" prefix and the setter's does not; both are matched as
  // they are printed.
  EXPECT_TRUE(Has(printed, "dll_getSystemService error\n")) << printed;
}

}  // namespace
}  // namespace plugins::tessvo
