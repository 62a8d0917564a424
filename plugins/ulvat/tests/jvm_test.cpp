// The JNI natives under a real JVM with -Xcheck:jni, against stand-in
// gateways: every callback on the calling thread, once per device.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

using common::testing::ShellOutput;

// Each run is a separate process: it loads its own copy of the library and starts with its own
// empty device list, so nothing found through the fixture's handle carries over. It inherits the
// environment SetUp prepared, and with it the short waits of the settings file. The gateways stay
// in the test process, where their recorded requests can be read after the run.
class UlvatJvm : public UlvatLab {
 protected:
  // Runs the class with the arguments; its output.
  std::string Java(const std::string& args) {
    // With a preload library named, the sanitizer must leave SIGSEGV to the JVM, which uses that
    // signal in normal running, and must not report the JVM's own unfreed memory as leaks.
    std::string preload = ULVAT_PRELOAD;
    std::string env;
    if (!preload.empty()) {
      env = "LD_PRELOAD=" + preload +
            " ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0";
    }
    // The variables stand before the command, so they reach the Java process alone. The arguments
    // go through the shell unquoted and split at blanks. Standard error is merged in, so a JNI
    // complaint is found whichever stream it takes.
    return ShellOutput(env + " " + ULVAT_JAVA + " -Xcheck:jni -Xss4m -Dulvat.lib=" + ULVAT_LIBRARY + " -cp " +
                       ULVAT_CLASSES + " com.zorv.rambeth.ulvat.cmd.Ulvat " + args + " 2>&1");
  }
};

bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

// Counts overlapping matches as well, since the search resumes one character after the last hit:
// "aa" is found twice in "aaa". The markers counted in these tests cannot overlap themselves.
std::size_t Count(const std::string& out, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
  return n;
}

TEST_F(UlvatJvm, BroadcastSearchCallsBackOncePerDevice) {
  // The two gateways use rows 0 and 20 of the model table because both answer with the far link's
  // MAC; the model is what tells them apart.
  Start({Gateway("10.77.0.10", 1), Gateway("10.77.0.11", 2, 20)});
  std::string out = Java("search");
  EXPECT_TRUE(Has(out, "RESULT initialize 0\n")) << out;
  EXPECT_TRUE(Has(out, "VERSION 2.0\n")) << out;
  // The name follows the model table by itself, while 53 is a literal and has to be changed by
  // hand when the printed number changes.
  EXPECT_TRUE(Has(out, std::string("SERIES 53 ") + ModelTable()[0].name + "\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT search 0\n")) << out;
  EXPECT_EQ(Count(out, "BCAST main <Ulvat_DEV>"), 2u) << out;
  EXPECT_EQ(Count(out, "BCAST worker"), 0u) << out;
  EXPECT_TRUE(Has(out, "<ip><![CDATA[10.77.0.10]]></ip>")) << out;
  EXPECT_TRUE(Has(out, "<ip><![CDATA[10.77.0.11]]></ip>")) << out;
  // The JVM's JNI checks start their reports with these two words, so a run that printed neither
  // raised no complaint.
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "FATAL")) << out;
}

TEST_F(UlvatJvm, OperationsOfAListedDevice) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  std::string out = Java("list 10.77.0.10 " + MacText(g));
  // One gateway but two lines: the run prints a result for a list search and one for a range
  // search.
  EXPECT_EQ(Count(out, "UNICAST main <Ulvat_DEV>"), 2u) << out;
  EXPECT_TRUE(Has(out, "RESULT list 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT range 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT wizard 3\n")) << out;
  EXPECT_TRUE(Has(out, "INFO main Model\t")) << out;
  // The fixture builds this serial from the gateway's id: "SN", nine zeros, then the last digit of
  // the id, here 1.
  EXPECT_TRUE(Has(out, "\nSerial No.\tSN0000000001\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT info 0\n")) << out;
  EXPECT_EQ(Count(out, "RESULT verify -1\n"), 2u) << out;  // wrong password, then an unlisted device
  // The rejected password must not turn up anywhere in the output, error texts included.
  EXPECT_FALSE(Has(out, "Wr0ngPass!")) << out;
  EXPECT_TRUE(Has(out, "RESULT modify -1\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT delete 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT reset 0\n")) << out;
  // The values come from the fixture's replies. The device's record holds the location (offset 44)
  // before the contact (offset 84), while the callback's text puts the contact first.
  EXPECT_TRUE(Has(out, "SYSTEM main <Ulvat_DEV><name><![CDATA[gw-1]]></name><contact><![CDATA[ops desk]]></contact>"
                       "<location><![CDATA[hall 2]]></location></Ulvat_DEV>\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT system 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT time 0\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "FATAL")) << out;
}

}  // namespace
}  // namespace plugins::ulvat

