// The JNI natives under a real JVM with -Xcheck:jni against stand-in legacy
// devices, and the library's export list.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/mdns/responder.hpp"
#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

using common::testing::ShellOutput;

// Most tests here give simulated devices their replies, run the Java processor class in a child
// JVM with one command word, and compare the lines it prints with those replies. Where a call
// changes a device, the simulator's recorded requests or state are read afterwards as a second
// witness. The library keeps its device lists inside the JVM process, so a second Java run in a
// test starts from nothing and has to search again. The export test is apart from this: it needs
// no device and no JVM and asks nm about the library file.
bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

// Tests that log in give their device a user and password and pass the same password on the
// command line. The output is then searched for that password, so that a native that prints it
// makes the test fail.
class TessvoJvm : public plugins::legacy::LegacyLab {
 protected:
  // Runs the processor class ("full" or "bare") with the arguments; its output.
  std::string Java(const std::string& variant, const std::string& args) {
    std::string preload = TESSVO_PRELOAD;
    std::string env;
    if (!preload.empty()) {
      // The Java launcher is not built with the sanitizer, so its runtime has to be preloaded
      // before the library comes in. The JVM uses SIGSEGV for its own work, so the sanitizer must
      // leave that signal and its handler alone, and leak reports are off because a JVM does not
      // free everything at exit.
      env = "LD_PRELOAD=" + preload +
            " ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0 ";
    }
    // The variant picks a class directory, while the class name stays the same for both. It has
    // to, because JNI finds a native by a symbol that contains the package and class name. Error
    // output is merged into the result, so JNI warnings, native messages and Java lines arrive in
    // one string. The shell splits the arguments at spaces.
    return ShellOutput(env + TESSVO_JAVA + " -Xcheck:jni -Xss4m -Dtessvo.lib=" + TESSVO_LIBRARY + " -cp " +
                       TESSVO_CLASSES + "/" + variant + " com.zorv.rambeth.pelq.cmd.processes.DllProcessor " +
                       args + " 2>&1");
  }
  // Starts two legacy devices of different model rows for the search, exception and information
  // tests, and sets mac for the command lines. Neither is given a user or password here, so tests
  // that log in build their own device.
  void StartDevices() {
    auto one = TableDevice("10.77.0.10", Row(0), 1, 0x01200000, 0, 0, 10);
    auto two = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
    // Both devices get the same MAC in place of those TableDevice made from their ids. One mac
    // text therefore serves for either device, and the two are told apart by IP address.
    for (auto* d : {&one, &two}) d->mac1 = FarMac();
    // A name that is no modified UTF-8.
    one.udp_body[16] = std::vector<std::uint8_t>{'c', 'a', 'f', 0xe9};
    // The name field of a table device is 40 bytes long. Four bytes are set above and 36 zeros
    // follow, which end the text after 0xE9.
    one.udp_body[16].resize(40, 0);
    Start({one, two});
    mac = MacText(FarMac().data());
  }
  // A level-2 device that takes firmware and holds a 3000-byte image, and a
  // framed firmware file of two parts in `dir`; the file's path.
  std::string StartFirmwareDevice(const std::filesystem::path& dir) {
    auto device = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
    device.mac1 = FarMac();
    device.user = "admin";
    device.password = "pass-word-16chrs";
    device.firmware = true;
    device.config_image.assign(3000, 0x3c);
    Start({device});
    // The file is 4096 bytes: a 64-byte head, two 16-byte entries at 64 and 80, the first part at
    // 96 and the second at 3096. A changed part length has to be changed in this size and in the
    // entries below together.
    std::vector<std::uint8_t> image(96 + 3000 + 1000, 0);
    std::memcpy(image.data(), "*FRM", 4);
    auto put = [&](std::size_t at, std::uint16_t type, std::uint32_t offset, std::uint32_t length) {
      // An entry takes the type in its first byte, the offset at byte 4 and the length at byte 8.
      // The types used are 1 and 2, so the low byte holds them whole and the zero fill gives the
      // rest.
      image[at] = static_cast<std::uint8_t>(type);
      std::memcpy(&image[at + 4], &offset, 4);
      std::memcpy(&image[at + 8], &length, 4);
    };
    put(64, 1, 96, 3000);
    // The second part starts where the first ends, at 96 + 3000 = 3096, and its 1000 bytes reach
    // the end of the image at 4096.
    put(80, 2, 96 + 3000, 1000);
    std::string firmware = (dir / "fw.bin").string();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so it is complete on disk before a JVM opens it.
    std::ofstream(firmware, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return firmware;
  }
  // The MAC as text, in the form the natives' callers pass. It is empty until StartDevices or the
  // test sets it; StartFirmwareDevice does not, so tests that use that helper set it before they
  // build the command line.
  std::string mac;
};

// Runs a search, a clear and a second search in one JVM, then unicast and list searches in
// another. The flag printed after SEARCH tells the two kinds apart: true for the broad search,
// false for the unicast one.
TEST_F(TessvoJvm, SearchesHandRecordsToTheCallingObject) {
  StartDevices();
  plugins::testing::SecureMdnsDevice secure;
  secure.instance = "Tessvo KM5150_00A1B2";
  secure.mac = secure.mac1 = "00:90:E8:00:00:01";
  secure.ip1 = secure.answered = "10.88.0.30";
  // The responder answers for as long as this object lives. It has to be made before the Java run
  // and stay in scope through it, or the secure device would not be found.
  common::mdns::Responder responder(plugins::testing::SecureMdnsRecords(secure), "10.77.0.1");
  std::string out = Java("full", "search 2999");
  EXPECT_TRUE(Has(out, "RESULT initialize 0\n")) << out;
  EXPECT_TRUE(Has(out, "SEARCH true <PELQ_DEV><ip><![CDATA[10.77.0.10]]></ip>")) << out;
  // The two legacy records are looked for separately, so either may come first. What is fixed is
  // that both precede the secure record, which the positions below check.
  EXPECT_TRUE(Has(out, "SEARCH true <PELQ_DEV><ip><![CDATA[10.77.0.11]]></ip>")) << out;
  // Two legacy devices, then the secure one, before the first search returns.
  std::size_t end = out.find("RESULT search");
  // Each find starts one character past the last hit and so moves to the next record. With just
  // two records third is npos, the largest value, and the assertion that it lies before end fails.
  std::size_t first = out.find("SEARCH true "), second = out.find("SEARCH true ", first + 1);
  std::size_t third = out.find("SEARCH true ", second + 1);
  ASSERT_LT(third, end) << out;
  // The whole line is compared, so tag names and their order are part of the contract with the
  // host. The model is the instance name up to the underscore, the MAC loses its colons, and texts
  // without a value stay as empty elements instead of being left out.
  EXPECT_EQ(
      out.substr(third, out.find('\n', third) - third),
      "SEARCH true <PELQ_DEV><ip><![CDATA[10.88.0.30]]></ip><model><![CDATA[Tessvo KM5150]]></model>"
      "<mac><![CDATA[0090E8000001]]></mac><netmask><![CDATA[]]></netmask><gateway><![CDATA[]]></gateway>"
      "<dns1><![CDATA[]]></dns1><dns2><![CDATA[]]></dns2><serial><![CDATA[**********]]></serial>"
      "<name><![CDATA[]]></name><location><![CDATA[]]></location><svrflag><![CDATA[1]]></svrflag>"
      "<security_lvl><![CDATA[5]]></security_lvl><firm_version><![CDATA[**********]]></firm_version>"
      "</PELQ_DEV>");
  // The next record has to lie behind the first RESULT line. Together with the check on third this
  // makes exactly three records for the first search; npos would pass here too, and the later
  // checks deal with the second search.
  EXPECT_GT(out.find("SEARCH true ", third + 1), end) << out;
  // The device's byte 0xE9 arrives unchanged (the harness prints it as é).
  EXPECT_TRUE(Has(out, "<name><![CDATA[caf\xc3\xa9]]></name>")) << out;
  EXPECT_TRUE(Has(out, "</firm_version></PELQ_DEV>\nSEARCH true <PELQ_DEV>")) << out;
  EXPECT_TRUE(Has(out, "RESULT search 0\nRESULT clear 0\n")) << out;
  EXPECT_TRUE(out.ends_with("RESULT search 0\n")) << "the second search finds them again: " << out;
  // With -Xcheck:jni the JVM prints a line with WARNING when native code breaks a JNI rule, for
  // example by a call made with an exception pending, and then goes on. The results alone could
  // look right, so the tests search the output for that word.
  EXPECT_FALSE(Has(out, "WARNING")) << out;

  // This is a new process, so nothing of the first run's lists is left and the addresses given
  // have to be asked again.
  out = Java("full", "unicast 10.77.0.10 10.77.0.11");
  EXPECT_TRUE(Has(out, "SEARCH false <PELQ_DEV><ip><![CDATA[10.77.0.1")) << out;
  EXPECT_FALSE(Has(out, "SEARCH true")) << out;
  EXPECT_TRUE(Has(out, "RESULT unicast 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT list 0\n")) << out;
  // An element that cannot be read ends the native before it searches.
  EXPECT_TRUE(out.ends_with("RESULT list-null -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
}

// Two devices are running, so a walk that went on after the exception would print a second record.
// The single SEARCH line is what shows that it stopped.
TEST_F(TessvoJvm, CallbackExceptionStopsTheWalkAndReachesTheHost) {
  StartDevices();
  std::string out = Java("full", "throw");
  EXPECT_TRUE(Has(out, "CAUGHT host refuses\n")) << out;
  std::size_t first = out.find("SEARCH true ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("SEARCH true ", first + 1), std::string::npos) << "one call only: " << out;
  // The native ends by the exception and gives no value to print. A RESULT line would mean that
  // the exception had been lost on the way to the caller.
  EXPECT_FALSE(Has(out, "RESULT search")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
}

TEST_F(TessvoJvm, DeviceInformationIsAStringOrNull) {
  StartDevices();
  std::string out = Java("full", "info 10.77.0.10 " + mac);
  // The expected text ends at "caf" and leaves the fourth byte, 0xE9, out of this comparison. The
  // model name comes from the same table row the device was built from, so a change of the table
  // does not break the test.
  EXPECT_TRUE(Has(out, "INFO Model\t" + std::string(Row(0).name) + "\nName\tcaf")) << out;
  EXPECT_TRUE(Has(out, "IP Address\t10.77.0.10\n")) << out;
  EXPECT_TRUE(Has(out, "DECODED true\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT missing null\n")) << out;
  // The same request that gave a string above gives null once the list is cleared, since the
  // information is looked up among the devices found before.
  EXPECT_TRUE(Has(out, "RESULT cleared null\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "secret")) << out;
}

TEST_F(TessvoJvm, TransfersTakeUtf16PathsAndReportFirmwareAsRecords) {
  // The directory object has to outlive the checks at the end, which open files the Java run left
  // in it.
  common::testing::TempDir dir;
  std::string firmware = StartFirmwareDevice(dir.path());
  mac = MacText(FarMac().data());

  std::string out = Java(
      "full", "transfer 10.77.0.11 " + mac + " pass-word-16chrs " + firmware + " " + dir.path().string());
  EXPECT_TRUE(Has(out, "RESULT firmware 0\n")) << out;
  // The first expected record is compared whole, with its status and progress. The one for the end
  // of the write is compared from the progress element on, so its status is left open.
  EXPECT_TRUE(Has(out, "FW <FW_XML><mac>" + mac +
                           "</mac><status>40</status><progress>20</progress>"
                           "<descr>Sent data</descr></FW_XML>\n"))
      << out;
  EXPECT_TRUE(Has(out, "<progress>40</progress><descr>Write Finish</descr></FW_XML>\n")) << out;
  // The path's characters arrive as UTF-8 bytes: the file is "café.cfg".
  for (const char* line : {"RESULT export 0\n", "RESULT import 0\n", "RESULT copy 0\n"}) {
    EXPECT_TRUE(Has(out, line)) << line << out;
  }
  std::ifstream exported(dir.path() / "caf\xc3\xa9.cfg", std::ios::binary);
  // The device's image was filled with 3000 bytes of 0x3c. Comparing the file whole shows that the
  // export is neither cut nor padded and that no header is left in it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(exported), {}), std::string(3000, '\x3c'));
  // Paths that do not convert or fit end the native before it runs.
  EXPECT_TRUE(Has(out, "Last Error: 36\nRESULT long -1\n")) << out;
  // 1023 bytes and the terminator fill the field; one byte more, taken by a
  // character that would straddle its end, does not fit.
  EXPECT_TRUE(Has(out, "RESULT fit 0\n")) << out;
  // Either one or two letters e may stand before the euro sign, whose UTF-8 form is the three
  // bytes E2 82 AC. Finding the file under such a name shows that the last character of the
  // full-length path got through whole.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "e\xe2\x82\xac") ||
              std::filesystem::exists(dir.path() / "ee\xe2\x82\xac"));
  EXPECT_TRUE(Has(out, "Last Error: 36\nRESULT over -1\n")) << out;
  // On Linux 36 is ENAMETOOLONG and 84 is EILSEQ. The first suits a path with no room in the
  // field, the second a surrogate without its partner, which has no UTF-8 form.
  EXPECT_TRUE(Has(out, "Last Error: 84\nRESULT surrogate -1\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT null -1\n")) << out;
  EXPECT_FALSE(Has(out, "cfgExport error")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "pass-word-16chrs")) << out;
}

// A progress callback that throws: no further report is made with the
// exception pending, the upgrade ends and the host catches it.
TEST_F(TessvoJvm, FirmwareReportsStopAtTheHostsException) {
  common::testing::TempDir dir;
  std::string firmware = StartFirmwareDevice(dir.path());
  mac = MacText(FarMac().data());
  std::string out = Java("full", "firmware-throw 10.77.0.11 " + mac + " pass-word-16chrs " + firmware);
  std::size_t first = out.find("FW <FW_XML>");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("FW <FW_XML>", first + 1), std::string::npos) << "one report only: " << out;
  // If the line were not there, caught would be npos. The first comparison would still pass, but
  // the later one, which wants it before unicast-after, would fail. Together they fix the order:
  // report, exception, next native.
  std::size_t caught = out.find("CAUGHT host refuses progress\n");
  EXPECT_LT(first, caught) << out;
  // A unicast search after the exception shows that the library still works, with no lock or
  // session of the broken upgrade in its way. This is an assertion because the next line uses the
  // position of the text.
  ASSERT_TRUE(Has(out, "RESULT unicast-after 0\n")) << "natives run on: " << out;
  EXPECT_LT(caught, out.find("RESULT unicast-after 0\n")) << out;
  EXPECT_FALSE(Has(out, "RESULT firmware")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "pass-word-16chrs")) << out;
}

// Reads the settings, asks for an unknown device, tries a value that is too long and then changes
// the address. The object is printed as six fields: address, netmask, gateway, two DNS servers and
// the mode.
TEST_F(TessvoJvm, NetworkSettingsObjectAndChange) {
  auto device = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
  device.mac1 = FarMac();
  device.user = "admin";
  device.password = "pass-word-16chrs";
  device.value = 2;
  Start({device});
  mac = MacText(FarMac().data());
  std::string out = Java("full", "network 10.77.0.11 " + mac + " pass-word-16chrs 10.77.0.61");
  // The values come from the device: netmask, gateway and DNS from TableDevice's bodies, the final
  // 2 from device.value. The DNS body is 10, 77, 0, 53 and four zeros, and the zero second server
  // is shown as an empty text, not as 0.0.0.0.
  EXPECT_TRUE(Has(out, "RESULT get [10.77.0.11|255.255.255.0|10.77.0.254|10.77.0.53||2]\n")) << out;
  // A device in neither list: five empty texts and mode 0, not an error.
  EXPECT_TRUE(Has(out, "RESULT unknown [|||||0]\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT long -1\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT modify 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT null null\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "pass-word-16chrs")) << out;
}

TEST_F(TessvoJvm, PasswordNatives) {
  auto device = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
  device.mac1 = FarMac();
  device.user = "admin";
  device.password = "pass-word-16chrs";
  Start({device});
  mac = MacText(FarMac().data());
  std::string out = Java("full", "passwords 10.77.0.11 " + mac + " pass-word-16chrs");
  EXPECT_TRUE(Has(out, "RESULT verify-ex 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT verify-null -1\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT change 0\n")) << out;
  // Asks the simulator what it was told, since a result of 0 alone would not show which password
  // arrived. Index 0 is the one device started here.
  EXPECT_EQ(sim->Snapshot(0).changed_to, "fresh-pass-word");
  // For the two ARP calls an unknown device is no error and gives 0, while a null argument gives
  // -1. The joined text also fixes the order of the three lines.
  EXPECT_TRUE(Has(out, "RESULT arp-unknown 0\nRESULT arp-delete-unknown 0\nRESULT arp-null -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "pass-word-16chrs")) << out;
}

TEST_F(TessvoJvm, AccountSettingNatives) {
  auto device = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
  device.mac1 = FarMac();
  device.user = "admin";
  device.password = "pass-word-16chrs";
  // Every family read answers with the lockout 1, 5, 300.
  device.udp_body[122] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0x2c, 0x01, 0, 0};
  // After eight zero bytes the reply holds little-endian values: 01 00 is 1, 05 00 00 00 is 5, and
  // 2C 01 00 00 is 44 + 256 = 300. The LOCKOUT line below shows them in this order.
  Start({device});
  mac = MacText(FarMac().data());
  std::string out = Java("full", "account 10.77.0.11 " + mac + " pass-word-16chrs");
  // The Java face's fifth value starts at 0.
  EXPECT_TRUE(Has(out, "LOCKOUT 1 5 300 0 0\nRESULT lockout 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-lockout 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-policy 0\n")) << out;
  // A refused policy gives 1, while a null argument gives -1. The host can tell the two apart, so
  // the values are fixed here and not just their being other than 0.
  EXPECT_TRUE(Has(out, "set password policy error\nRESULT set-policy-wrong 1\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-notes 0\nRESULT set-notes-null -1\n")) << out;
  // Failed getters call back with zeroes and empty texts.
  EXPECT_TRUE(Has(out, "POLICY 0 0\nRESULT policy-unknown -1\n")) << out;
  EXPECT_TRUE(Has(out, "NOTES |\nRESULT notes-unknown -1\n")) << out;
  EXPECT_TRUE(Has(out, "LOCKOUT 0 0 0 0 0\nRESULT lockout-unknown -1\n")) << out;
  // Matching the end of the output shows that the runner got through its last call. A JVM that
  // stopped early would leave a shorter text that might still satisfy the substring checks.
  EXPECT_TRUE(out.ends_with("RESULT lockout-unknown -1\nRESULT lockout-null -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "pass-word-16chrs")) << out;
}

TEST_F(TessvoJvm, PingAndAProcessorWithoutCallbacks) {
  Start({});
  std::string out = Java("full", "ping 10.77.0.2");
  EXPECT_TRUE(Has(out, "RESULT ping 1\nRESULT ping-null -1\n")) << out;
  // The bare class has the same name but not the callback methods, so initialize gives -1. The
  // search after it has to give -1 as well instead of calling a method that was not found.
  out = Java("bare", "");
  EXPECT_TRUE(Has(out, "RESULT initialize -1\nRESULT search -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "Exception")) << out;
}

// A getter whose callback method the calling class lacks gives -1 and
// leaves no exception pending: the next native runs and nothing is thrown.
TEST_F(TessvoJvm, GettersWithoutTheirCallbackMethodGiveMinusOne) {
  Start({});
  // No device is running, and the address is an unknown one. The getters therefore have no value
  // to hand over, and the result to look for is the -1 for the callback that the class does not
  // have.
  std::string out = Java("bare", "getters 10.77.0.99 001122AABBCC");
  EXPECT_TRUE(Has(out, "RESULT initialize -1\nRESULT search -1\n")) << out;
  for (const char* what :
       {"name", "console", "lockout", "filter", "time-server", "date-g2", "snmp", "session-g2"}) {
    EXPECT_TRUE(Has(out, std::string("RESULT ") + what + " -1\n")) << what << ": " << out;
  }
  EXPECT_TRUE(out.ends_with("RESULT session-g2 -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "Exception")) << out;
  // A failed method lookup in JNI leaves a NoSuchMethodError pending, a name the search for
  // "Exception" does not catch. The search is case-sensitive, so messages with a small "error" do
  // not trip it.
  EXPECT_FALSE(Has(out, "Error")) << out;
  EXPECT_FALSE(Has(out, "secret")) << out;
}

// Compares the dynamic symbol table with a fixed list, so a helper that becomes visible fails the
// test just as a lost operation does. This is a plain TEST since neither a device nor a JVM takes
// part.
TEST(TessvoLibrary, ExportsOnlyTheOperationsAndTheirNatives) {
  // nm prints address, type and name, and awk keeps the name. The list below is in byte order,
  // capitals before the underscore and that before small letters: dll_getSystemTimeZone comes
  // before dll_get_network_KELD. A new export has to be entered at its place in that order.
  std::string names =
      ShellOutput(std::string("nm -D --defined-only ") + TESSVO_LIBRARY + " | awk '{print $3}' | sort");
  // In a JNI symbol "_1" stands for an underscore of the Java name, so dll_1getIPFilter_1G2 is the
  // native dll_getIPFilter_G2. The two groups do not match one to one: dll_get_network_KELD and
  // dll_set_network have no Java_ symbol.
  EXPECT_EQ(names,
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1change_1password\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1cleardevice\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1cleardevice_1by_1mac\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1config_1export\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1config_1import\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1copy_1config\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1delete_1arp_1table\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1device_1get_1info\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1device_1locate\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1finished\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1firmware_1upgrade\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getAccountLockout\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getConsole\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getConsoleEx\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getIPFilter\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getIPFilter_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getLoginNotification\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getLoginNotification_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getPasswordPolicy\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getPasswordPolicy_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSNMP\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSNMPAgent\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSNMPAgent_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSSLConfig\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSessionControl_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSyslogServer\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSyslog_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSystemDateTime\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSystemDateTime_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSystemInfo_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSystemLog\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSystemName\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSystemService\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSystemTimeServer\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1getSystemTimeZone\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1get_1network_1config\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1initialize\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1modify_1network\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1ping_1multiple_1times\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1saveAndRestart\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1search_1device\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setAccountLockout\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setConsole\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setConsoleEx\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setIPFilter\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setIPFilter_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setLoginNotification\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setLoginNotification_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setPasswordPolicy\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setPasswordPolicy_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSNMP\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSNMPAgent\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSNMPAgent_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSSLConfig\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSessionControl_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSyslogServer\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSyslog_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSystemDateTime\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSystemDateTime_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSystemInfo_1G2\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSystemLog\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSystemName\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSystemService\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSystemTimeServer\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setSystemTimeZone\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1setToFactoryDefault\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1set_1arp_1route_1table\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1unicast_1search\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1unicast_1search_1by_1list\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1verify_1password\n"
            "Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1verify_1password_1ex\n"
            "dll_change_password\n"
            "dll_cleardevice\n"
            "dll_cleardevice_by_mac\n"
            "dll_config_export\n"
            "dll_config_import\n"
            "dll_copy_config\n"
            "dll_delete_arp_table\n"
            "dll_device_get_info\n"
            "dll_device_locate\n"
            "dll_finished\n"
            "dll_firmware_upgrade\n"
            "dll_getAccountLockout\n"
            "dll_getConsole\n"
            "dll_getConsoleEx\n"
            "dll_getIPFilter\n"
            "dll_getIPFilter_G2\n"
            "dll_getLoginNotification\n"
            "dll_getLoginNotification_G2\n"
            "dll_getPasswordPolicy\n"
            "dll_getPasswordPolicyG2\n"
            "dll_getSNMP\n"
            "dll_getSNMPAgent\n"
            "dll_getSNMPAgent_G2\n"
            "dll_getSSLConfig\n"
            "dll_getSessionControl_G2\n"
            "dll_getSyslogG2\n"
            "dll_getSyslogServer\n"
            "dll_getSystemDateTime\n"
            "dll_getSystemDateTime_G2\n"
            "dll_getSystemInfo_G2\n"
            "dll_getSystemLog\n"
            "dll_getSystemName\n"
            "dll_getSystemService\n"
            "dll_getSystemTimeServer\n"
            "dll_getSystemTimeZone\n"
            "dll_get_network_KELD\n"
            "dll_get_network_config\n"
            "dll_initialize\n"
            "dll_modify_network\n"
            "dll_ping_multiple_times\n"
            "dll_saveAndRestart\n"
            "dll_search_device\n"
            "dll_setAccountLockout\n"
            "dll_setConsole\n"
            "dll_setConsoleEx\n"
            "dll_setIPFilter\n"
            "dll_setIPFilter_G2\n"
            "dll_setLoginNotification\n"
            "dll_setLoginNotification_G2\n"
            "dll_setPasswordPolicy\n"
            "dll_setPasswordPolicyG2\n"
            "dll_setSNMP\n"
            "dll_setSNMPAgent\n"
            "dll_setSNMPAgent_G2\n"
            "dll_setSSLConfig\n"
            "dll_setSessionControl_G2\n"
            "dll_setSyslogG2\n"
            "dll_setSyslogServer\n"
            "dll_setSystemDateTime\n"
            "dll_setSystemDateTime_G2\n"
            "dll_setSystemInfo_G2\n"
            "dll_setSystemLog\n"
            "dll_setSystemName\n"
            "dll_setSystemService\n"
            "dll_setSystemTimeServer\n"
            "dll_setSystemTimeZone\n"
            "dll_setToFactoryDefault\n"
            "dll_set_arp_route_table\n"
            "dll_set_network\n"
            "dll_unicast_search\n"
            "dll_unicast_search_by_list\n"
            "dll_verify_password\n"
            "dll_verify_password_ex\n");
  // The two natives without arguments are the plain functions themselves.
  std::string addresses = ShellOutput(std::string("nm -D --defined-only ") + TESSVO_LIBRARY +
                                      " | awk '/dll_finished$|dll_1finished$/{print $1}' | sort -u | wc -l");
  // The pattern picks the plain name and the JNI name of dll_finished, and sort -u merges equal
  // addresses. A count of 1 means both names lead to the same code; a separate wrapper would give
  // 2.
  EXPECT_EQ(addresses, "1\n");
}

TEST_F(TessvoJvm, DeviceSettingNatives) {
  auto device = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
  device.mac1 = FarMac();
  device.user = "admin";
  device.password = "pass-word-16chrs";
  device.udp_body[25] = {0x12, 0};
  // Eight little-endian 16-bit words: 124, 4, 0, 7, 9, 3, 0, 0. The year counts from 1900 and the
  // month from 0, so they read 2024, May, day 7, 9:03:00. The third word does not appear in the
  // printed date.
  device.udp_body[26] = {124, 0, 4, 0, 0, 0, 7, 0, 9, 0, 3, 0, 0, 0, 0, 0};
  // The zone is read from the second group of four bytes, 21, and appears below as ZONE 21.
  device.udp_body[28] = {0, 0, 0, 0, 21, 0, 0, 0};
  // One rule: 192.168.1.0/255.255.255.0 with mode 1; the extra value 3.
  device.udp_body[81] = {0, 1, 1, 3, 1, 0, 0, 0, 192, 168, 1, 0, 255, 255, 255, 0};
  // Every family read answers with the two system-log words 0x31 and 0xF2.
  device.udp_body[122] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0x31, 0, 0, 0, 0xF2, 0, 0, 0};
  // Of the two log words, 0x31 has bit 0 set among its low four bits and 0xF2 has bit 1. Paired
  // bit by bit they give 10 01 00 00. The high bits are set as well and must not show up in the
  // LOG line.
  Start({device});
  mac = MacText(FarMac().data());
  std::string out = Java("full", "settings 10.77.0.11 " + mac + " pass-word-16chrs");
  EXPECT_TRUE(Has(out, "RESULT set-zone 0\n")) << out;
  EXPECT_TRUE(Has(out, "setSystemTimeZone error\nRESULT set-zone-63 1\n")) << out;
  EXPECT_TRUE(Has(out, "ZONE 21\nRESULT zone 0\n")) << out;
  EXPECT_TRUE(Has(out, "DATE 2024/5/7 9:3:0:\nRESULT date 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-server 0\n")) << out;
  // There are 16 rule places, so an array of 17 is refused. Both refusals give -1, unlike the 1
  // that a refused time zone gives above.
  EXPECT_TRUE(Has(out, "RESULT set-filter 0\nRESULT set-filter-17 -1\nRESULT set-filter-gap -1\n")) << out;
  EXPECT_TRUE(Has(out, "get IP Filter in JNICall\n")) << out;
  // The device sent one rule, yet the callback comes for the places 0 to 15. Places behind the
  // last rule are reported as switched off with zero addresses, so the host gets a full table.
  EXPECT_TRUE(Has(out, "FILTER 1 1 0 1 192.168.1.0/255.255.255.0\nFILTER 1 1 1 0 0.0.0.0/0.0.0.0\n")) << out;
  EXPECT_TRUE(Has(out, "FILTER 1 1 15 0 0.0.0.0/0.0.0.0\nRESULT filter 0\n")) << out;
  // A failed read still calls back once per rule.
  std::size_t unknown = out.find("RESULT filter 0\n");
  // The stretch examined starts at the result line of the good read and ends at that of the failed
  // one. The sixteen FILTER lines of the good read are left out in this way and cannot be counted
  // by mistake.
  std::size_t unknown_end = out.find("RESULT filter-unknown -1\n");
  ASSERT_NE(unknown_end, std::string::npos) << out;
  std::string failed = out.substr(unknown, unknown_end - unknown);
  std::size_t count = 0;
  // Each search starts one character behind the last hit, so the loop ends at npos after counting
  // the lines once. A failed read has zeros in the two leading values, which is why the text
  // looked for is "FILTER 0 0 ".
  for (std::size_t at = failed.find("FILTER 0 0 "); at != std::string::npos;
       at = failed.find("FILTER 0 0 ", at + 1))
    ++count;
  EXPECT_EQ(count, 16u) << out;
  EXPECT_TRUE(Has(out, "RESULT set-log 0\nRESULT set-log-3 -1\n")) << out;
  // Pairs of bits 0 to 3 of the words 0x31 and 0xF2.
  EXPECT_TRUE(Has(out, "LOG 10 01 00 00\nRESULT log 0\n")) << out;
  // Two entries where the operation has room for one: a failed read.
  EXPECT_TRUE(Has(out, "getSyslogServer error\nSYSLOG 0 0 \nRESULT syslog 1\n")) << out;
  EXPECT_TRUE(Has(out, "console enable: h1,hs1,t0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-console 0\n")) << out;
  EXPECT_TRUE(Has(out, "http_enable: 0, telnet_enable: 1, https_enable:1\nCONSOLE 0 1 1\nRESULT console 0\n"))
      << out;
  // From here on natives for secure devices are called with a legacy device. The getters still
  // call back, with zeros and empty texts, and then report failure. The value differs by native:
  // -1 for date-g2, 1 for services and syslog-g2.
  EXPECT_TRUE(Has(out, "SERVICES 0 0 0 0 0\nRESULT services-legacy 1\n")) << out;
  EXPECT_TRUE(Has(out, "DATE_G2 |0|\nRESULT date-g2-legacy -1\n")) << out;
  EXPECT_TRUE(Has(out, "SYSLOG_G2 00000 :0 :0\nRESULT syslog-g2-legacy 1\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-date-g2-legacy 1\n")) << out;
  EXPECT_TRUE(out.ends_with("RESULT zone-null -1\nRESULT set-filter-null -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "Exception")) << out;
  EXPECT_FALSE(Has(out, "pass-word-16chrs")) << out;
}

// The legacy simulator runs without a device, and one secure device answers over its own
// interface. The replies are laid out before the Java run; several endpoints get one for reading
// and one for writing, as a change may need both.
TEST_F(TessvoJvm, SecureDeviceSettingNatives) {
  Start({});
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  auto reply = [&](const std::string& method, const std::string& path, const std::string& body) {
    device.SetReply(method, config.api_prefix + path, {200, body});
  };
  reply("GET", "/timed/config",
        R"({"data":{"datetime":"2024-05-07T09:03:00","timezone":{"zoneIndex":12,"zoneId":"Europe/Berlin"},)"
        R"("remoteServer":{"server":"time.long-name.example.org","interval":60,"active":true}}})");
  reply("PATCH", "/timed/config", R"({"data":{}})");
  reply(
      "GET", "/system/allow-list",
      R"({"data":{"max_rule_count":16,"ip_list_enable":true,"ipv4_list":[{"id":1,"accessible_ip_enable":true,)"
      R"("accessible_ip":"192.168.10.0","accessible_netmask":"255.255.255.0"}],"ipv6_list":[]}})");
  reply("DELETE", "/system/allow-list-table", R"({"data":{}})");
  reply("POST", "/system/allow-list-table", R"({"data":{}})");
  reply("GET", "/syslog/general-setting",
        R"({"data":{"syslog":{"syslog_enable":true,"servers":[{"id":0,"enable":true,"tls_enable":false,)"
        R"("ip_address":"192.168.100.200","port":514}]}}})");
  // One event in the Network group has its remote log enabled, and no other group exists. The same
  // text answers the read and the PATCH. It is what makes NetworkLog 1 and leaves SystemLog and
  // SecurityLog 0 in the expected output.
  const std::string policy =
      R"({"data":{"groups":[{"name":"Network","events":[{"name":"Link down","severity":1,"enable":true,)"
      R"("jobs":{"remoteLog":{"support":true,"enable":true},"snmpTrap":{"support":false,"enable":false},)"
      R"("email":{"support":false,"enable":false},"relay":{"support":false,"enable":false}}}]}]}})";
  reply("GET", "/action/event-policy", policy);
  reply("PATCH", "/action/event-policy", policy);
  // This request is answered with 204 and no body, unlike the others, so the native has to accept
  // a success that brings no JSON.
  device.SetReply("PUT", config.api_prefix + "/syslog/reset-default", {204, ""});
  reply("POST", "/syslog/servers-setting", R"({"data":{}})");
  const std::string services =
      R"({"data":{"software":[{"service":"webHTTPs","enable":true},{"service":"serialConsole","enable":false},)"
      R"({"service":"snmpAgent","enable":true},{"service":"zorvUtility","enable":false},)"
      R"({"service":"WINS","enable":true}],"hardware":[]}})";
  reply("GET", "/system/service", services);
  reply("PATCH", "/system/service", services);

  std::string out =
      Java("full", "secure-settings 127.0.0.2 0090E8000001 " + config.account + " " + config.password);
  // The date keeps the leading zeros of the device's text, 2024/05/07, where the legacy getter
  // prints 2024/5/7 from numbers. The zone is the zoneIndex 12, and the server name arrives uncut.
  EXPECT_TRUE(Has(out, "DATE_G2 2024/05/07 09:03:00:|12|time.long-name.example.org\nRESULT date 0\n")) << out;
  EXPECT_TRUE(Has(out, "jsys_date_time: 2024/5/7 9:03:00\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-date 0\n")) << out;
  EXPECT_TRUE(Has(out, "setSystemDateTime error\nRESULT set-date-bad 1\n")) << out;
  EXPECT_TRUE(Has(out, "FILTER_G2 1 0 1 192.168.10.0/255.255.255.0\nFILTER_G2 1 1 0 /\n")) << out;
  EXPECT_TRUE(Has(out, "FILTER_G2 1 15 0 /\nRESULT filter 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-filter 0\nRESULT set-filter-17 -1\n")) << out;
  EXPECT_TRUE(Has(out,
                  "SystemLog: 0, NetworkLog: 1, SecurityLog:0\n"
                  "LogPort1: 514, LogPort2: 0, LogServer1:192.168.100.200, LogServer2:\n"
                  "SYSLOG_G2 01000 192.168.100.200:514 :0\nRESULT syslog 0\n"))
      << out;
  EXPECT_TRUE(Has(out, "RESULT set-syslog 0\n")) << out;
  // The device enabled webHTTPs, snmpAgent and WINS and disabled serialConsole and zorvUtility,
  // which gives 1 0 1 0 1.
  EXPECT_TRUE(Has(out, "SERVICES 1 0 1 0 1\nRESULT services 0\n")) << out;
  EXPECT_TRUE(Has(out, "SystemService enable: h0,hs1,t0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-services 0\n")) << out;
  // The plain console getter is for legacy devices. On a secure one it prints an error, calls back
  // with zeros and returns 1.
  EXPECT_TRUE(Has(out, "dll_getConsole error\n")) << out;
  EXPECT_TRUE(Has(out, "CONSOLE 0 0 0\nRESULT console-secure 1\n")) << out;
  EXPECT_TRUE(out.ends_with("RESULT date-null -1\n")) << out;
  std::string body;
  // A later match replaces an earlier one, so the check below looks at the last clock change the
  // device received. It is there to show that the long server name was sent whole.
  for (const auto& r : device.Requests()) {
    if (r.method == "PATCH" && r.path == config.api_prefix + "/timed/config") body = r.body;
  }
  EXPECT_TRUE(Has(body, R"("server":"ntp.a-very-long-server-name.example.org")")) << body;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "Exception")) << out;
  EXPECT_FALSE(Has(out, config.password)) << out;
}

}  // namespace
}  // namespace plugins::tessvo

namespace plugins::tessvo {
namespace {

TEST_F(TessvoJvm, DeviceUtilityNatives) {
  auto device = TableDevice("10.77.0.11", Row(1), 2, 0x02000000, 0, 0, 11);
  device.mac1 = FarMac();
  device.user = "admin";
  device.password = "pass-word-16chrs";
  // Every counted family read answers with the one value 6.
  device.udp_body[122] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 6, 0};
  // After eight zero bytes the reply holds the count 1 and the value 6. The console getter has
  // room for two values, so the second stays 0, and the SSL getter reads the same 6.
  Start({device});
  mac = MacText(FarMac().data());
  std::string out = Java("full", "utilities 10.77.0.11 " + mac + " pass-word-16chrs");
  EXPECT_TRUE(Has(out, "CONSOLE 6 0\nRESULT console 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-console 0\n")) << out;
  EXPECT_TRUE(Has(out, "SSL 6\nRESULT ssl 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-ssl 0\n")) << out;
  // TableDevice builds the name from the id, which is 2 here.
  EXPECT_TRUE(Has(out, "NAME dev-2\nRESULT name 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT set-name 0\n")) << out;
  EXPECT_TRUE(Has(out, "jsys_date_time: 2024/3/1 8:05:09\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT date 0\n")) << out;
  EXPECT_TRUE(Has(out, "setSystemDateTime error\nRESULT date-bad 1\n")) << out;
  for (const char* line : {"RESULT restart 0\n", "RESULT locate 0\n", "RESULT reset 0\n"})
    EXPECT_TRUE(Has(out, line)) << line << out;
  // Locate returns the operation's result, not a flag.
  EXPECT_TRUE(Has(out, "locate error ret = -1\nRESULT locate-unknown -1\n")) << out;
  EXPECT_TRUE(Has(out, "NAME \nRESULT name-unknown -1\n")) << out;
  EXPECT_TRUE(out.ends_with("RESULT name-null -1\nRESULT set-name-null -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, "pass-word-16chrs")) << out;

  // What reached the device: the console write keeps the first value, the
  // locate option is its low byte, the clock record is the Friday's.
  std::vector<std::vector<std::uint8_t>> console, clock;
  bool located = false, reset = false;
  for (const auto& r : sim->requests()) {
    // The option is the 16-bit value at bytes 20 and 21, and the size check keeps these reads
    // inside the request. A later request of this kind would replace the result.
    if (r.port == 4800 && r.bytes.size() >= 22 && r.bytes[0] == 2)
      located = r.bytes[20] == 1 && r.bytes[21] == 0;
    // Leaves out other ports and empty requests before byte 0 is looked at. The lines below rely
    // on that and check the length again where they read further in.
    if (r.port != 4900 || r.bytes.empty()) continue;
    // Family writes carry a 12-byte header and the clock write one of 4 bytes, so the payloads are
    // cut at different places. Byte 10 tells the console from other settings that are also sent
    // under 122.
    if (r.bytes[0] == 122 && r.bytes.size() >= 12 && r.bytes[10] == 10)
      console.emplace_back(r.bytes.begin() + 12, r.bytes.end());
    if (r.bytes[0] == 26) clock.emplace_back(r.bytes.begin() + 4, r.bytes.end());
    if (r.bytes[0] == 23) reset = true;
  }
  // The payload is a count of 2 and the values 6 and 9. The 6 is what the device had answered, so
  // the native read before it wrote; sending 9 alone would have lost it.
  EXPECT_EQ(console, (std::vector<std::vector<std::uint8_t>>{{2, 0, 6, 0, 9, 0}}));
  // The words are 124, 2, 5, 1, 8, 5, 9, 0: 2024, March counted from 0, weekday 5, day 1, 8:05:09.
  // One record is expected although two dates were tried, so the refused date must not reach the
  // device.
  EXPECT_EQ(clock,
            (std::vector<std::vector<std::uint8_t>>{{124, 0, 2, 0, 5, 0, 1, 0, 8, 0, 5, 0, 9, 0, 0, 0}}));
  EXPECT_TRUE(located);
  EXPECT_TRUE(reset);
}

}  // namespace
}  // namespace plugins::tessvo

namespace plugins::tessvo {
namespace {

// Judges the natives by the JSON the device received, because the results would be 0 with other
// options in the body as well.
TEST_F(TessvoJvm, SecureLocateAsksNoDurationAndTheResetKeepsTheAddress) {
  Start({});
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string locate = config.api_prefix + "/utility/locate";
  const std::string restart = config.api_prefix + "/system/restart";
  const std::string reset = config.api_prefix + "/system/factory-default";
  // The three actions are answered with 201 rather than 200, and the natives have to count that as
  // success.
  for (const std::string& path : {locate, restart, reset})
    device.SetReply("POST", path, {201, R"({"data":{"response":"ok"}})"});
  std::string out =
      Java("full", "secure-utilities 127.0.0.2 0090E8000001 " + config.account + " " + config.password);
  EXPECT_TRUE(Has(out, "RESULT locate 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT restart 0\n")) << out;
  EXPECT_TRUE(Has(out, "RESULT reset 0\n")) << out;
  // The name is a legacy device's only.
  EXPECT_TRUE(Has(out, "NAME \nRESULT name -1\n")) << out;
  EXPECT_FALSE(Has(out, "WARNING")) << out;
  EXPECT_FALSE(Has(out, config.password)) << out;
  // Both stay empty if no such request comes, and the searches in them below then fail.
  std::string located, reset_body;
  for (const auto& r : device.Requests()) {
    if (r.method == "POST" && r.path == locate) located = r.body;
    if (r.method == "POST" && r.path == reset) reset_body = r.body;
  }
  // The option's low byte, and no duration.
  EXPECT_NE(located.find("\"locate_option\":2"), std::string::npos) << located;
  EXPECT_NE(located.find("\"duration\":0"), std::string::npos) << located;
  // The factory reset has to ask the device to keep its address settings. Without this field in
  // the body the test fails even though the native reported success.
  EXPECT_NE(reset_body.find("\"keep_ip_setting\":1"), std::string::npos) << reset_body;
}

}  // namespace
}  // namespace plugins::tessvo
