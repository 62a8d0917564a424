// The JNI natives under a real JVM with -Xcheck:jni, against stand-in
// switches: callbacks on the handler from the calling thread and from the
// plug-in's own threads (attached and detached again).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "plugins/switch-command/tests/lab.hpp"

namespace plugins::zorv {
namespace {

using common::testing::ShellOutput;
using plugins::testing::SimSwitch;

// Each operation runs in a JVM process of its own, and the tests judge it by the text it prints,
// such as "RESULT firmware 0".
class SwitchJvm : public SwitchLab {
 protected:
  void SetUp() override {
    // A fatal assertion in the base returns from the base alone, so the lines below still run;
    // gtest then skips the test body.
    SwitchLab::SetUp();
    settings = "/tmp/zorv-jvm-" + std::to_string(getpid()) + ".json";
    // The temporary stream closes at the semicolon, so the file is complete before a JVM reads it.
    std::ofstream(settings) << R"({"command_connect_ms":2000,"command_reply_ms":2000,"final_reply_ms":1500,
                                  "fw_save_step_ms":200,"fw_save_join_ms":2000,"network_route_pause_ms":100})";
    chmod(settings.c_str(), 0600);
  }
  void TearDown() override { std::remove(settings.c_str()); }

  // Runs the handler class ("full" or "bare") with the arguments; its output.
  std::string Java(const std::string& variant, const std::string& args) {
    std::string preload = ZORV_PRELOAD;
    // Set for this command alone, the variable replaces the path that Loaded() exported, whose
    // file is already removed.
    std::string env = "ZORVCOMMAND_SETTINGS=" + settings;
    if (!preload.empty()) {
      // The JVM uses SIGSEGV itself, so the sanitizer must leave that signal to it; leak checks
      // are off because a JVM does not free everything at exit.
      env += " LD_PRELOAD=" + preload +
             " ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0";
    }
    return ShellOutput(env + " " + ZORV_JAVA + " -Xcheck:jni -Xss4m -Dzorv.lib=" + ZORV_LIBRARY + " -cp " +
                       ZORV_CLASSES + "/" + variant + " com.zorv.rambeth.net.cmd.LegacyZorvCmdHandler " + args +
                       " 2>&1");
  }

  std::string settings;
};

bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

TEST_F(SwitchJvm, FirmwareProgressReachesTheHandlerFromWorkerThreads) {
  SimSwitch s = Switch("10.77.0.40");
  // The delay spans three 200 ms save steps yet stays under the 1500 ms final reply limit, so the
  // progress thread has time to report and the upgrade still succeeds.
  s.final_delay_ms = 600;
  Start({s});
  std::string file = "/tmp/zorv-jvm-fw-" + std::to_string(getpid());
  std::ofstream(file) << std::string(2000, 'F');
  std::string out = Java("full", "firmware 10.77.0.40 " + MacText() + " " + HostText("10.77.0.1") + " " + file);
  std::remove(file.c_str());
  EXPECT_TRUE(Has(out, "RESULT initialize 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT firmware 0\n")) << out;
  EXPECT_TRUE(Has(out, "FW main <FW_XML><mac>" + MacText() +
                           "</mac><status>0</status><progress>30</progress><descr>Write firmware file</descr>"
                           "</FW_XML>\n"))
      << out;
  // The save-progress thread reports from a thread of the plug-in's own.
  EXPECT_TRUE(Has(out, "FW worker <FW_XML><mac>" + MacText() +
                           "</mac><status>0</status><progress>50</progress><descr>Save firmware</descr></FW_XML>\n"))
      << out;
  std::string last = "<FW_XML><mac>" + MacText() +
                     "</mac><status>0</status><progress>100</progress><descr>Upgrade firmware finished</descr>"
                     "</FW_XML>";
  // "FW " with its space matches the handler's lines but not the FW_XML tags, so the last match
  // starts the final report. That must be the 100 from the main thread; a worker report arriving
  // later would fail the comparison.
  std::size_t at = out.rfind("FW ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at, out.find('\n', at) - at), "FW main " + last);
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "secret"));
}