namespace plugins::ulvat {
namespace {

// Only the exports leave the library: the C functions and the natives by
// their JNI names (the other symbols of a sanitizer build aside).
TEST_F(UlvatJvm, AccessibleIpListBothWays) {
  auto g = Gateway("10.77.0.10", 1);  // the newer series: 24 rows, swapped
  std::vector<std::uint8_t> body{0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 10, 0, 255, 255, 255};
  g.udp_body[81] = body;
  Start({g});
  std::string out = Java("access 10.77.0.10 " + MacText(g));
  EXPECT_TRUE(Has(out, "RESULT list 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set access 0\n")) << out;
  // Each joined list keeps a comma after its last entry, so the expected texts are built the same
  // way.
  std::string states, addresses, netmasks;
  for (int i = 0; i < 24; ++i) {
    states += "Enable,";
    addresses += "10.0.0.1,";
    netmasks += "255.255.255.0,";
  }
  // The second read fails with -1, and a failed read must not call back; hence one line for two
  // reads. The result lines spell the word in small letters and are not counted.
  EXPECT_EQ(Count(out, "ACCESS"), 1u) << out;
  EXPECT_TRUE(Has(out, "ACCESS main [Disable] [Disable] [" + states + "] [" + addresses + "] [" + netmasks + "]\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT get access 0\nRESULT get access -1\n")) << out;
  // Two rows from "1,,0": the rows and the closing frame of the extended write.
  std::size_t frames = 0;
  // Adds 1 for each TCP request whose first byte, the command code, is 81. The emptiness test has
  // to come before the index.
  for (const auto& r : sim->requests()) frames += r.tcp && !r.bytes.empty() && r.bytes[0] == 81;
  // 24 rows of this series and one closing frame make 25.
  EXPECT_EQ(frames, 25u);
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "FATAL")) << out;
}

