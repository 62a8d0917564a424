// Device operations through the shared library against stand-in gateways.
#include <array>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Reads the whole file in binary mode, so bytes compare unchanged. A file that cannot be opened
// gives an empty string, not an error, so a result of "" does not tell an absent file from an
// empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Adds nothing to UlvatLab. TEST_F takes the suite name from the fixture class, so an empty
// subclass is enough to group these tests and run them by filter.
class UlvatInfo : public UlvatLab {};

// Goes through three states in order: the device answers, a MAC is in neither list, and the device
// has gone silent. Texts() keeps growing across the calls, so later checks use back() or a count
// taken beforehand.
TEST_F(UlvatInfo, DeviceInfoTextAlsoWhenTheDeviceIsSilent) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  // Sixteen bytes hold the longest dotted IPv4 text, 15 characters, with its terminator. The
  // initial "x" makes the comparison below prove that the call wrote the address.
  char ip[16] = "x";
  EXPECT_EQ(ULVAT(dll_get_device_info)(OnText, ip, mac.c_str(), nullptr, "admin", "secret1"), 0);
  EXPECT_STREQ(ip, "10.77.0.10");
  ASSERT_EQ(Texts().size(), 1u);
  EXPECT_EQ(Texts()[0], "IP:10.77.0.10:Netmask:255.255.0.0:Gateway:10.77.0.254:Dns1:8.8.8.8:Dns2:1.1.1.1:ifconf:1:mac:" +
                            mac + ":FirmVer:V1.3build20251207::");
  EXPECT_EQ(ULVAT(dll_set_arp_table)(OnText, nullptr, mac.c_str(), nullptr, "admin", "secret1"), 0);
  EXPECT_EQ(Texts().back(), "IP:10.77.0.10:Netmask:255.255.0.0:Gateway:10.77.0.254:Dns1:8.8.8.8:Dns2:1.1.1.1:flag:1::");
  EXPECT_EQ(ULVAT(dll_device_get_info)(OnText, nullptr, mac.c_str(), nullptr, nullptr, "admin", "secret1"), 0);
  EXPECT_EQ(Texts().back(), std::string("Model\t") + ModelTable()[0].name +
                                "\nIP\t10.77.0.10\nNetmask\t255.255.0.0\nGateway\t10.77.0.254\nDns1\t8.8.8.8\n"
                                "Dns2\t1.1.1.1\nMAC Address\t" +
                                mac + "\nSerial No. \tSN0000000001\nFirmware Ver.\tV1.3build20251207\n");

  // A device in neither list: nothing delivered, the text unchanged.
  ULVAT(network_config_mac_set)(nullptr, nullptr, nullptr, nullptr, 0);
  // The call fails before any text is delivered. LastError() is checked straight after it because
  // a later call may replace the text.
  EXPECT_EQ(ULVAT(dll_get_device_info)(OnText, ip, "0090E8FFFFFF", nullptr, "admin", "secret1"), -1);
  EXPECT_EQ(LastError(), "Input invalid");
  EXPECT_EQ(ULVAT(dll_delete_arp_table)(nullptr), 0);

  // The device stops answering: the text still comes, from what is known.
  sim.reset();
  // The running simulator works on its own copy of the gateway, so changing g has no effect until
  // a simulator is built from it. The old one is destroyed first, because assignment alone would
  // construct the new one while the old one was still running.
  g.silent = true;
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  std::size_t before = Texts().size();
  EXPECT_EQ(ULVAT(dll_get_device_info)(OnText, ip, mac.c_str(), nullptr, "admin", "secret1"), 0);
  ASSERT_EQ(Texts().size(), before + 1);
  // Same text as from the answering device except for ifconf, which drops from 1 to 0. The address
  // settings and firmware text are the ones gathered earlier. The call returns 0 although
  // LastError() reports the timeout, so the return value alone does not show that the device was
  // silent.
  EXPECT_EQ(Texts().back(), "IP:10.77.0.10:Netmask:255.255.0.0:Gateway:10.77.0.254:Dns1:8.8.8.8:Dns2:1.1.1.1:ifconf:0:mac:" +
                                mac + ":FirmVer:V1.3build20251207::");
  EXPECT_EQ(LastError(), "Timeout");
  // The nine-line read ends at the failed gateway read.
  EXPECT_EQ(ULVAT(dll_device_get_info)(OnText, nullptr, mac.c_str(), nullptr, nullptr, "admin", "secret1"), -1);
  // The count has not moved, so the failed read did not pass a partly filled text to the callback.
  EXPECT_EQ(Texts().size(), before + 1);
}