TEST_F(SwitchJvm, HandlerWithoutCallbacks) {
  SimSwitch s = Switch("10.77.0.41");
  Start({s});
  std::string file = "/tmp/zorv-jvm-fw2-" + std::to_string(getpid());
  std::ofstream(file) << std::string(1500, 'F');
  std::string out = Java("bare", "firmware 10.77.0.41 " + MacText() + " " + HostText("10.77.0.1") + " " + file);
  std::remove(file.c_str());
  EXPECT_TRUE(Has(out, "miss firmware_upgrade_callback\nRESULT initialize 0\n")) << out;
  EXPECT_TRUE(Has(out, "progress: 100, status: 0, desrciption: Upgrade firmware finished\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT firmware 0\n")) << out;
  out = Java("bare", "search");
  EXPECT_TRUE(Has(out, "miss bcast_search_callback\nRESULT search -1\n")) << out;
  // The search must give up before it sends anything, not merely return -1.
  EXPECT_TRUE(sim->datagrams().empty());
}

TEST_F(SwitchJvm, SearchesAndSmallNatives) {
  Start({Switch("10.77.0.42")});
  std::string out = Java("full", "search 1000");
  EXPECT_TRUE(Has(out, "RESULT search 0\n")) << out;
  std::size_t at = out.find("BCAST worker <ODSK_DEV><ip><![CDATA[10.77.0.42]]></ip>");
  ASSERT_NE(at, std::string::npos) << out;
  // Cut out this one line, so that the end and MAC checks apply to the same report and a shortened
  // one fails.
  std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("</location></ODSK_DEV>")) << line;
  EXPECT_TRUE(Has(line, "<mac><![CDATA[" + MacText() + "]]></mac>")) << line;

  out = Java("full", "unicast 10.77.0.42 10.77.0.42");
  EXPECT_TRUE(Has(out, "UNICAST main <ODSK_DEV><ip><![CDATA[10.77.0.42]]></ip>")) << out;
  EXPECT_TRUE(Has(out, "<svrflag><![CDATA[4]]></svrflag>")) << out;

  out = Java("full", "info 10.77.0.42 " + MacText() + " " + HostText("10.77.0.1"));
  EXPECT_TRUE(Has(out, "INFO main Model\tSW-16\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT info 0\n")) << out;

  EXPECT_TRUE(Has(Java("full", "locate"), "RESULT locate 0\n"));
  out = Java("full", "list-null 10.77.0.42");
  EXPECT_TRUE(Has(out, "RESULT list -1\n")) << out;
  // The start message must be absent too: a null list is turned down before the search begins.
  EXPECT_FALSE(Has(out, "start unicast_search_device_by_IPList")) << out;

  // The last part of 255.255.255.0000 has four digits; the call still prints the address it was
  // given, but returns -1 and no CONFIG appears.
  out = Java("full", "network 10.77.0.42 " + MacText() + " " + HostText("10.77.0.1") + " 255.255.255.0000");
  EXPECT_TRUE(Has(out, "RESULT network -1\n")) << out;
  EXPECT_TRUE(Has(out, "ip: 10.77.0.42\n")) << out;
  EXPECT_FALSE(Has(out, "CONFIG")) << out;

  out = Java("full", "verify 10.77.0.42 " + MacText() + " " + HostText("10.77.0.1") + " wrong");
  EXPECT_TRUE(Has(out, "Last Error: Authorization Fail\nRESULT verify -1\n")) << out;
  EXPECT_FALSE(Has(out, "wrong\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
}

}  // namespace
}  // namespace plugins::zorv

namespace plugins::zorv {
namespace {

TEST(SwitchLibrary, ExportsSixteenOperationsTwice) {
  std::string names = common::testing::ShellOutput(std::string("nm -D --defined-only ") + ZORV_LIBRARY +
                                                   " | awk '{print $3}'");
  int plain = 0, jni = 0, other = 0;
  std::istringstream in(names);
  for (std::string n; std::getline(in, n);) {
    // rfind from position 0 is a prefix test. JNI writes an underscore in a Java method name as
    // _1, so the native for dll_initialize ends in dll_1initialize and counts as jni, not plain.
    if (n.rfind("dll_", 0) == 0) {
      ++plain;
    } else if (n.rfind("Java_com_zorv_rambeth_net_cmd_LegacyZorvCmdHandler_dll_1", 0) == 0) {
      ++jni;
    } else if (!n.empty()) {
      // Any further visible symbol, such as an internal C++ function, lands here and fails the
      // test, which then prints the names.
      ++other;
    }
  }
  EXPECT_EQ(plain, 16);
  EXPECT_EQ(jni, 16);
  EXPECT_EQ(other, 0) << names;
}

}  // namespace
}  // namespace plugins::zorv
