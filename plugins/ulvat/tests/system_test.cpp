// System settings and time through the shared library.
#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class UlvatSystem : public UlvatLab {};

TEST_F(UlvatSystem, LegacyIdentityTextsAndClock) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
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
  EXPECT_EQ(ULVAT(dll_set_system_setting)(nullptr, mac.c_str(), name, "c", "l", "d", "admin", "secret1", 0, 0, 0), 0);
  EXPECT_STREQ(name, "gw-1");

  CaptureStdout();
  EXPECT_EQ(ULVAT(dll_set_time)(nullptr, mac.c_str(), "2024-2-29,13:5:0,(3)", "admin", "secret1"), 0);
  EXPECT_EQ(GetCapturedStdout(), "2024-2-29,13:5:0,(3)");
  EXPECT_EQ(TcpCodes().back(), 2);  // saved and restarted
  EXPECT_EQ(ULVAT(dll_get_time)(nullptr, mac.c_str()), 0);
  EXPECT_TRUE(Texts().size() == 1u);
  // Secure-only operations do not reach a legacy device.
  ULVAT(network_config_mac_set)(nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(ULVAT(dll_setSystemDateTime_G2)(nullptr, mac.c_str(), "admin", "secret1", "2021/3/4 5:6:7", "", ""), -1);
  EXPECT_EQ(LastError(), "Input invalid");
}

std::string seen_time, seen_server;
int seen_zone = -1;
void OnTime(const char* text, int zone, const char* server) {
  seen_time = text;
  seen_zone = zone;
  seen_server = server;
}

TEST_F(UlvatSystem, SecureDateAndTime) {
  auto secure = FindSecure();
  const std::string server = "time.a-rather-long-server-name.example.org";
  secure->SetReply("GET", "/api/v2/sdsci/timed/config",
                   {200,
                    R"({"data":{"datetime":"2021-03-04T05:06:07","zoneList":[],"timezone":{"zoneIndex":5,"zoneId":"Z",)"
                    R"("dstEnable":false},"remoteServer":{"server":")" +
                        server + R"(","interval":60,"active":true},"remoteServerStatus":"ok"}})",
                    ""});
  secure->SetReply("PATCH", "/api/v2/sdsci/timed/config", {200, R"({"data":{}})", ""});
  CaptureStdout();
  EXPECT_EQ(ULVAT(dll_getSystemDateTime_G2)(OnTime, nullptr, "0090E8000001", "admin", "moxa-Secret1"), 0)
      << LastError();
  GetCapturedStdout();
  EXPECT_EQ(seen_time, "2021/03/04 05:06:07:");
  EXPECT_EQ(seen_zone, 5);
  EXPECT_EQ(seen_server, server.substr(0, 16));

  secure->ClearRequests();
  CaptureStdout();
  EXPECT_EQ(ULVAT(dll_setSystemDateTime_G2)(nullptr, "0090E8000001", "admin", "moxa-Secret1", "2021/3/4 5:6:7",
                                            "Europe/Paris", server.c_str()),
            0)
      << LastError();
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("y: 2021, m: 3, d: 4\nh: 5, m: 6, s: 7\n"), std::string::npos) << out;
  std::string body;
  for (const auto& r : secure->Requests()) {
    if (r.method == "PATCH") body = r.body;
  }
  EXPECT_NE(body.find("2021-03-04T05:06:07"), std::string::npos) << body;
  // The whole server name goes out, not its first 16 characters.
  EXPECT_NE(body.find("\"" + server + "\""), std::string::npos) << body;
  EXPECT_EQ(ULVAT(dll_set_time)(nullptr, "0090E8000001", "2024-2-29,13:5:0,(3)", "admin", "moxa-Secret1"), -1);
}

}  // namespace
}  // namespace plugins::ulvat
