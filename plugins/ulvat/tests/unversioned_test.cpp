// Writes to a secure gateway of the empty-path form: no api-info, endpoints
// right under the address, found by the UDP probe of a list search. Its
// service switches each have their own endpoint, and its agent users carry
// the "active" member the versioned form leaves out.
#include <string>
#include <vector>

#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

using plugins::testing::SecureReply;

class UlvatUnversioned : public UlvatLab {
 protected:
  // The device recorded by a list search; every write endpoint the tests
  // reach answers with success.
  std::unique_ptr<plugins::testing::SecureDeviceSim> FindUnversioned() {
    plugins::testing::SecureDeviceConfig config;
    config.model = "Dravel RK-6100";
    config.api_prefix = "";
    config.udp_probe = true;
    auto s = StartSecure(config);
    s->SetReply("GET", "/api/v1/sdsci/api-info", {404, R"({"data":{}})", ""});
    const char* list[] = {"127.0.0.1"};
    EXPECT_EQ(ULVAT(dll_unicast_search_list)(nullptr, list, 1, 1, 300), 0);
    s->ClearRequests();
    return s;
  }

  static std::string Sent(plugins::testing::SecureDeviceSim& s, const std::string& method, const std::string& path) {
    std::string body = "(none)";
    for (const auto& r : s.Requests()) {
      if (r.method == method && r.path == path) body = r.body;
    }
    return body;
  }
};

// Each switch endpoint of the empty-path form, every switch on as read.
constexpr const char* kAllOn[][2] = {
    {"/system/service", R"({"data":{"reset_button":1,"ping":1}})"},
    {"/rest-server/service", R"({"data":{"http":false,"https":false}})"},
    {"/chkmmc/service", R"({"data":{"sd_card_enable":1}})"},
    {"/utility/service", R"({"data":{"zorv_command":1}})"},
    {"/snmp/config/agent-enable", R"({"data":{"enable":1}})"},
    {"/lldp/service-enable", R"({"lldp":{"enable":1}})"},
};

TEST_F(UlvatUnversioned, ManagementFlagsSwitchHttpAndHttpsOnAndTheOtherMappedOnesOff) {
  auto secure = FindUnversioned();
  for (const auto& e : kAllOn) {
    secure->SetReply("GET", e[0], {200, e[1], ""});
    secure->SetReply("PATCH", e[0], {200, R"({"data":{}})", ""});
    secure->SetReply("PUT", e[0], {200, R"({"data":{}})", ""});
  }
  secure->SetReply("PATCH", "/rest-server/login-session", {200, R"({"data":{}})", ""});
  EXPECT_EQ(ULVAT(dll_set_management_interface_setting)("ip", "0090E8000001", "admin", "moxa-Secret1", 0x11, 4, 30),
            0)
      << LastError();
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"PATCH", "/system/service", {R"("reset_button":0)", R"("ping":0)"}},
      {"PATCH", "/rest-server/service", {R"("http":true)", R"("https":true)"}},
      {"PATCH", "/chkmmc/service", {R"("sd_card_enable":0)"}},
      {"PATCH", "/utility/service", {R"("zorv_command":0)"}},
      {"PUT", "/snmp/config/agent-enable", {R"("enable":0)"}},
      {"PUT", "/lldp/service-enable", {R"({"lldp":{"enable":0}})"}},
      {"PATCH", "/rest-server/login-session", {R"("max_login_user":4)", R"("auto_logout_time":30)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string body = Sent(*secure, c.method, c.path);
    for (const auto& m : c.members) EXPECT_NE(body.find(m), std::string::npos) << m << " in " << body;
  }
  // The empty-path form takes the password as its digest, never in clear.
  for (const auto& r : secure->Requests()) EXPECT_EQ(r.body.find("moxa-Secret1"), std::string::npos) << r.path;
}

TEST_F(UlvatUnversioned, AgentWriteAddsUsersAsActive) {
  auto secure = FindUnversioned();
  secure->SetReply("PUT", "/snmp/config/agent-general", {200, R"({"data":{}})", ""});
  const std::string users =
      R"({"data":{"agent_users":[{"username":"alice","authority":1,"active":0,"auth_type":4,"priv_type":1}]}})";
  secure->SetReply("GET", "/snmp/config/agent-users", {200, users, ""});
  secure->SetReply("POST", "/snmp/config/agent-users", {200, users, ""});
  secure->SetReply("DELETE", "/snmp/config/agent-users/0", {200, R"({"data":{}})", ""});
  for (const auto& e : kAllOn) {
    secure->SetReply("GET", e[0], {200, e[1], ""});
    secure->SetReply("PATCH", e[0], {200, R"({"data":{}})", ""});
    secure->SetReply("PUT", e[0], {200, R"({"data":{}})", ""});
  }
  EXPECT_EQ(ULVAT(dll_set_snmp_agent_setting)("ip", "0090E8000001", "admin", "moxa-Secret1", 1, 0, 0, 0, 1, 0,
                                              "public", "private", 4, "ops", "hall 2", "carol", "auth-pass-1",
                                              "priv-pass-1", 4, 2, "dave", "auth-pass-2", "priv-pass-2", 1, 1),
            0)
      << LastError();
  // The unversioned agent body carries the minimum password length.
  const std::string general = Sent(*secure, "PUT", "/snmp/config/agent-general");
  EXPECT_NE(general.find(R"("min_pwd_length":8)"), std::string::npos) << general;
  // The old user deleted by its own number, then both new ones added active.
  std::vector<std::string> order;
  for (const auto& r : secure->Requests()) {
    if (r.method == "DELETE") order.push_back(r.path);
    if (r.method == "POST" && r.path == "/snmp/config/agent-users") order.push_back(r.body);
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "/snmp/config/agent-users/0");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_NE(order[i].find(R"("active":1)"), std::string::npos) << order[i];
  }
  EXPECT_NE(order[1].find(R"("username":"carol")"), std::string::npos) << order[1];
  EXPECT_NE(order[2].find(R"("username":"dave")"), std::string::npos) << order[2];
  // Only the agent switch changes: on as asked, the others as read.
  EXPECT_NE(Sent(*secure, "PUT", "/snmp/config/agent-enable").find(R"("enable":1)"), std::string::npos);
  const std::string console = Sent(*secure, "PATCH", "/rest-server/service");
  EXPECT_NE(console.find(R"("http":false)"), std::string::npos) << console;
  EXPECT_NE(Sent(*secure, "PATCH", "/system/service").find(R"("ping":1)"), std::string::npos);
}

}  // namespace
}  // namespace plugins::ulvat