TEST_F(UlvatInfo, CapabilityQueries) {
  auto g = Gateway("10.77.0.10", 1);
  // Must be set before Start, which receives a copy of the gateway. This body goes with the level
  // 3 expected from the wizard query below.
  g.udp_body[25] = {0x10, 0};
  Start({g});
  Find("10.77.0.10");
  auto secure = FindSecure();
  auto wizard = ULVAT(dll_get_isDeviceSupportWizard);
  auto https = ULVAT(dll_get_isDeviceSupportHttps);
  EXPECT_EQ(wizard(nullptr, MacText(g).c_str()), 3);  // the newer series
  EXPECT_EQ(https(nullptr, MacText(g).c_str()), 1);
  EXPECT_EQ(wizard(nullptr, "0090E8000001"), 7);
  // The same device is asked for in lower case, so the lookup of a MAC must ignore the case of its
  // hex digits.
  EXPECT_EQ(https(nullptr, "0090e8000001"), 1);
  ULVAT(network_config_mac_set)(nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(wizard(nullptr, "0090E8FFFFFF"), -1);
  EXPECT_EQ(https(nullptr, "0090E8FFFFFF"), -1);
  EXPECT_EQ(LastError(), "Input invalid");
}

// What the security information and the build-date reads of each model
// generation bring reaches the wizard level, the HTTPS fallback and the
// firmware texts; a search whose reads all succeed leaves no error text.
TEST_F(UlvatInfo, SecurityAndBuildDateReadsReachTheExports) {
  // One device per case. The row picks the model, and with it the command that reads the build
  // date. The binary and text parts together form the security reply, and the last three fields
  // are what the exports must show for it.
  struct Case {
    std::size_t row;  // 0: command 92; 18, 19: wizard models; 33: command 90; 49: command 91
    std::vector<std::uint8_t> binary;
    const char* text;
    // Day, month, year within the century, century, as plain numbers. The firmware text prints
    // them in reverse with two digits each: {31, 1, 24, 20} becomes 20 24 01 31, so build20240131,
    // and {9, 9, 9, 9} becomes build09090909.
    std::array<std::uint8_t, 4> date;
    int wizard;
    const char* firmware;
    // Text that the search must print on standard output. An empty string means that no "pch=" may
    // appear at all.
    const char* console;
  } cases[] = {
      {0, {0, 0, 1, 0}, "SecurityView\tVRK4000V2\r\nEncryptionVer\tV0\r\n", {1, 2, 19, 20}, 2, "V1.3build20190201", ""},
      {19, {0, 0, 0, 0}, "SecurityView\tRK4000", {31, 1, 24, 20}, 4, "V1.3build20240131", ""},
      {18, {}, "EncryptionVer\tV0\nSecurityView\tVRK4000", {9, 9, 9, 9}, 5, "V1.3build09090909", ""},
      {33, {0, 0, 1}, "SecurityView\tVVRK4180V1\r\n", {28, 2, 23, 20}, 3, "V1.3build20230228", ""},
      {49, {0xff, 0xff}, "SecurityView\tVXY200V3\r\n", {30, 6, 22, 20}, 1, "V1.3build20220630", "pch=XY200\n"},
  };
  auto wizard = ULVAT(dll_get_isDeviceSupportWizard);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string address = "10.77.0." + std::to_string(20 + n);
    auto g = Gateway(address.c_str(), static_cast<std::uint8_t>(++n), c.row);
    g.udp_body[3] = SecurityBody(c.binary, c.text);
    BuildDate(g, c.date);
    // The previous simulator and the library's device list go before the new gateway starts, so
    // nothing known of an earlier case can answer for this one. The reset of the list is asserted
    // because the rest of the pass depends on it.
    sim.reset();
    ASSERT_EQ(ULVAT(dll_reset_device_list)(), 0);
    Start({g});
    // A list search reads everything of the device.
    const char* list[] = {address.c_str()};
    CaptureStdout();
    EXPECT_EQ(ULVAT(dll_unicast_search_list)(nullptr, list, 1, 1, 200), 0);
    const std::string out = GetCapturedStdout();
    if (*c.console != '\0') {
      EXPECT_NE(out.find(c.console), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("pch="), std::string::npos) << out;
    }
    EXPECT_EQ(LastError(), "");
    const std::string mac = MacText(g);
    EXPECT_EQ(wizard(nullptr, mac.c_str()), c.wizard);
    EXPECT_EQ(ULVAT(dll_get_device_info)(OnText, nullptr, mac.c_str(), nullptr, "admin", "secret1"), 0);
    // Calling back() on an empty vector is undefined, so the test stops here if no text was
    // delivered.
    ASSERT_FALSE(Texts().empty());
    // The trailing "::" is part of the search, so a firmware text with extra characters after the
    // build date does not match.
    EXPECT_NE(Texts().back().find(std::string(":FirmVer:") + c.firmware + "::"), std::string::npos) << Texts().back();
  }
  // Only the read the model's flags name was asked.
  std::vector<int> dated;
  // Each pass replaced the simulator, so these are the requests of the last case alone, row 49,
  // whose build date is read with command 91.
  for (const auto& r : sim->requests()) {
    if (!r.tcp && !r.bytes.empty() && r.bytes[0] >= 90 && r.bytes[0] <= 92) dated.push_back(r.bytes[0]);
  }
  // Without this check the comparison below would also hold when no date was read, as 0 equals 0.
  EXPECT_FALSE(dated.empty());
  EXPECT_EQ(std::count(dated.begin(), dated.end(), 91), static_cast<std::ptrdiff_t>(dated.size()));
}

