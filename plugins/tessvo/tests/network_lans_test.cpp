// Both LANs' IP settings through the exports of the loaded library, against
// a stand-in legacy device and a secure stand-in with two LANs.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

// What one call of the two-LAN callback held.
struct Lan {
  // The members stand in the order of the callback's arguments, because OnTwoLans and the expected
  // values in the tests fill them by position. Swapping ip and netmask here, for example, would
  // still compile and silently mix the two up.
  int mode = -1;
  std::string ip, netmask, gateway;
  int ipv6_flag = -1;
  std::string ipv6;
  int prefix = -1;
  std::string ipv6_gateway;
  // Compares member by member, so one EXPECT_EQ on a Lan checks all eight values.
  bool operator==(const Lan&) const = default;
  // GoogleTest prints a failed comparison through this operator. The bars keep empty texts
  // visible: a LAN of zeros and empty texts prints as "0||||0||0|".
  friend std::ostream& operator<<(std::ostream& out, const Lan& l) {
    return out << l.mode << "|" << l.ip << "|" << l.netmask << "|" << l.gateway << "|" << l.ipv6_flag << "|"
               << l.ipv6 << "|" << l.prefix << "|" << l.ipv6_gateway;
  }
};
// The DNS servers sit beside the two LANs because the callback passes a single pair for both.
struct TwoLans {
  Lan first, second;
  std::string dns1, dns2;
};
// The callback takes no context argument, so its results have to land in a variable at file scope.
// There is no lock, unlike in Seen: the tests read it only after the export has returned, and
// SetUp empties it so that no test sees an earlier one's calls.
std::vector<TwoLans> calls;
void OnTwoLans(int32_t mode1, const char* ip1, const char* netmask1, const char* gateway1, const char* dns1,
               const char* dns2, int32_t ipv6_flag1, const char* ipv6_1, int32_t prefix1,
               const char* ipv6_gateway1, int32_t mode2, const char* ip2, const char* netmask2,
               const char* gateway2, int32_t ipv6_flag2, const char* ipv6_2, int32_t prefix2,
               const char* ipv6_gateway2) {
  // The strings copy the texts, so nothing points into the library's memory after the callback
  // returns. A std::string cannot be built from null, so a value that is absent has to arrive as
  // an empty text.
  calls.push_back({{mode1, ip1, netmask1, gateway1, ipv6_flag1, ipv6_1, prefix1, ipv6_gateway1},
                   {mode2, ip2, netmask2, gateway2, ipv6_flag2, ipv6_2, prefix2, ipv6_gateway2},
                   dns1,
                   dns2});
}

// Looks up the two exports that Plugin does not list, in the library that Loaded() already holds.
// The handle must stay the first member: members are initialized in declaration order, and each
// TESSVO_EXPORT reads it.
struct Exports {
  void* handle = Loaded().handle;
  TESSVO_EXPORT(set_network, dll_set_network);
  TESSVO_EXPORT(get_network_KELD, dll_get_network_KELD);
};

constexpr const char* kPassword = "pass-word-16chrs";

// Base of the legacy and the secure tests of both LANs. A test calls StartLegacy itself, so the
// secure fixture can inherit the set-up without getting a legacy device.
class TessvoTwoLans : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function. Without this check the next
    // line would call through a null pointer when the library did not load.
    if (HasFatalFailure()) return;
    // The library stays loaded for the whole process, so devices found by an earlier test would
    // still be in its lists.
    plugin().cleardevice();
    calls.clear();
    // Export gives null for a missing name, so this stops the test before anything calls through
    // the pointer.
    ASSERT_NE(x.set_network, nullptr);
    ASSERT_NE(x.get_network_KELD, nullptr);
  }
  // Starts one device and makes the library find it. The 0x11 is the last byte of its MAC, hence
  // the key 001122AABB11 in the calls.
  void StartLegacy() {
    auto d = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
    d.user = "admin";
    d.password = kPassword;
    d.value = 2;
    Start({d});
    const char* list[] = {"10.77.0.11"};
    // The network exports work on devices the library has listed; a pair it does not know gets -1.
    // So the device has to be found before any of them is called.
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
    // Drops the search's own traffic, so that a test sees just the requests of the call it makes.
    sim->ClearRequests();
  }
  // The command codes received on TCP port 4900, in order of arrival; the first byte of a request
  // is its code. Requests on other ports are left out, and empty ones are skipped because they
  // have no first byte.
  std::vector<int> TcpCommands() {
    std::vector<int> codes;
    for (const auto& r : sim->requests()) {
      if (r.port == 4900 && !r.bytes.empty()) codes.push_back(r.bytes[0]);
    }
    return codes;
  }
  // The legacy call with the first LAN's texts and these IPv6 values.
  int SetLegacy(int lan, const char* ip, const char* netmask, const char* ipv6, const char* ipv6_gateway) {
    return x.set_network("10.77.0.11", "001122AABB11", "", "admin", kPassword, lan, 1, ip, netmask,
                         "10.77.0.1", "10.77.0.53", "10.77.0.54", 1, ipv6, 64, ipv6_gateway);
  }
  // Built with the fixture, so the library is loaded before SetUp runs. If loading failed, the
  // pointers are null and SetUp reports it.
  Exports x;
};