TEST_F(UlvatJvm, AccountSettingArrays) {
  auto g = Gateway("10.77.0.10", 1);
  // Each text follows its own two-byte length, low byte first: 5 and "hello", then 0 and nothing,
  // which prints as [hello] [].
  g.family_body[4] = {5, 0, 'h', 'e', 'l', 'l', 'o', 0, 0};  // an empty failure message
  // Numbers are stored low byte first: 0x2c, 0x01 is 0x012c, the 300 in the LOCKOUT line, and the
  // 5 before it is printed as [5].
  g.family_body[6] = {1, 0, 5, 0, 0, 0, 0x2c, 0x01, 0, 0, 0, 0};
  // As two-byte words after the first: 8, 1, 0, 1, 0, 1, which the POLICY line shows as [8]
  // followed by Enable and Disable in turn.
  g.family_body[5] = {6, 0, 8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
  g.family_body[10] = {2, 0, 0, 0, 15, 0};  // A = 0: no session limit shown
  g.udp_body[25] = {0x11, 0x08};            // HTTP, HTTPS, SD card
  std::vector<std::uint8_t> trap(196, 0);   // one row: v2c, "public" to 10.0.0.9
  trap[0] = 1;
  trap[2] = 1;
  // The copies leave out the closing zero; the zero-filled record supplies it, so the text ends
  // where it should.
  std::memcpy(trap.data() + 4, "public", 6);
  std::memcpy(trap.data() + 36, "10.0.0.9", 8);
  g.family_body[8] = trap;
  g.udp_body[82] = {0, 0, 0, 0, 0x04, 0, 0, 0};
  Start({g});
  std::string out = Java("notification 10.77.0.10 " + MacText(g));
  EXPECT_TRUE(Has(out, "LOCKOUT main [Enable] [5] [300] [Disable] [0]\nRESULT get lockout 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set lockout 0\n")) << out;
  EXPECT_TRUE(Has(out, "POLICY main [8] [Enable] [Disable] [Enable] [Disable] [Enable] [0]\nRESULT get policy 0\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT set policy 0\n")) << out;
  EXPECT_TRUE(Has(out, "NOTICE main [hello] []\nRESULT get notice 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set notice 0\n")) << out;
  EXPECT_TRUE(Has(out, "CONSOLE main [Enable] [Enable] [N/A] [Disable] [Disable] [Disable] [Disable] [Disable] "
                       "[Disable] [Disable] [Disable] [Enable] [0]\nRESULT get console 0\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT set console 0\n")) << out;
  EXPECT_TRUE(Has(out, "TRAP main [Enable] [10.0.0.9] [v2c] [public]\nRESULT get trap 0\n")) << out;
  // The last read is expected to fail, and its result directly follows the set's, so no TRAP line
  // came between them.
  EXPECT_TRUE(Has(out, "RESULT set trap 0\nRESULT get trap -1\n")) << out;
  // A legacy device takes 240 characters from this native too.
  std::vector<std::uint8_t> record;
  for (const auto& r : sim->requests()) {
    // Later matches overwrite earlier ones, so the last such write is the one checked. Byte 10
    // must be 4, the number that also keys the notice reply above, and the payload starts at
    // offset 12. The size test keeps both the index and the copy within the request.
    if (r.tcp && r.bytes.size() >= 12 && r.bytes[0] == 122 && r.bytes[10] == 4) record.assign(r.bytes.begin() + 12, r.bytes.end());
  }
  // This must stop the test, as the next line reads the first two bytes.
  ASSERT_GE(record.size(), 2u);
  // The length comes low byte first, and the shift binds tighter than the bar: 0xF0 and 0x00 give
  // 240.
  EXPECT_EQ(record[0] | record[1] << 8, 240);
  EXPECT_FALSE(Has(out, "WARNING")) << out;
}

// Needs no network and loads nothing: it reads the symbol table of the library file, so it stands
// outside the fixture.
TEST(UlvatLibrary, ExportsByName) {
  // nm prints address, type and name. Type T marks a global function, so data and weak symbols do
  // not reach the sets.
  std::string names = common::testing::ShellOutput(std::string("nm -D --defined-only ") + ULVAT_LIBRARY +
                                                   " | awk '$2 == \"T\" {print $3}'");
  std::set<std::string> plain, jni, other;
  std::istringstream in(names);
  for (std::string n; std::getline(in, n);) {
    // A native whose name lacks this start falls through to the last set and fails the test, as
    // does a C function outside the patterns of the next branch.
    if (n.rfind("Java_com_zorv_rambeth_ulvat_cmd_Ulvat_dll_1", 0) == 0) {
      // 38 is the length of "Java_com_zorv_rambeth_ulvat_cmd_Ulvat_", so the kept name begins at
      // "dll_1". It has to change along with the package or class name.
      jni.insert(n.substr(38));
    } else if (n.rfind("dll_", 0) == 0 || n == "getLastError" || n == "network_config_mac_set" ||
               n.rfind("search_device_", 0) == 0) {
      plain.insert(n);
    } else if (n.rfind("__", 0) != 0 && n.rfind("_Z", 0) != 0 && !n.empty()) {
      // Names starting with two underscores are reserved, and _Z begins mangled C++ names; both
      // are passed over. Anything else that got this far is an export nobody listed.
      other.insert(n);
    }
  }
  // The sets must be equal, so a new export fails here just as a lost one does; adding or removing
  // a function means editing this list.
  EXPECT_EQ(plain, (std::set<std::string>{
                       "dll_initialize", "dll_destroy", "getLastError", "dll_getVersion", "dll_getSupportedSeriesList",
                       "network_config_mac_set", "dll_get_isDeviceSupportWizard", "dll_get_isDeviceSupportHttps",
                       "dll_reset_device_list", "dll_reset_device_list_by_mac", "dll_search_device",
                       "dll_unicast_search", "dll_unicast_search_list", "search_device_ex", "search_device_done",
                       "dll_get_device_info", "dll_device_get_info", "dll_modify_network", "dll_set_arp_table",
                       "dll_delete_arp_table", "dll_get_network", "dll_set_network", "dll_device_locate",
                       "dll_change_password", "dll_verify_password", "dll_copy_config", "dll_config_export",
                       "dll_config_export_gsd", "dll_config_import", "dll_firmware_upgrade", "dll_get_system_setting",
                       "dll_set_system_setting", "dll_get_time", "dll_set_time", "dll_set_default", "dll_reboot",
                       "dll_getSystemDateTime_G2", "dll_setSystemDateTime_G2", "dll_getSystemService_G2",
                       "dll_setSystemService_G2", "dll_set_accessibleIP", "dll_get_accessibleIP",
                       "dll_set_notification_setting", "dll_get_notification_setting",
                       "dll_set_account_lockout_setting", "dll_get_account_lockout_setting",
                       "dll_set_password_policy_setting", "dll_get_password_policy_setting",
                       "dll_set_management_interface_setting", "dll_get_management_interface_setting",
                       "dll_set_trap", "dll_get_trap", "dll_set_syslog", "dll_get_syslog", "dll_setSyslogG2",
                       "dll_getSyslogG2", "dll_set_snmp_agent_setting", "dll_get_snmp_agent_setting",
                       "dll_set_snmp_setting_rk4000", "dll_setSNMPAgent_G2", "dll_getSNMPAgent_G2"}));
  // JNI writes an underscore within a name as _1, so dll_set_time becomes dll_1set_1time. Each
  // native here has a C function of the same name in the list above, but not the reverse:
  // dll_destroy, dll_device_locate and the _G2 functions have no native.
  EXPECT_EQ(jni, (std::set<std::string>{
                     "dll_1initialize", "dll_1getVersion", "dll_1getSupportedSeriesList",
                     "dll_1get_1isDeviceSupportWizard", "dll_1reset_1device_1list",
                     "dll_1reset_1device_1list_1by_1mac", "dll_1search_1device", "dll_1unicast_1search",
                     "dll_1unicast_1search_1list", "dll_1get_1device_1info", "dll_1device_1get_1info",
                     "dll_1modify_1network", "dll_1set_1arp_1table", "dll_1delete_1arp_1table",
                     "dll_1change_1password", "dll_1verify_1password", "dll_1copy_1config", "dll_1config_1export",
                     "dll_1config_1export_1gsd", "dll_1config_1import", "dll_1firmware_1upgrade",
                     "dll_1get_1system_1setting", "dll_1set_1system_1setting", "dll_1get_1time", "dll_1set_1time",
                     "dll_1set_1default", "dll_1reboot", "dll_1set_1accessibleIP", "dll_1get_1accessibleIP",
                     "dll_1set_1notification_1setting", "dll_1get_1notification_1setting",
                     "dll_1set_1account_1lockout_1setting", "dll_1get_1account_1lockout_1setting",
                     "dll_1set_1password_1policy_1setting", "dll_1get_1password_1policy_1setting",
                     "dll_1set_1management_1interface_1setting", "dll_1get_1management_1interface_1setting",
                     "dll_1set_1trap", "dll_1get_1trap", "dll_1set_1syslog", "dll_1get_1syslog",
                     "dll_1set_1snmp_1agent_1setting", "dll_1get_1snmp_1agent_1setting",
                     "dll_1set_1snmp_1setting_1rk4000"}));
  EXPECT_TRUE(other.empty()) << names;
}

}  // namespace
}  // namespace plugins::ulvat