// Runs three calls that must be refused, shows that none of them opened an exchange with the
// device, then makes one valid change and looks at the commands it sent and at the stored entry.
TEST_F(UlvatInfo, LegacyNetworkChangeWritesOnlyWhatTheModeNeeds) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  auto modify = ULVAT(dll_modify_network);
  // Refusals come before any device is contacted.
  EXPECT_EQ(modify("ip", mac.c_str(), nullptr, "admin", "secret1", 1, "10.77.0.20", "255.255.0.0", "10.77.0.254",
                   "8.8.8.8", "1.1.1.1", -1),
            -1);
  EXPECT_EQ(LastError(), "Timeout invalid");
  EXPECT_EQ(modify("ip", mac.c_str(), nullptr, "admin", "secret1", 3, "10.77.0.20", "255.255.0.0", "10.77.0.254",
                   "8.8.8.8", "1.1.1.1", 0),
            -1);
  // The mode argument is 3 here, while 0 and 1 are used for valid changes elsewhere in these
  // tests. Every other argument is good, so the mode alone causes the refusal.
  EXPECT_EQ(LastError(), "Over range");
  EXPECT_EQ(modify("ip", mac.c_str(), nullptr, "admin", "secret1", 0, "10.77.0.255", "255.255.0.0", "10.77.0.254",
                   "8.8.8.8", "1.1.1.1", 0),
            -1);
  EXPECT_EQ(LastError(), "Input invalid");
  EXPECT_TRUE(TcpCodes().empty());

  EXPECT_EQ(modify("ip", mac.c_str(), nullptr, "admin", "secret1", 1, "10.77.0.20", "255.255.0.0", "10.77.0.254",
                   "8.8.8.8", "1.1.1.1", 0),
            0);
  std::vector<int> writes;
  for (int code : TcpCodes()) {
    if (code != 0 && code != 122) writes.push_back(code);  // nonce and account login
  }
  // Comparing the whole vector fixes the order as well as the set. The restart, command 2, must
  // come last, after both writes, and no further write may appear for this mode.
  EXPECT_EQ(writes, (std::vector<int>{39, 36, 2}));
  // The entry takes the new address.
  char ip[16] = {};
  // A null callback is accepted here, as the new address is read from the ip buffer alone.
  ULVAT(dll_get_device_info)(nullptr, ip, mac.c_str(), nullptr, "admin", "secret1");
  EXPECT_STREQ(ip, "10.77.0.20");
}

