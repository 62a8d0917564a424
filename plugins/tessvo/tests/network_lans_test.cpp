// Both LANs' settings through the exports of the loaded library: a legacy
// stand-in (the first LAN only, then IPv6, then the save) and a secure one
// (the named LAN of the settings read first).
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

struct Exports {
  decltype(&dll_set_network) set_network = nullptr;
  decltype(&dll_get_network_KELD) get_network = nullptr;
};

Exports Find(void* handle) {
  Exports e;
  e.set_network = reinterpret_cast<decltype(&dll_set_network)>(dlsym(handle, "dll_set_network"));
  e.get_network = reinterpret_cast<decltype(&dll_get_network_KELD)>(dlsym(handle, "dll_get_network_KELD"));
  return e;
}

// What the callback saw, every value as text in the callback's order.
std::vector<std::string> seen_values;
int seen_calls = 0;
void OnLans(int32_t mode1, const char* ip1, const char* netmask1, const char* gateway1, const char* dns1,
            const char* dns2, int32_t flag1, const char* ipv6_1, int32_t prefix1, const char* ipv6_gateway1,
            int32_t mode2, const char* ip2, const char* netmask2, const char* gateway2, int32_t flag2,
            const char* ipv6_2, int32_t prefix2, const char* ipv6_gateway2) {
  ++seen_calls;
  auto n = [](int32_t v) { return std::to_string(v); };
  seen_values = {n(mode1), ip1,      netmask1,   gateway1,      dns1,       dns2,
                 n(flag1), ipv6_1,   n(prefix1), ipv6_gateway1, n(mode2),   ip2,
                 netmask2, gateway2, n(flag2),   ipv6_2,        n(prefix2), ipv6_gateway2};
}

constexpr const char* kPassword = "pass-word-16chrs";

TEST_F(TessvoLab, LegacyDeviceTakesTheFirstLanThenIpv6ThenTheSave) {
  Exports e = Find(plugin().handle);
  ASSERT_NE(e.get_network, nullptr);
  plugin().cleardevice();
  auto d = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
  d.user = "admin";
  d.password = kPassword;
  d.value = 2;
  Start({d});
  const char* list[] = {"10.77.0.11"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);

  // The second LAN and every IPv6 field stay empty.
  seen_calls = 0;
  ASSERT_EQ(e.get_network(OnLans, "10.77.0.11", "001122AABB11", "admin", kPassword), 0);
  EXPECT_EQ(seen_calls, 1);
  EXPECT_EQ(seen_values,
            (std::vector<std::string>{"2", "10.77.0.11", "255.255.255.0", "10.77.0.254", "10.77.0.53", "",
                                      "0", "", "0", "", "0", "", "", "", "0", "", "0", ""}));

  // Texts that do not fit: -1 before anything is sent, in argument order.
  struct Case {
    const char* what;
    const char* ip;
    const char* ipv6;
  };
  const std::string long_ipv6 = "fd00:0000:0000:0000:0000:0000:0000:00001";  // 40 characters
  const Case refused[] = {{"16-character IP", "10.77.100.100.10", "fd00::11"},
                          {"40-character IPv6", "10.77.0.61", long_ipv6.c_str()}};
  for (const Case& c : refused) {
    sim->ClearRequests();
    EXPECT_EQ(e.set_network("10.77.0.11", "001122AABB11", "", "admin", kPassword, 2, 0, c.ip, "255.255.0.0",
                            "10.77.0.1", "10.77.0.53", "", 1, c.ipv6, 64, "fd00::1"),
              -1)
        << c.what;
    EXPECT_TRUE(sim->requests().empty()) << c.what;
  }

  // The second LAN named: legacy devices have only the first entry's
  // values, and that entry is empty, so nothing is set.
  auto tcp_codes = [&] {
    std::vector<int> codes;
    for (const auto& r : sim->requests())
      if (r.port == 4900 && !r.bytes.empty()) codes.push_back(r.bytes[0]);
    return codes;
  };
  sim->ClearRequests();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      e.set_network("10.77.0.11", "001122AABB11", "", "admin", kPassword, 2, 1, "10.77.0.61", "255.255.0.0",
                    "10.77.0.1", "10.77.0.53", "10.77.0.54", 1, "fd00::61", 64, "fd00::1"),
      -1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("network_config_set Error\n"), std::string::npos) << printed;
  std::vector<int> codes = tcp_codes();
  for (int code : {34, 35, 39, 33, 36, 121})
    EXPECT_EQ(std::count(codes.begin(), codes.end(), code), 0) << code;

  // The first LAN: the five IPv4 commands, the three IPv6 ones, then the
  // save.
  sim->ClearRequests();
  ASSERT_EQ(
      e.set_network("10.77.0.11", "001122AABB11", "", "admin", kPassword, 1, 1, "10.77.0.61", "255.255.0.0",
                    "10.77.0.1", "10.77.0.53", "10.77.0.54", 1, "fd00::61", 64, "fd00::1"),
      0);
  codes = tcp_codes();
  std::vector<int> wanted = {34, 35, 39, 33, 36, 121, 121, 121};
  auto at = std::search(codes.begin(), codes.end(), wanted.begin(), wanted.end());
  ASSERT_NE(at, codes.end()) << ::testing::PrintToString(codes);
  EXPECT_EQ(codes.end() - at, 9) << "the save follows: " << ::testing::PrintToString(codes);

  // The next record shows the new address.
  ClearSeen();
  EXPECT_EQ(plugin().unicast_search(OnRecord, "10.77.0.9", "10.77.0.8", 1, 100), 0);
  ASSERT_FALSE(Records().empty());
  EXPECT_NE(Records()[0].record.find("<ip><![CDATA[10.77.0.61]]></ip>"), std::string::npos)
      << Records()[0].record;
}