TEST_F(TessvoTwoLans, LegacyReadsTheFirstLanOnly) {
  StartLegacy();
  ASSERT_EQ(x.get_network_KELD(OnTwoLans, "10.77.0.11", "001122AABB11", "admin", kPassword), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, (Lan{2, "10.77.0.11", "255.255.255.0", "10.77.0.254", 0, "", 0, ""}));
  // The second LAN is reported as zeros and empty texts, not as the -1 defaults of Lan.
  EXPECT_EQ(calls[0].second, (Lan{0, "", "", "", 0, "", 0, ""}));
  EXPECT_EQ(calls[0].dns1, "10.77.0.53");
  EXPECT_EQ(calls[0].dns2, "");
  // No callback without success.
  EXPECT_EQ(x.get_network_KELD(OnTwoLans, "10.77.0.99", "001122AABB99", "admin", kPassword), -1);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(TessvoTwoLans, TextsThatDoNotFitSendNothing) {
  StartLegacy();
  // A full IPv6 text has at most 39 characters, eight groups of four and seven colons, so 40 is
  // the first length that cannot fit. For IPv4 the limit is 15, four groups of three and three
  // dots, hence the texts of 16 below.
  const std::string ipv6_40(40, 'f');
  struct Case {
    const char* what;
    const char* ip;
    const char* netmask;
    const char* ipv6;
    const char* ipv6_gateway;
  };
  // Each row spoils one argument and keeps the others valid, so a refusal can be traced to that
  // argument.
  const Case cases[] = {
      {"IP of 16", "10.77.0.61000000", "255.255.0.0", "fd00::61", "fd00::1"},
      {"netmask of 16", "10.77.0.61", "255.255.255.0000", "fd00::61", "fd00::1"},
      {"missing netmask", "10.77.0.61", nullptr, "fd00::61", "fd00::1"},
      {"IPv6 of 40", "10.77.0.61", "255.255.0.0", ipv6_40.c_str(), "fd00::1"},
      {"IPv6 gateway of 40", "10.77.0.61", "255.255.0.0", "fd00::61", ipv6_40.c_str()},
      {"missing IPv6 gateway", "10.77.0.61", "255.255.0.0", "fd00::61", nullptr},
  };
  for (const Case& c : cases) {
    sim->ClearRequests();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SetLegacy(1, c.ip, c.netmask, c.ipv6, c.ipv6_gateway), -1) << c.what;
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Checks the requests on every port, not just the TCP commands, so a refused call may not even
    // log in.
    EXPECT_TRUE(sim->requests().empty()) << c.what;
    // This line is what a failed operation prints. Its absence shows that the arguments were
    // refused before the operation began.
    EXPECT_EQ(printed.find("network_config_set Error"), std::string::npos) << c.what;
  }
}