class UlvatFiles : public UlvatLab {};

TEST_F(UlvatFiles, ExportWritesTheImageByteForByte) {
  auto g = Gateway("10.77.0.10", 1);
  // The cast keeps the low byte. Since 7 * 256 is a multiple of 256, i * 7 alone would repeat in
  // every 256-byte block. Adding i / 256 shifts each block by one: byte 0 is 0 and byte 256 is
  // 1793 mod 256, which is 1. A swapped or repeated block thus shows up in the comparison.
  for (int i = 0; i < 5000; ++i) g.config_image.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  std::string path = (dir / "config.bin").string();
  EXPECT_EQ(ULVAT(dll_config_export)("ip", mac.c_str(), nullptr, "admin", "secret1", path.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(path), std::string(g.config_image.begin(), g.config_image.end()));

  CaptureStdout();
  // The directory does not exist, so the output file cannot be created although the device and the
  // login are good.
  EXPECT_EQ(ULVAT(dll_config_export)("ip", mac.c_str(), nullptr, "admin", "secret1", "/nonexistent/dir/config.bin", 0),
            -1);
  EXPECT_EQ(GetCapturedStdout(), "invalid\n");
  EXPECT_EQ(LastError(), "export error");
  // The MAC names a known device, but a null first argument is still refused.
  EXPECT_EQ(ULVAT(dll_config_export)(nullptr, mac.c_str(), nullptr, "admin", "secret1", path.c_str(), 0), -1);
  EXPECT_EQ(LastError(), "Input invalid");
  EXPECT_EQ(ULVAT(dll_config_export)("ip", mac.c_str(), nullptr, "admin", "secret1", path.c_str(), -1), -1);
  EXPECT_EQ(LastError(), "Timeout invalid");
}

TEST_F(UlvatFiles, GsdExportWritesTheDevicesFile) {
  // A case is the file held by the device, the status and announced size it replies with, and the
  // expected result. The sizes lie on both sides of the limit: 1048576 bytes pass, and an
  // announced 1048577, one more, is refused even though the real file has 100 bytes.
  struct Case {
    std::size_t size;
    std::uint32_t status;
    std::int64_t announce;
    int result;
  } cases[] = {
      {3000, 0, -1, 0},
      {1048576, 0, -1, 0},           // exactly the buffer
      {100, 0xffffffffu, -1, -1},    // the device has none
      {100, 0, 1048577, -1},         // announced beyond the buffer: nothing read
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string address = "10.77.0." + std::to_string(20 + n);
    auto g = Gateway(address.c_str(), static_cast<std::uint8_t>(++n));
    // Works like the pattern of the configuration image: i * 13 alone repeats every 256 bytes, and
    // i / 251 shifts it. Byte 0 is 0, while byte 256 is 3328 + 1, of which the low byte is 1.
    for (std::size_t i = 0; i < c.size; ++i) g.gsd_file.push_back(static_cast<std::uint8_t>(i * 13 + i / 251));
    g.gsd_status = c.status;
    g.gsd_announce = c.announce;
    sim.reset();
    ASSERT_EQ(ULVAT(dll_reset_device_list)(), 0);
    Start({g});
    Find(address.c_str());
    // The number has been raised by now, so the files are device1.gsd to device4.gsd. A separate
    // path per case matters for the failing ones, which must not find the contents of an earlier
    // successful export.
    const std::string path = (dir / ("device" + std::to_string(n) + ".gsd")).string();
    EXPECT_EQ(ULVAT(dll_config_export_gsd)("ip", MacText(g).c_str(), nullptr, "admin", "secret1", path.c_str(), 0),
              c.result);
    if (c.result == 0) {
      EXPECT_EQ(ReadFile(path), std::string(g.gsd_file.begin(), g.gsd_file.end()));
    } else {
      EXPECT_EQ(LastError(), "export error");
      // Holds both when no file was created and when an empty one was left behind. What is ruled
      // out is partial content.
      EXPECT_EQ(ReadFile(path), "");
    }
  }
}

TEST_F(UlvatFiles, ImageLargerThanTheBufferIsRefused) {
  auto g = Gateway("10.77.0.10", 1);
  // One byte over the buffer is the smallest image that must be refused.
  g.config_image.assign(kConfigBufferSize + 1, 0x5a);
  Start({g});
  Find("10.77.0.10");
  std::string path = (dir / "config.bin").string();
  EXPECT_EQ(ULVAT(dll_config_export)("ip", MacText(g).c_str(), nullptr, "admin", "secret1", path.c_str(), 0), -1);
  EXPECT_EQ(LastError(), "export error");
}

TEST_F(UlvatFiles, ImportRefusesAFileOverTheLimitBeforeSending) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  std::string path = (dir / "big.bin").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the import opens it.
  std::ofstream(path, std::ios::binary) << std::string(kConfigBufferSize + 1, 'c');
  CaptureStdout();
  EXPECT_EQ(ULVAT(dll_config_import)("ip", MacText(g).c_str(), nullptr, nullptr, "admin", "secret1", path.c_str(), 1, 0),
            -1);
  EXPECT_EQ(GetCapturedStdout(), "error1\n---------------------\nOver max limit\n---------------------\n");
  // The simulator received no upload, so the size was checked before any of the file was sent.
  EXPECT_TRUE(sim->files().empty());
  // A file within the limit goes whole, and the device restarts.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4000, 'c');
  CaptureStdout();
  EXPECT_EQ(ULVAT(dll_config_import)("ip", MacText(g).c_str(), nullptr, nullptr, "admin", "secret1", path.c_str(), 1, 0),
            0);
  // The text is not checked, but the capture has to be ended: GoogleTest allows one capture of
  // standard output at a time.
  GetCapturedStdout();
  ASSERT_EQ(sim->files().size(), 1u);
  EXPECT_EQ(sim->files()[0].second.size(), 4000u);
  // The restart is the last command, so it follows the upload instead of cutting it off.
  EXPECT_EQ(TcpCodes().back(), 2);
}

