// The SNMP natives with the host's SNMPAgent and SNMPAgent_G2 objects, and
// the secure account natives, under a real JVM with -Xcheck:jni.
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"
#include "plugins/tessvo/tests/snmp_records.hpp"

namespace plugins::tessvo {
namespace {

using common::testing::ShellOutput;

// Each test lays out simulated devices, runs a Java program once in a child JVM and then judges
// the natives from two sides: the text the program printed and the requests the simulators
// recorded. Devices have to be running before the Java call, which hands back its text when the
// run is over. The device side is read after that. Has is a plain substring test, so the order of
// lines is fixed just where one expected text spans several of them.
bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

class TessvoJvmSnmp : public TessvoLab {
 protected:
  // Runs the SNMP runner with the arguments; its output.
  std::string Java(const std::string& args) {
    std::string preload = TESSVO_PRELOAD;
    std::string env;
    if (!preload.empty()) {
      // The assignments stand before the command, so they hold for the child JVM and leave the
      // test process as it is. With an empty TESSVO_PRELOAD the command starts with the Java path
      // itself.
      env = "LD_PRELOAD=" + preload +
            " ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0 ";
    }
    return ShellOutput(env + TESSVO_JAVA + " -Xcheck:jni -Xss4m -Dtessvo.lib=" + TESSVO_LIBRARY + " -cp " +
                       TESSVO_CLASSES + "/full com.zorv.rambeth.pelq.cmd.processes.SnmpRun " + args +
                       " 2>&1");
  }
  // The agent records the device received, in clear.
  std::vector<Bytes> AgentWrites() {
    // A write is known by its exact length, 12 header bytes plus the record, by 122 in byte 0 and
    // by 11 in byte 10. The header is dropped before InClear. Requests are kept in recorded order,
    // so callers can index the result as first write, second write.
    std::vector<Bytes> out;
    for (const auto& r : sim->requests()) {
      if (r.port == 4900 && r.bytes.size() == 12 + agent::kSize && r.bytes[0] == 122 && r.bytes[10] == 11)
        out.push_back(InClear(Bytes(r.bytes.begin() + 12, r.bytes.end())));
    }
    return out;
  }
};

TEST_F(TessvoJvmSnmp, LegacyAgentObjectBothWays) {
  auto device = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
  device.mac1 = FarMac();
  device.user = "admin";
  device.password = "pass-word-16chrs";
  // Replaces the body TableDevice made, whose location would read "hall-2" for id 2. The SNMP line
  // expected below is built from these three texts.
  device.udp_body[40] = SnmpBody(0, "public", "ops", "hall");
  Bytes body(8, 0);
  // A location that is no modified UTF-8 reaches Java decoded, not as
  // bytes JNI would refuse.
  auto odd = [](Bytes r) {
    // The explicit length takes the zero byte into the string: four letters, 0xE9 and the
    // terminator make 6. Without it the std::string would end after 0xE9 and carry no terminator.
    Put(r, agent::kLocation, std::string("hall\xe9\0", 6));
    return r;
  };
  // The odd location is put in while the record is in clear; OnTheWire comes last because the
  // device sends the record in that form. AgentWrites goes the other way with InClear.
  Bytes record = OnTheWire(odd(AgentRecord(0, 3)));
  body.insert(body.end(), record.begin(), record.end());
  device.udp_body[122] = body;
  Start({device});
  std::string mac = MacText(FarMac().data());
  std::string out = Java("legacy 10.77.0.11 " + mac + " admin pass-word-16chrs");
  // The expected text stops at "hall", so this check leaves open how the 0xE9 behind it is
  // printed.
  EXPECT_TRUE(Has(out, "AGENT v3 public-ro/" + std::string(64, 'w') + " ops@example.net/hall")) << out;
  EXPECT_TRUE(Has(out, " monitor:1:2 second:0:0 secrets 13,13,0,0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-agent 0\n")) << out;
  // A getter that gives null: nothing is written.
  EXPECT_TRUE(Has(out, "RESULT set-agent-null -1\n")) << out;
  EXPECT_TRUE(Has(out, "CAUGHT host refuses\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-agent-keep 0\n")) << out;
  // An unknown device still gives an object, filled from zeros.
  EXPECT_TRUE(Has(out, "get snmp agent error\nUNKNOWN v0 / / :0:0 :0:0 secrets 0,0,0,0\n")) << out;
  EXPECT_TRUE(Has(out, "NULL null\n")) << out;
  EXPECT_TRUE(Has(out, "SNMP 0 public|ops|hall\nRESULT snmp 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-snmp 0\n")) << out;
  EXPECT_TRUE(Has(out, "SNMP 0 ||\nRESULT snmp-unknown 1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "Exception")) << out;
  for (const char* secret : {"pass-word-16chrs", "auth-secret", "second-secret"})
    EXPECT_FALSE(Has(out, secret));

  // Of the set calls above, set-agent and set-agent-keep return 0 and account for the two records.
  // The null getter and the throwing one must add none, and a third record here would show that
  // one of them wrote.
  auto sent = AgentWrites();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(agent::Version(sent[0].data()), 2);
  EXPECT_EQ(sent[0][0], 1);
  EXPECT_EQ(agent::Text(sent[0].data(), agent::kCommunity[0]), "fresh-community");
  EXPECT_EQ(agent::Text(sent[0].data(), agent::kPassword[0]), "auth-secret-1");
  EXPECT_EQ(agent::Text(sent[0].data(), agent::kPassword[1]), "second-secret1");
  EXPECT_EQ(sent[0][agent::kAuthMode[1]], 2);
  // Keep: the version from the object, the rest as the device has it.
  Bytes kept = odd(AgentRecord(1, 2));
  // Whole records are compared, so the 0xE9 in the location has to come back as that one byte. A
  // location passed through Java text and written as UTF-8 would hold the two bytes C3 A9 instead.
  EXPECT_EQ(sent[1], kept);
}

TEST_F(TessvoJvmSnmp, SecureAgentObjectAndAccountNatives) {
  Start({});
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string p = config.api_prefix;
  auto reply = [&](const char* method, const char* endpoint, const std::string& body) {
    device.SetReply(method, p + endpoint, {200, body});
  };
  reply("GET", "/snmp/config/agent-general",
        R"({"data":{"version":3,"contact":"noc","location":"hall-7","read_community":"pub",)"
        R"("write_community":"priv","min_pwd_length":8,"enable":true,"has_community":true}})");
  for (const char* endpoint : {"/snmp/config/agent-general", "/snmp/config/agent-profile",
                               "/snmp/config/agent-community", "/snmp/config/agent-users/2"})
    reply("PUT", endpoint, R"({"data":{}})");
  // The ids 11 and 12 differ from the places 1 and 2 on purpose of the check below: operator is
  // second in this list, so its update is expected at agent-users/2, while an id used as the place
  // would ask for agent-users/12.
  reply("GET", "/snmp/config/agent-users",
        R"({"data":{"max_user_number":4,"agent_users":[{"id":11,"username":"monitor","authority":1,)"
        R"("active":true,"auth_type":2,"auth_pwd":"auth-secret-1","priv_type":0,"priv_pwd":""},)"
        R"({"id":12,"username":"operator","authority":2,"active":false,"auth_type":0,"auth_pwd":"",)"
        R"("priv_type":0,"priv_pwd":""}]}})");
  reply(
      "GET", "/account-mgmt/password-policy",
      R"({"data":{"strength":{"password_min_len":12,"enable_one_digit":true,"enable_mixed_case_letters":false,)"
      R"("enable_special_character":true},"lifetime":{"enable_lifetime":true,"lifetime_timeout":90}}})");
  reply("GET", "/rest-server/login-message",
        R"({"data":{"login_message":"Welcome","login_failure_message":"Denied"}})");
  reply("GET", "/system/general", R"({"data":{"devicename":"hall-7","description":"north wall"}})");
  reply("GET", "/rest-server/login-session", R"({"data":{"max_login_user":5,"auto_logout_time":600}})");
  for (const char* endpoint : {"/account-mgmt/password-policy", "/rest-server/login-message",
                               "/system/general", "/rest-server/login-session"})
    reply("PATCH", endpoint, R"({"data":{}})");

  std::string out = Java("secure 127.0.0.2 0090E8000001 " + config.account + " " + config.password);
  EXPECT_TRUE(Has(out, "AGENT_G2 v3 noc/hall-7 pub/priv monitor 1 1:2 0:0 min 8 secrets 13,0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-agent 0\n")) << out;
  EXPECT_TRUE(Has(out, "setSNMPAgentG2 error\nRESULT set-agent-long 1\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-agent-null -1\n")) << out;
  EXPECT_TRUE(Has(out, "getSNMPAgentG2 error\nUNKNOWN_G2 v0 / /  0 0:0 0:0 min 0 secrets 0,0\n")) << out;
  // The policy reply traced through: length 12, digit true, mixed case false, special character
  // true, lifetime true, 90 gives 12 1 0 1 1 90. The printed labels are matched letter for letter,
  // spelling included.
  EXPECT_TRUE(Has(out,
                  "pass_len: 12, one_digi: 1, mix_case:0\nspecial: 1, lifetiem_en: 1, lifetime:90\n"
                  "POLICY_G2 12 1 0 1 1 90\nRESULT policy 0\n"))
      << out;
  EXPECT_TRUE(Has(out, "NOTES_G2 Welcome|Denied\nRESULT notes 0\n")) << out;
  EXPECT_TRUE(Has(out, "INFO_G2 hall-7|north wall\nRESULT info 0\n")) << out;
  EXPECT_TRUE(Has(out, "SESSION_G2 5 600\nRESULT session 0\n")) << out;
  for (const char* set : {"set-policy", "set-notes", "set-info", "set-session"})
    EXPECT_TRUE(Has(out, std::string("RESULT ") + set + " 0\n")) << set << out;
  EXPECT_TRUE(Has(out, "get SessionControl_G2 error\nSESSION_G2 0 0\nRESULT session-unknown -1\n")) << out;
  EXPECT_TRUE(out.ends_with("RESULT info-null -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "Exception")) << out;
  EXPECT_FALSE(Has(out, config.password)) << out;

  // The object's user went to its place in the list; the long and null
  // passwords sent nothing more.
  std::vector<std::string> updates;
  for (const auto& r : device.Requests())
    if (r.method == "PUT" && r.path == p + "/snmp/config/agent-users/2") updates.push_back(r.body);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(Has(updates[0], "\"username\":\"operator\"")) << updates[0];
  // The closing quote belongs to the match: the new password has 14 characters, and a value cut to
  // the 13 of the old auth-secret-1 would fail.
  EXPECT_TRUE(Has(updates[0], "\"auth_pwd\":\"auth-secret-12\"")) << updates[0];
}

}  // namespace
}  // namespace plugins::tessvo