namespace plugins::ulvat {
namespace {

// A legacy agent record: v1, v2c and v3 on, a read community holding 0x7F.
std::vector<std::uint8_t> JvmAgentRecord() {
  // Zero filling ends each text copied in below and leaves the fields not set here empty or off.
  std::vector<std::uint8_t> r(648, 0);
  r[0] = 1;
  // Three bits set, printed as [V1, V2c, V3].
  r[1] = 0x7;
  // The escape ends after 7F only because l is not a hex digit, which makes 7 bytes in all. A
  // letter from a to f in that place would be swallowed by the escape.
  std::memcpy(r.data() + 3, "pub\x7Flic", 7);
  std::memcpy(r.data() + 67, "private", 7);
  std::memcpy(r.data() + 131, "ops desk", 8);
  // The byte before each user name selects the hash: 2 here prints as SHA for alice, and 1 at
  // offset 453 as MD5 for bob. The 1 at offset 388 gives alice DES; bob has no such byte set and
  // prints Disable.
  r[259] = 2;
  std::memcpy(r.data() + 260, "alice", 5);
  r[388] = 1;
  r[453] = 1;
  std::memcpy(r.data() + 454, "bob", 3);
  return r;
}

TEST_F(UlvatJvm, SyslogAndAgentArraysOfALegacyDevice) {
  auto g = Gateway("10.77.0.10", 1);
  std::vector<std::uint8_t> row(134, 0);
  row[4] = 0x02;  // port 514
  row[5] = 0x02;
  std::memcpy(row.data() + 6, "10.0.0.5", 8);
  // The leading word is the number of rows. It goes in last because it shifts the row by two
  // bytes, and the offsets above count from the start of the row.
  row.insert(row.begin(), {1, 0});
  g.family_body[7] = row;
  g.family_body[13] = {2, 0, 5, 0, 0, 0, 2, 0, 0, 0};
  g.family_body[11] = JvmAgentRecord();
  Start({g});
  std::string out = Java("logging 10.77.0.10 " + MacText(g) + " secret1");
  // The secure-only places are null arrays.
  std::string nulls;
  // The eight places of a legacy device and these 16 make up the 24 the callback reports.
  for (int i = 0; i < 16; ++i) nulls += " null";
  EXPECT_TRUE(Has(out, "SYSLOG main 24 [Disable] [Enable] [Disable] [Enable] [Disable] [Enable] [10.0.0.5] [514]" +
                           nulls + "\nRESULT get syslog 0\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT set syslog 0\n")) << out;
  // The community's bytes as the device holds them.
  EXPECT_TRUE(Has(out, "AGENT main 15 [Enable] [V1, V2c, V3] [pub\x7Flic] [private] [0] [ops desk] [] [] [alice] "
                       "[SHA] [DES] [] [bob] [MD5] [Disable]\nRESULT get agent 0\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT set agent 0\nRESULT set rk4000 0\nRESULT get syslog -1\n")) << out;
  // The run reads the syslog settings a second time and gets -1; a failed read must not produce a
  // second line.
  EXPECT_EQ(Count(out, "SYSLOG"), 1u) << out;
  EXPECT_FALSE(Has(out, "pass-")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "FATAL")) << out;