// The first file starts with a foreign tag and must be turned away without a single TCP command.
// The second starts with the model's tag and must arrive complete.
TEST_F(UlvatFiles, FirmwareWithAnotherTagIsRefusedBeforeLogin) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  std::string path = (dir / "fw.bin").string();
  std::ofstream(path, std::ios::binary) << "NOTTHETAG" << std::string(3000, 'f');
  ULVAT(network_config_mac_set)(nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(ULVAT(dll_firmware_upgrade)("ip", MacText(g).c_str(), nullptr, "admin", "secret1", path.c_str(), 0), -1);
  EXPECT_TRUE(TcpCodes().empty());
  EXPECT_EQ(LastError(), "Input invalid");
  // The model's own tag goes out as a raw image.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(ModelTable()[0].firmware_tag, 8)
                                                          << std::string(3000, 'f');
  EXPECT_EQ(ULVAT(dll_firmware_upgrade)("ip", MacText(g).c_str(), nullptr, "admin", "secret1", path.c_str(), 0), 0);
  ASSERT_EQ(sim->files().size(), 1u);
  EXPECT_EQ(sim->files()[0].first, 5);
  // The tag is sent along with the rest: 8 bytes of tag and 3000 of content make 3008.
  EXPECT_EQ(sim->files()[0].second.size(), 3008u);
}

// The device's reply states a total_time of 3, and the call may not return before that many
// seconds have passed. The clock is read before the call, so the login and the upload count
// towards the measured time too.
TEST_F(UlvatFiles, SecureUpgradeWaitsTheStatedTime) {
  auto secure = FindSecure();
  secure->SetReply("POST", "/api/v2/sdsci/system/upgrade",
                   {201, R"({"data":{"response":"upgrading","total_time":3}})", ""});
  std::string path = (dir / "fw.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(2000, 'f');
  auto started = Clock::now();
  EXPECT_EQ(ULVAT(dll_firmware_upgrade)("ip", "0090E8000001", nullptr, "admin", "moxa-Secret1", path.c_str(), 0), 0)
      << LastError();
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(3));
}

class UlvatPasswords : public UlvatLab {};

