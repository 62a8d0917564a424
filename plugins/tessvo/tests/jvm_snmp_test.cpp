// The SNMP natives with the host's SNMPAgent and SNMPAgent_G2 objects, and
// the secure account natives, under a real JVM with -Xcheck:jni.
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"
#include "plugins/tessvo/tests/snmp_records.hpp"

namespace plugins::tessvo {
namespace {

using common::testing::ShellOutput;

bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

class TessvoJvmSnmp : public TessvoLab {
 protected:
  // Runs the SNMP runner with the arguments; its output.
  std::string Java(const std::string& args) {
    std::string preload = TESSVO_PRELOAD;
    std::string env;
    if (!preload.empty()) {
      env = "LD_PRELOAD=" + preload +
            " ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0 ";
    }
    return ShellOutput(env + TESSVO_JAVA + " -Xcheck:jni -Xss4m -Dtessvo.lib=" + TESSVO_LIBRARY + " -cp " +
                       TESSVO_CLASSES + "/full com.zorv.rambeth.pelq.cmd.processes.SnmpRun " + args +
                       " 2>&1");
  }
  // The agent records the device received, in clear.
  std::vector<Bytes> AgentWrites() {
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
  device.udp_body[40] = SnmpBody(0, "public", "ops", "hall");
  Bytes body(8, 0);
  Bytes record = OnTheWire(AgentRecord(0, 3));
  body.insert(body.end(), record.begin(), record.end());
  device.udp_body[122] = body;
  Start({device});
  std::string mac = MacText(FarMac().data());
  std::string out = Java("legacy 10.77.0.11 " + mac + " admin pass-word-16chrs");
  EXPECT_TRUE(Has(out, "AGENT v3 public-ro/" + std::string(64, 'w') +
                           " ops@example.net/hall-7 monitor:1:2 second:0:0 secrets 13,13,0,0\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT set-agent 0\n")) << out;
  // A getter that gives null: nothing is written.
  EXPECT_TRUE(Has(out, "RESULT set-agent-null -1\n")) << out;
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

  auto sent = AgentWrites();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(agent::Version(sent[0].data()), 2);
  EXPECT_EQ(sent[0][0], 1);
  EXPECT_EQ(agent::Text(sent[0].data(), agent::kCommunity[0]), "fresh-community");
  EXPECT_EQ(agent::Text(sent[0].data(), agent::kPassword[0]), "auth-secret-1");
  EXPECT_EQ(agent::Text(sent[0].data(), agent::kPassword[1]), "second-secret1");
  EXPECT_EQ(sent[0][agent::kAuthMode[1]], 2);
  // Keep: the version from the object, the rest as the device has it.
  Bytes kept = AgentRecord(1, 2);
  EXPECT_EQ(sent[1], kept);
}

}  // namespace
}  // namespace plugins::tessvo