TEST_F(TessvoLab, SecureDeviceChangesTheNamedLanOfWhatItRead) {
  Exports e = Find(plugin().handle);
  ASSERT_NE(e.set_network, nullptr);
  plugin().cleardevice();
  Start({});
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string path = config.api_prefix + "/system/network";
  device.SetReply(
      "GET", path,
      {200,
       R"({"data":{"lanMode":0,"ipVersion":1,"ipVersionLan2":0,"ipv4":{"networkSetting":[)"
       R"({"ipConfigOption":0,"ipAddress":"127.0.0.2","netmask":"255.0.0.0","gateway":"127.0.0.1"},)"
       R"({"ipConfigOption":1,"ipAddress":"10.99.0.2","netmask":"255.255.255.0","gateway":"10.99.0.1"}]},)"
       R"("ipv6":{"networkSetting":[{"ipConfigOption":2,"ipAddress":"fd00::2","gateway":"fd00::1","prefix":64},)"
       R"({"ipConfigOption":0,"ipAddress":"","gateway":"","prefix":0}]},)"
       R"("dns":{"list":["10.77.0.53","9.9.9.9"]}}})"});
  device.SetReply("PUT", path, {200, R"({"data":{}})"});
  device.SetReply("PATCH", path, {200, R"({"data":{}})"});
  const char* list[] = {"127.0.0.2"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  const char* user = config.account.c_str();
  const char* password = config.password.c_str();

  seen_calls = 0;
  ASSERT_EQ(e.get_network(OnLans, "127.0.0.2", "0090E8000001", user, password), 0);
  EXPECT_EQ(seen_values,
            (std::vector<std::string>{"0", "127.0.0.2", "255.0.0.0", "127.0.0.1", "10.77.0.53", "9.9.9.9",
                                      "2", "fd00::2", "64", "fd00::1", "1", "10.99.0.2", "255.255.255.0",
                                      "10.99.0.1", "0", "", "0", ""}));

  // The second LAN with an IPv6 address: LAN 1 stays, the LAN mode and the
  // second LAN's IP version become 1.
  auto body = [&] {
    std::string b;
    for (const auto& r : device.Requests())
      if (r.path == path && (r.method == "PUT" || r.method == "PATCH")) b = r.body;
    return b;
  };
  device.ClearRequests();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(e.set_network("127.0.0.2", "0090E8000001", "", user, password, 2, 0, "10.99.0.7", "255.255.0.0",
                          "10.99.0.254", "10.77.0.54", "", 2, "fd00::7", 48, "fd00::fe"),
            0);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("id = 1\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("IPv6 Address: fd00::7\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(password), std::string::npos);
  std::string sent = body();
  for (const char* part :
       {"\"lanMode\":1", "\"ipVersionLan2\":1", "\"ipVersion\":1", "127.0.0.2", "10.99.0.7", "10.99.0.254",
        "fd00::7", "fd00::fe", "\"prefix\":48", "fd00::2", "10.77.0.54"})
    EXPECT_NE(sent.find(part), std::string::npos) << part << " in " << sent;
  EXPECT_EQ(sent.find("10.99.0.2\""), std::string::npos) << sent;

  // Without an IPv6 address the IPv6 settings and the versions stay as read.
  device.ClearRequests();
  ASSERT_EQ(e.set_network("127.0.0.2", "0090E8000001", "", user, password, 1, 0, "127.0.0.2", "255.255.0.0",
                          "127.0.0.1", "10.77.0.53", "", 0, "", 0, ""),
            0);
  sent = body();
  for (const char* part : {"\"lanMode\":0", "\"ipVersionLan2\":0", "fd00::2", "255.255.0.0", "10.99.0.2"})
    EXPECT_NE(sent.find(part), std::string::npos) << part << " in " << sent;

  // A failed read sends nothing: -1 with the export's line.
  device.SetReply("GET", path, {500, R"({"error":{"code":1}})"});
  device.ClearRequests();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.set_network("127.0.0.2", "0090E8000001", "", user, password, 1, 0, "127.0.0.2", "255.255.0.0",
                          "127.0.0.1", "", "", 0, "", 0, ""),
            -1);
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("sdsc_GetNetworkSetting fail = "), std::string::npos) << printed;
  EXPECT_NE(printed.find("network_config_set Error\n"), std::string::npos) << printed;
  EXPECT_TRUE(body().empty());
  seen_calls = 0;
  EXPECT_EQ(e.get_network(OnLans, "127.0.0.2", "0090E8000001", user, password), -1);
  EXPECT_EQ(seen_calls, 0);
}

}  // namespace
}  // namespace plugins::tessvo