TEST_F(UlvatPasswords, VerifyKeepsThePasswordOutOfEveryOutput) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  EXPECT_EQ(ULVAT(dll_verify_password)("10.77.0.10", mac.c_str(), nullptr, "admin", "secret1"), 0);
  EXPECT_EQ(sim->logins(0), 1);
  // Both streams are captured around the failing login, since a password could slip out through
  // either. The output is also shown if the check fails.
  CaptureStderr();
  CaptureStdout();
  EXPECT_EQ(ULVAT(dll_verify_password)("10.77.0.10", mac.c_str(), nullptr, "admin", "Wr0ngPass!"), -1);
  std::string out = GetCapturedStdout() + GetCapturedStderr();
  EXPECT_EQ(LastError(), "Not login");
  EXPECT_EQ(out.find("Wr0ngPass!"), std::string::npos) << out;
  // A refused login must leave the password held by the device as it was.
  EXPECT_EQ(sim->password(0), "secret1");
}

TEST_F(UlvatPasswords, AccountChangeNeedsNoRestart) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  EXPECT_EQ(ULVAT(dll_change_password)(nullptr, MacText(g).c_str(), nullptr, nullptr, "admin", "secret1", "admin",
                                       "secret1", "secret2"),
            0);
  std::vector<int> codes = TcpCodes();
  // Command 2 is the restart. A change made through the account takes effect without one, unlike
  // the password-only change tested further down.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 0);
  // The null is the password for logging in, not the old or new password of the account being
  // changed.
  EXPECT_EQ(ULVAT(dll_change_password)(nullptr, MacText(g).c_str(), nullptr, nullptr, "admin", nullptr, "admin",
                                       "secret1", "secret2"),
            -1);
  EXPECT_EQ(LastError(), "Input invalid");
}

// The gateway keeps running and would answer, so the empty command list at the end shows that the
// library refused the calls itself. Both the found entry and the configured list have to be
// cleared, as either could still supply the device.
TEST_F(UlvatPasswords, RemovedDevicesAreNotReached) {
  auto g = Gateway("10.77.0.10", 1);
  Start({g});
  Find("10.77.0.10");
  EXPECT_EQ(ULVAT(dll_reset_device_list_by_mac)(MacText(g).c_str()), 0);
  ULVAT(network_config_mac_set)(nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(ULVAT(dll_verify_password)("ip", MacText(g).c_str(), nullptr, "admin", "secret1"), -1);
  EXPECT_EQ(ULVAT(dll_config_export)("ip", MacText(g).c_str(), nullptr, "admin", "secret1", "/tmp/x", 0), -1);
  EXPECT_EQ(LastError(), "Input invalid");
  EXPECT_TRUE(TcpCodes().empty());
}

}  // namespace
}  // namespace plugins::ulvat

namespace plugins::ulvat {
namespace {

class UlvatFallbacks : public UlvatLab {};

// The device refuses the account change, so the library must change the password with command 17,
// restart the device, and return once it can log in again. The final login uses the new password.
TEST_F(UlvatFallbacks, RefusedAccountChangeFallsBackToThePasswordAndWaits) {
  auto g = Gateway("10.77.0.10", 1);
  g.refused_keys = {3};
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  EXPECT_EQ(ULVAT(dll_change_password)(nullptr, mac.c_str(), nullptr, nullptr, "admin", "secret1", "admin",
                                       "secret1", "secret2"),
            0)
      << LastError();
  std::vector<int> codes = TcpCodes();
  auto change = std::find(codes.begin(), codes.end(), 17);
  // Stops the test if command 17 was never sent, because the search below starts one past this
  // position.
  ASSERT_NE(change, codes.end());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 17), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 1);
  // Skips the nonce (0) and the password-only login (1), which may be repeated after the change.
  // The first other command has to be the restart.
  EXPECT_EQ(*std::find_if(change + 1, codes.end(), [](int c) { return c != 0 && c != 1; }), 2);
  EXPECT_EQ(sim->password(0), "secret2");
  // The new password logs in.
  EXPECT_EQ(ULVAT(dll_verify_password)("ip", mac.c_str(), nullptr, "admin", "secret2"), 0);
}