TEST_F(TessvoTwoLans, LegacyChangeSendsBothFamiliesThenSaves) {
  StartLegacy();
  // The second LAN has no legacy setter: refused before any change is sent.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(SetLegacy(2, "10.77.0.62", "255.255.0.0", "fd00::62", "fd00::1"), -1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("network_config_set Error\n"), std::string::npos) << printed;
  // Other commands may have gone out before the refusal, so the test rules out 34, the first of
  // the setters, instead of asking for silence.
  for (int code : TcpCommands()) EXPECT_NE(code, 34) << "no netmask sent";
  EXPECT_EQ(sim->Snapshot(0).address, "10.77.0.11");

  sim->ClearRequests();
  ::testing::internal::CaptureStdout();
  // The result is kept in a variable so that the capture ends before an ASSERT can leave the test;
  // otherwise the output would stay captured.
  int rc = SetLegacy(1, "10.77.0.61", "255.255.0.0", "fd00::61", "fd00::1");
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0) << printed;
  std::vector<int> codes = TcpCommands();
  // The five IPv4 setters in their required order. The search wants them as one unbroken run but
  // allows commands before it. The count from the first of them to the end is 5 + 3 + 1 = 9:
  // these, the IPv6 setters and the save.
  std::vector<int> wanted = {34, 35, 39, 33, 36};
  auto at = std::search(codes.begin(), codes.end(), wanted.begin(), wanted.end());
  ASSERT_NE(at, codes.end()) << ::testing::PrintToString(codes);
  // Three IPv6 setters, then the save, and nothing after it.
  EXPECT_EQ(codes.end() - at, 9) << ::testing::PrintToString(codes);
  EXPECT_EQ(printed.find(kPassword), std::string::npos);

  ClearSeen();
  // The range runs backwards, so no address is probed and the call hands over what the lists
  // already hold. That shows whether the library took over the new address after the change.
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.9", "10.77.0.8", 1, 100), 0);
  ASSERT_FALSE(Records().empty());
  for (const Found& f : Records()) {
    EXPECT_NE(f.record.find("<ip><![CDATA[10.77.0.61]]></ip>"), std::string::npos) << f.record;
    EXPECT_NE(f.record.find("<dns2><![CDATA[10.77.0.54]]></dns2>"), std::string::npos) << f.record;
  }
}

TEST_F(TessvoTwoLans, LegacyIpv6RefusalKeepsTheListsAsTheDeviceSavedThem) {
  StartLegacy();
  // An IPv6 text the client cannot parse fails after the IPv4 setters; the
  // device saved nothing, so the lists keep the address it has.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(SetLegacy(1, "10.77.0.61", "255.255.0.0", "not-an-address", "fd00::1"), -1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  // Two messages are expected: one from the client call that failed and one from the operation as
  // a whole.
  EXPECT_NE(printed.find("fail = "), std::string::npos) << printed;
  EXPECT_NE(printed.find("network_config_set Error\n"), std::string::npos) << printed;
  ClearSeen();
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.9", "10.77.0.8", 1, 100), 0);
  ASSERT_FALSE(Records().empty());
  EXPECT_NE(Records()[0].record.find("<ip><![CDATA[10.77.0.11]]></ip>"), std::string::npos);
}