  // Without a server row the native fails and calls nothing back.
  g.family_body[7] = {0, 0};
  // The running gateway holds its own copy of the replies, so the change needs a new one. The old
  // one goes first, or two would serve the same address at once. Start is not used again, because
  // adding an address the link already has would fail.
  sim.reset();
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  ASSERT_EQ(sim->error(), "");
  out = Java("logging 10.77.0.10 " + MacText(g) + " secret1");
  // The two results stand on adjoining lines, so nothing was called back between them.
  EXPECT_TRUE(Has(out, "RESULT list 0\nRESULT get syslog -1\n")) << out;
  EXPECT_EQ(Count(out, "SYSLOG"), 0u) << out;
}

// No legacy gateway is started here, so sim stays null and must not be asked for requests.
TEST_F(UlvatJvm, SyslogAndAgentArraysOfASecureDevice) {
  plugins::testing::SecureDeviceConfig config;
  config.model = "Dravel RK-6100";
  auto secure = StartSecure(config);
  const std::string base = "/api/v2/sdsci";
  const std::string policy =
      R"({"data":{"groups":[{"name":"System","events":[{"name":"start","severity":1,"enable":true,)"
      R"("jobs":{"remoteLog":{"support":true,"enable":true},"snmpTrap":{"support":true,"enable":false}}}]}]}})";
  // The second server, with an empty address and port 0, is what the SYSLOG line below shows as []
  // [0].
  secure->SetReply("GET", base + "/syslog/general-setting",
                   {200,
                    R"({"data":{"syslog":{"servers":[{"id":0,"enable":true,"ip_address":"10.0.0.5","port":514},)"
                    R"({"id":1,"enable":false,"ip_address":"","port":0}]}}})",
                    ""});
  secure->SetReply("GET", base + "/action/event-policy", {200, policy, ""});
  // The write is answered with the same document as the read.
  secure->SetReply("PATCH", base + "/action/event-policy", {200, policy, ""});
  secure->SetReply("PUT", base + "/syslog/reset-default", {204, "", ""});
  secure->SetReply("POST", base + "/syslog/servers-setting", {200, R"({"data":{}})", ""});
  // Version 3 is expected as the full list [V1, V2c, V3], the same text that the legacy record's
  // three bits give.
  secure->SetReply("GET", base + "/snmp/config/agent-general",
                   {200, R"({"data":{"version":3,"contact":"ops","location":"hall","read_community":"public"}})", ""});
  for (const char* path : {"/snmp/config/agent-general", "/snmp/config/agent-profile", "/snmp/config/agent-community"}) {
    secure->SetReply("PUT", base + path, {200, R"({"data":{}})", ""});
  }
  // With no users the last eight places of the AGENT line stay empty, but they are still passed,
  // so its count remains 15.
  secure->SetReply("GET", base + "/snmp/config/agent-users", {200, R"({"data":{"agent_users":[]}})", ""});
  // The agent's on or off state is kept with the services and not in its general settings; this
  // reply supplies the first [Enable] of the AGENT line.
  secure->SetReply("GET", base + "/system/service",
                   {200, R"({"data":{"software":[{"service":"snmpAgent","enable":true}]}})", ""});
  secure->SetReply("PATCH", base + "/system/service", {200, R"({"data":{}})", ""});
  // The replies have to be in place before this line, as the whole exchange runs inside the call.
  std::string out = Java("logging 127.0.0.1 0090E8000001 moxa-Secret1");
  // The legacy-only places are null arrays.
  EXPECT_TRUE(Has(out, "SYSLOG main 24 null null null [Enable] [Disable] null [10.0.0.5] [514] "
                       "[Disable] [Disable] [Disable] [Disable] [Disable] [Disable] [Disable] [Disable] [Disable] "
                       "[Disable] [] [0] [Enable] [Disable] [Disable] [Disable]\nRESULT get syslog 0\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT set syslog 0\n")) << out;
  EXPECT_TRUE(Has(out, "AGENT main 15 [Enable] [V1, V2c, V3] [public] [] [0] [ops] [hall] [] [] [] [] [] [] [] []\n"
                       "RESULT get agent 0\n"))
      << out;
  // Not a legacy device: the command-40 write refuses it.
  EXPECT_TRUE(Has(out, "RESULT set agent 0\nRESULT set rk4000 -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "FATAL")) << out;
}

}  // namespace
}  // namespace plugins::ulvat