TEST_F(UlvatFallbacks, WaitForTheRestartedDeviceIsBounded) {
  auto g = Gateway("10.77.0.10", 1);
  g.refused_keys = {3};
  Start({g});
  Find("10.77.0.10");
  // An account the device does not know never logs in after the restart.
  auto started = std::chrono::steady_clock::now();
  // The login as admin succeeds, but the account to change is "bob", and it is this account that
  // the wait after the restart tries to log in with.
  EXPECT_EQ(ULVAT(dll_change_password)(nullptr, MacText(g).c_str(), nullptr, nullptr, "admin", "secret1", "bob",
                                       "secret1", "secret2"),
            -1);
  EXPECT_EQ(LastError(), "Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Paced: one login of the account per pause (the lab waits 4000 ms in
  // pauses of 100 ms), not as many as the device can answer.
  int attempts = 0;
  for (const auto& r : sim->requests()) {
    // Picks the account logins of "bob": byte 0 is the command, byte 12 the low byte of the name
    // length, and the name starts at byte 14. Three characters from there reach byte 16, hence the
    // minimum of 17 bytes, tested first so that no later index runs past the end.
    if (r.tcp && r.bytes.size() >= 17 && r.bytes[0] == 122 && r.bytes[10] == 2 && r.bytes[12] == 3 &&
        std::memcmp(&r.bytes[14], "bob", 3) == 0) {
      ++attempts;
    }
  }
  // Two or more attempts prove that the wait retries. The upper bound is 4000 / 100 + 2 = 42, one
  // per pause with two to spare.
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 4000 / 100 + 2);
}

// A copy imports the file, then changes the address and restarts. If the device refuses the image,
// the later steps must not run, or it would restart under a new address with its old
// configuration.
TEST_F(UlvatFallbacks, CopyStopsAfterAFailedImport) {
  auto g = Gateway("10.77.0.10", 1);
  g.final_status = 7;  // the device refuses the image
  Start({g});
  Find("10.77.0.10");
  std::string path = (dir / "config.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(1000, 'c');
  EXPECT_EQ(ULVAT(dll_copy_config)("ip", MacText(g).c_str(), nullptr, "admin", "secret1", 1, "10.77.0.30", "", "",
                                   "", "", path.c_str(), 0),
            -1);
  std::vector<int> codes = TcpCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 0);  // no restart
  EXPECT_EQ(ULVAT(dll_copy_config)("ip", MacText(g).c_str(), nullptr, "admin", "secret1", 3, "10.77.0.30", "", "",
                                   "", "", path.c_str(), 0),
            -1);
  EXPECT_EQ(LastError(), "Over range");
}

// The reply describes two IPv4 and two IPv6 interfaces and a DNS list, while the call changes the
// first IPv4 interface. What the library writes back must still carry the other values it has
// read.
TEST_F(UlvatFallbacks, SecureAddressChangeKeepsTheOtherSettings) {
  auto secure = FindSecure();
  secure->SetReply("GET", "/api/v2/sdsci/system/network",
                   {200,
                    R"({"data":{"lanMode":1,"ipVersion":1,"ipVersionLan2":0,"ipv4":{"networkSetting":[)"
                    R"({"ipConfigOption":0,"ipAddress":"127.0.0.1","netmask":"255.0.0.0","gateway":"127.0.0.254"},)"
                    R"({"ipConfigOption":0,"ipAddress":"10.1.0.5","netmask":"255.255.0.0","gateway":"10.1.0.254"}]},)"
                    R"("ipv6":{"networkSetting":[{"ipConfigOption":1,"ipAddress":"fd00::5","prefix":64,"gateway":"fd00::1"},)"
                    R"({"ipConfigOption":0,"ipAddress":"::","prefix":0,"gateway":"::"}]},"dns":{"list":["9.9.9.9",""]}}})",
                    ""});
  secure->SetReply("PUT", "/api/v2/sdsci/system/network", {200, R"({"data":{}})", ""});
  EXPECT_EQ(ULVAT(dll_modify_network)("ip", "0090E8000001", nullptr, "admin", "moxa-Secret1", 0, "127.0.0.1",
                                      "255.0.0.0", "127.0.0.254", "0.0.0.0", "0.0.0.0", 0),
            0)
      << LastError();
  std::string body;
  for (const auto& r : secure->Requests()) {
    if (r.method == "PUT") body = r.body;
  }
  for (const char* kept : {"10.1.0.5", "fd00::5", "9.9.9.9"}) {
    EXPECT_NE(body.find(kept), std::string::npos) << kept << " in " << body;
  }
}

}  // namespace
}  // namespace plugins::ulvat