class TessvoSecureTwoLans : public TessvoTwoLans {
 protected:
  void SetUp() override {
    TessvoTwoLans::SetUp();
    if (HasFatalFailure()) return;
    Start({});
    plugins::testing::SecureDeviceConfig config;
    config.address = "127.0.0.2";
    config.model = "Tessvo N5250";
    config.mac1 = "00:90:E8:00:00:01";
    config.lan2 = "10.99.0.2";
    config.mac2 = "00:90:E8:00:00:02";
    // The config is local to SetUp, so the values the tests need for their calls are copied into
    // the fixture.
    account = config.account;
    password = config.password;
    prefix = config.api_prefix;
    device = std::make_unique<plugins::testing::SecureDeviceSim>(Authority(), config);
    ASSERT_EQ(device->error(), "");
    // In each list the first LAN comes first. The two LANs differ in every value, so a mix-up
    // would show. The second DNS server is an IPv6 address of 38 characters, too long for the
    // callback's DNS text.
    device->SetReply(
        "GET", prefix + "/system/network",
        {200,
         R"({"data":{"lanMode":0,"ipVersion":1,"ipVersionLan2":0,"ipv4":{"networkSetting":[)"
         R"({"ipConfigOption":0,"ipAddress":"127.0.0.2","netmask":"255.0.0.0","gateway":"127.0.0.1"},)"
         R"({"ipConfigOption":1,"ipAddress":"10.99.0.2","netmask":"255.255.255.0","gateway":"10.99.0.1"}]},)"
         R"("ipv6":{"networkSetting":[{"ipConfigOption":2,"ipAddress":"fd00::2","prefix":64,"gateway":"fd00::1"},)"
         R"({"ipConfigOption":1,"ipAddress":"","prefix":0,"gateway":""}]},)"
         R"("dns":{"list":["10.77.0.53","2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"]}}})"});
    device->SetReply("PUT", prefix + "/system/network", {200, R"({"data":{}})"});
    const char* list[] = {"127.0.0.2"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
    device->ClearRequests();
  }
  // The body of the last PUT to the network path, or an empty text when there was none. The tests
  // therefore assert that it is not empty before they search it.
  std::string Sent() {
    std::string body;
    for (const auto& r : device->Requests()) {
      if (r.method == "PUT" && r.path == prefix + "/system/network") body = r.body;
    }
    return body;
  }
  std::string account, password, prefix;
  std::unique_ptr<plugins::testing::SecureDeviceSim> device;
};

TEST_F(TessvoSecureTwoLans, ReadsBothLansAndRefusesToCutAnAddress) {
  ASSERT_EQ(x.get_network_KELD(OnTwoLans, "127.0.0.2", "0090E8000001", account.c_str(), password.c_str()), 0);
  ASSERT_EQ(calls.size(), 1u);
  // The mode and the IPv6 flag are the ipConfigOption values of the scripted reply: 0 and 2 for
  // this LAN, 1 and 1 for the second.
  EXPECT_EQ(calls[0].first, (Lan{0, "127.0.0.2", "255.0.0.0", "127.0.0.1", 2, "fd00::2", 64, "fd00::1"}));
  EXPECT_EQ(calls[0].second, (Lan{1, "10.99.0.2", "255.255.255.0", "10.99.0.1", 1, "", 0, ""}));
  EXPECT_EQ(calls[0].dns1, "10.77.0.53");
  // An IPv6 server does not fit the 15 characters: empty, not a cut address.
  EXPECT_EQ(calls[0].dns2, "");
}

TEST_F(TessvoSecureTwoLans, SecondLanChangeKeepsTheFirst) {
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(x.set_network("127.0.0.2", "0090E8000001", "", account.c_str(), password.c_str(), 2, 0,
                          "10.99.0.7", "255.255.0.0", "10.99.0.254", "10.77.0.53", "10.77.0.54", 2,
                          "fd00:99::7", 48, "fd00:99::1"),
            0);
  std::string printed = ::testing::internal::GetCapturedStdout();
  // The LAN is numbered from zero here: LAN 2 of the call is printed as id 1.
  EXPECT_NE(printed.find("id = 1\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("IPv6 Address: fd00:99::7\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(password), std::string::npos);
  std::string body = Sent();
  ASSERT_FALSE(body.empty());
  // The device reported lanMode 0 and ipVersionLan2 0. Changing the second LAN, with IPv6 values,
  // has to turn both to 1.
  EXPECT_NE(body.find(R"("lanMode":1)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("ipVersionLan2":1)"), std::string::npos) << body;
  // The PUT carries both LANs, so the first must go back with the values just read from the
  // device, or the change would overwrite it.
  EXPECT_NE(body.find(R"("ipAddress":"127.0.0.2","netmask":"255.0.0.0")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("ipAddress":"10.99.0.7","netmask":"255.255.0.0","gateway":"10.99.0.254")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("ipAddress":"fd00:99::7","prefix":48,"gateway":"fd00:99::1")"), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("ipAddress":"fd00::2","prefix":64)"), std::string::npos)
      << "first LAN's IPv6: " << body;
  EXPECT_NE(body.find("10.77.0.54"), std::string::npos) << body;
  // The summary shows the first LAN, which did not change.
  ClearSeen();
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.9", "10.77.0.8", 1, 100), 0);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].record.find("<ip><![CDATA[127.0.0.2]]></ip>"), std::string::npos)
      << Records()[0].record;
}

TEST_F(TessvoSecureTwoLans, FirstLanChangeWithoutIpv6LeavesItAsRead) {
  ASSERT_EQ(x.set_network("127.0.0.2", "0090E8000001", "", account.c_str(), password.c_str(), 1, 0,
                          "127.0.0.2", "255.255.0.0", "127.0.0.1", "10.77.0.53", "", 0, "", 0, ""),
            0);
  std::string body = Sent();
  ASSERT_FALSE(body.empty());
  EXPECT_NE(body.find(R"("lanMode":0)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("ipVersion":1,"ipVersionLan2":0)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("ipAddress":"127.0.0.2","netmask":"255.255.0.0")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("ipAddress":"10.99.0.2","netmask":"255.255.255.0")"), std::string::npos) << body;
  // The empty IPv6 arguments must not replace the address the device reported.
  EXPECT_NE(body.find(R"("ipAddress":"fd00::2","prefix":64,"gateway":"fd00::1")"), std::string::npos) << body;
  // A failing write is the operation's failure.
  device->SetReply("PUT", prefix + "/system/network", {500, R"({"data":{}})"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(x.set_network("127.0.0.2", "0090E8000001", "", account.c_str(), password.c_str(), 1, 0,
                          "127.0.0.2", "255.255.0.0", "127.0.0.1", "10.77.0.53", "", 0, "", 0, ""),
            -1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("sdsc_SetNetworkSetting fail = "), std::string::npos) << printed;
  EXPECT_NE(printed.find("network_config_set Error\n"), std::string::npos) << printed;
}

}  // namespace
}  // namespace plugins::tessvo