namespace plugins::ulvat {
namespace {

class UlvatLogins : public UlvatLab {};

TEST_F(UlvatLogins, AdminFallsBackToThePasswordAloneOthersDoNot) {
  auto g = Gateway("10.77.0.10", 1);
  g.user = "operator";  // the account login of "admin" is refused
  Start({g});
  Find("10.77.0.10");
  EXPECT_EQ(ULVAT(dll_verify_password)("ip", MacText(g).c_str(), nullptr, "admin", "secret1"), 0) << LastError();
  EXPECT_EQ(sim->logins(0), 1);
  // The password-only login proves the password with the same MD5 digest
  // the refused account login sent (both over the device's fixed nonce).
  std::vector<std::uint8_t> account, password_only;
  for (const auto& r : sim->requests()) {
    // The tests below read up to byte 13, so shorter messages are skipped first.
    if (!r.tcp || r.bytes.size() < 14) continue;
    if (r.bytes[0] == 122 && r.bytes[10] == 2 && account.empty()) {
      // The name length is stored low byte first. For "admin" it is 5, so the digest starts at 14
      // + 5 + 4 = 23 and the message needs at least 39 bytes.
      const std::size_t user = r.bytes[12] | r.bytes[13] << 8;
      const std::size_t at = 14 + user + 4;
      ASSERT_GE(r.bytes.size(), at + 16);
      EXPECT_EQ(r.bytes[14 + user], 0);  // the MD5 form
      account.assign(r.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     r.bytes.begin() + static_cast<std::ptrdiff_t>(at + 16));
    } else if (r.bytes[0] == 1 && r.bytes.size() == 20) {
      // The password-only login has 20 bytes: 4 of header and the 16-byte digest.
      password_only.assign(r.bytes.begin() + 4, r.bytes.end());
    }
  }
  // Two empty vectors would compare equal, so the digest must have been found before the
  // comparison means anything.
  ASSERT_EQ(account.size(), 16u);
  EXPECT_EQ(password_only, account);
  EXPECT_EQ(ULVAT(dll_verify_password)("ip", MacText(g).c_str(), nullptr, "bob", "secret1"), -1);
  EXPECT_EQ(LastError(), "Not login");
  // Still one login, so for "bob" the library did not go on to the password-only login, which
  // would have succeeded with this password.
  EXPECT_EQ(sim->logins(0), 1);
}

TEST_F(UlvatLogins, SecureUpgradeWaitIsCappedBySettings) {
  auto secure = FindSecure();
  secure->SetReply("POST", "/api/v2/sdsci/system/upgrade",
                   {201, R"({"data":{"response":"upgrading","total_time":100000}})", ""});
  std::string path = (dir / "fw.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(100, 'f');
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ULVAT(dll_firmware_upgrade)("ip", "0090E8000001", nullptr, "admin", "moxa-Secret1", path.c_str(), 0), 0);
  // The settings cap the wait at 8 s, whatever the device states.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The lower bound shows that the wait was shortened to the cap and not skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

}  // namespace
}  // namespace plugins::ulvat

namespace plugins::ulvat {
namespace {

// The counterpart for secure devices of the copy test above. It can use UlvatFallbacks because the
// reopened unnamed namespaces of one translation unit are the same namespace.
TEST_F(UlvatFallbacks, SecureCopyStopsAfterAFailedImport) {
  auto secure = FindSecure();
  secure->SetReply("POST", "/api/v2/sdsci/system/config-file",
                   {400, R"({"error":{"code":7,"message":"bad file"}})", ""});
  std::string path = (dir / "config.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(1000, 'c');
  // Drops what the search has already requested, so the loop below judges the copy alone.
  secure->ClearRequests();
  EXPECT_EQ(ULVAT(dll_copy_config)("ip", "0090E8000001", nullptr, "admin", "moxa-Secret1", 0, "127.0.0.5", "", "",
                                   "", "", path.c_str(), 0),
            -1);
  for (const auto& r : secure->Requests()) {
    EXPECT_EQ(r.path.find("/system/network"), std::string::npos) << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace plugins::ulvat
