// Commands through the plain exports against stand-in switches: login,
// get-info, configuration transfers, password, network, firmware and the
// temporary ARP entries around them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "plugins/switch-command/config.hpp"
#include "plugins/switch-command/firmware.hpp"
#include "plugins/switch-command/session.hpp"
#include "plugins/switch-command/tests/lab.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {
namespace {

using common::testing::Shell;
using common::testing::ShellOutput;
using plugins::testing::SimSwitch;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The process ID in the name keeps test runs at the same time apart. The unnamed stream is
// destroyed at the end of its statement, so the content is on file before the path is returned.
// The caller removes the file.
std::string TempFile(const std::string& name, const std::string& content) {
  std::string path = "/tmp/zorv-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// The host's own address in the lab. Switches at 10.77.0.x share its subnet and need a neighbour
// entry at most; those at 192.168.127.x lie outside it and need a host route as well.
const char* kHost = "10.77.0.1";

class SwitchCommands : public SwitchLab {
 protected:
  // Runs the shortest command that logs in: 0 when the switch accepts user and password, -1
  // otherwise. The text from MacText() is a temporary that lives until the call returns, so its
  // pointer stays valid for the whole command.
  int Verify(const SimSwitch& s, const char* password = "secret") {
    std::string host = HostText(kHost);
    return plugin().verify_password(s.address.c_str(), MacText().c_str(), host.c_str(), "admin", password);
  }
};

// The switch lies outside the host's subnet, so WriteEntries goes on past the neighbour entry to
// the host route. Both must be there while the command runs and be gone after it, when the count
// of users falls to zero.
TEST_F(SwitchCommands, GetInfoOnForeignSubnetThroughTemporaryEntries) {
  SimSwitch s = Switch("192.168.127.254");
  s.info = "Model\tSW-16\nSerial No\t00123\n";
  // The watch starts a shell per look; on a loaded machine one look can take
  // a few hundred milliseconds, so the entries stay long enough to be seen.
  s.info_delay_ms = 1500;
  Start({s});
  // Started before the command, because the entries exist only while it runs and would be missed
  // by a look taken afterwards.
  TableWatch watch("192.168.127.254");
  std::string host = HostText(kHost);
  ASSERT_EQ(plugin().device_get_info(OnInfo, "192.168.127.254", MacText().c_str(), host.c_str(), 0), 0);
  watch.Stop();
  ASSERT_EQ(seen.infos.size(), 1u);
  EXPECT_EQ(seen.infos[0], "Model\tSW-16\nSerial No\t00123\n");
  EXPECT_TRUE(watch.neighbour());
  EXPECT_TRUE(watch.route());
  EXPECT_TRUE(Gone("192.168.127.254"));
}

// The answer starts with the code 0x21 and a length of two bytes, high byte first: 0x03ff is 1023,
// the longest text accepted, and 0x0400 is 1024, one too many. The other cases change the code,
// split the header or announce nothing.
TEST_F(SwitchCommands, GetInfoReplyLengthsAndSegments) {
  struct Case {
    plugins::testing::Bytes head;
    bool split;
    int result;
    const char* log;
  };
  std::string text1023(1023, 'x');
  const Case cases[] = {
      {{0x21, 0x03, 0xff}, false, 0, "closesocket ok"},
      {{0x21, 0x04, 0x00}, false, -1, "[get_info] error on Length too long 1024 1023\n"},
      {{0x22, 0x00, 0x05}, false, -1, "[get_info] error on Wrong Function Code\n"},
      // A header in two segments is assembled.
      {{0x21, 0x03, 0xff}, true, 0, "Get info Success: 10.77.0.9\n"},
      // Nothing announced: refused without waiting for more.
      {{0x21, 0x00, 0x00}, false, -1, "[get_info] error on line 974\n"},
  };
  SimSwitch s = Switch("10.77.0.9");
  // One byte more than the header announces in the good cases. The text handed to the callback
  // must still end at 1023 bytes, so the length comes from the header and not from what the switch
  // sends.
  s.info = text1023 + "x";
  std::vector<SimSwitch> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SimSwitch c = s;
    c.address = "10.77.0." + std::to_string(10 + i);
    c.info_head = cases[i].head;
    c.info_split = cases[i].split;
    all.push_back(c);
  }
  all[3].address = "10.77.0.9";
  Start(all);
  std::string host = HostText(kHost);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CaptureStdout();
    int r = plugin().device_get_info(OnInfo, all[i].address.c_str(), MacText().c_str(), host.c_str(), 0);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, cases[i].result) << i;
    EXPECT_NE(out.find(cases[i].log), std::string::npos) << i << out;
  }
  // Cases 0 and 3 succeed and call the callback once each; the refused answers must not reach it.
  ASSERT_EQ(seen.infos.size(), 2u);
  EXPECT_EQ(seen.infos[0], text1023);
}

// No switch is started here, so nothing listens at the address. The limit of 1500 ms lies below
// the connection wait: a call that sat out the wait would fail the test even though it also
// returned -1.
TEST_F(SwitchCommands, GetInfoWithoutListenerFails) {
  std::string host = HostText(kHost);
  // The refusal is seen at once, not after the 2 s connection wait.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(plugin().device_get_info(OnInfo, "10.77.0.2", MacText().c_str(), host.c_str(), 0), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  EXPECT_TRUE(seen.infos.empty());
}

TEST_F(SwitchCommands, LoginFailuresNameTheirCause) {
  struct Case {
    plugins::testing::Bytes id_reply, login_reply;
    const char* password;
    const char* text;
  };
  // The first ID reply has the right six bytes in number but announces 3 instead of 4, so
  // cmd_get_id refuses it at its second byte. The second case passes the ID step and gets 0x00
  // where cmd_login wants 0x01.
  const Case cases[] = {
      {{0x14, 0x03, 1, 2, 3, 4}, {}, "secret", "Last Error: Operation Get ID Fail\n"},
      {{}, {0x00, 0x00}, "secret", "Last Error: Authorization Fail\n"},
      {{}, {}, "wrong", "Last Error: Authorization Fail\n"},
      {{}, {}, "secret", nullptr},
  };
  std::vector<SimSwitch> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SimSwitch s = Switch("10.77.0." + std::to_string(20 + i));
    s.id_reply = cases[i].id_reply;
    s.login_reply = cases[i].login_reply;
    all.push_back(s);
  }
  Start(all);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CaptureStdout();
    int r = Verify(all[i], cases[i].password);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, cases[i].text ? -1 : 0) << i;
    if (cases[i].text) {
      EXPECT_NE(out.find(cases[i].text), std::string::npos) << out;
    }
    // The password is never printed.
    EXPECT_EQ(out.find(cases[i].password), std::string::npos);
  }
  // The login record: user in 16 bytes, MD5 of password and ID.
  auto messages = sim->messages();
  // Code 0 marks the login record. The address narrows the search to the switch of the last case,
  // since the list holds the messages of all four.
  auto login = std::find_if(messages.begin(), messages.end(),
                            [&](const auto& m) { return m.code == 0 && m.to == all[3].address; });
  ASSERT_NE(login, messages.end());
  // One byte of code, 16 of user and 16 of digest. The five letters of the user are followed by 11
  // zeros, so no byte of the digest can slip into the field.
  ASSERT_EQ(login->bytes.size(), 33u);
  EXPECT_EQ(std::string(login->bytes.begin() + 1, login->bytes.begin() + 17), std::string("admin") + std::string(11, '\0'));
  EXPECT_EQ(Verify(Switch("10.77.0.99")), -1);
}

// Replies cut into pieces must count as whole ones: ReceiveReply goes on reading until the size is
// reached or the deadline passes. A password change follows the plain login so that a reply after
// the login is covered too.
TEST_F(SwitchCommands, RepliesInSeveralSegments) {
  SimSwitch s = Switch("10.77.0.25");
  s.segmented = true;
  Start({s});
  EXPECT_EQ(Verify(s), 0);
  std::string host = HostText(kHost);
  EXPECT_EQ(plugin().change_password("10.77.0.25", MacText().c_str(), host.c_str(), "1", "admin", "secret", "new", 0),
            0);
}

// Several callers on one foreign switch at once: all get through, and the
// counted entries are gone once the last is done.
TEST_F(SwitchCommands, ConcurrentGetInfoOnOneForeignSwitch) {
  // The foreign address makes the callers share a neighbour entry and a host route. If the first
  // one to finish took them away, the others would lose their path to the switch in the middle of
  // an exchange.
  SimSwitch s = Switch("192.168.127.30");
  s.info_delay_ms = 400;
  Start({s});
  std::string host = HostText(kHost);
  std::string mac = MacText();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Staggered: later callers connect after earlier ones are done.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
      // No callback is given: the command has to cope with that and report success by its result
      // alone.
      if (plugin().device_get_info(nullptr, "192.168.127.30", mac.c_str(), host.c_str(), 0) == 0) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_TRUE(Gone("192.168.127.30"));
}

// The network values travel twice: inside the file, which is sent unchanged, and as 24 bytes in
// the header before it, which are read out of the text.
TEST_F(SwitchCommands, ConfigImportSendsTheFilesNetworkValues) {
  SimSwitch s = Switch("10.77.0.30");
  Start({s});
  std::string file = TempFile("cfg", "[Kestrilan Server Configuration File]\nModelName=SW-16\nAUTOIP=1\n"
                                     "IPAddress=10.0.0.5\nNetmask=#none\nGateway=10.0.0.1\nDNSIP=8.8.8.8\n"
                                     "DNSIP1=8.8.4.4\n");
  std::string host = HostText(kHost);
  ASSERT_EQ(plugin().config_import("10.77.0.30", MacText().c_str(), "SW-16", host.c_str(), "admin", "secret",
                                   file.c_str(), 0),
            0);
  auto messages = sim->messages();
  ASSERT_FALSE(messages.empty());
  const auto& m = messages.back();
  ASSERT_EQ(m.code, 0x1f);
  // One byte of code, four of file length and 24 of network values, which is why the values are
  // compared from offset 5.
  ASSERT_EQ(m.bytes.size(), 29u);
  // Address, mask, gateway, first and second DNS server, then AUTOIP as four bytes with the low
  // one first. The mask given as #none becomes four zeros, and DNSIP comes before DNSIP1.
  const std::uint8_t net[24] = {10, 0, 0, 5, 0, 0, 0, 0, 10, 0, 0, 1, 8, 8, 8, 8, 8, 8, 4, 4, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(m.bytes.data() + 5, net, 24), 0);
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::string(m.file.begin(), m.file.end()), content);
  // Only the two low bytes of the length are put together, low byte first; that is enough for a
  // file far below 64 KiB.
  EXPECT_EQ(m.bytes[1] | (m.bytes[2] << 8), static_cast<int>(content.size()));
  std::remove(file.c_str());
}

// The first two files are refused on their content, before any connection. The last two start with
// the gzip header bytes 1f 8b 08, pass as they are and fail only at the switch's final reply.
TEST_F(SwitchCommands, ConfigImportFailures) {
  struct Case {
    std::string content;
    plugins::testing::Bytes final_reply;
    bool silent;
    int result;
    const char* text;
    bool sends;
  };
  const std::string head = "[Kestrilan Server Configuration File]\nModelName=SW-16\n";
  // The first file has the label and the model but no DNSIP line, and some of its values are not
  // addresses. A final reply of two bytes is too short and gives -1, while silence has its own
  // result, -4.
  const Case cases[] = {
      {head + "AUTOIP=1\nIPAddress=1.2.3.4\nNetmask=x\nGateway=x\nDNSIP1=x\n", {}, false, -1,
       "Loss of network data", false},
      {"plain", {}, false, -1, "Illegal configuration file", false},
      {"\x1f\x8b\x08gzip", {0x1f, 0x00}, false, -1, "Import Command: Length of last response is wrong", true},
      {"\x1f\x8b\x08gzip", {}, true, -4, "Import Command: Select last response from device timed out", true},
  };
  std::vector<SimSwitch> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SimSwitch s = Switch("10.77.0." + std::to_string(40 + i));
    s.final_reply = cases[i].final_reply;
    s.final_silent = cases[i].silent;
    all.push_back(s);
  }
  Start(all);
  std::string host = HostText(kHost);
  // The plain export prints nothing; the operation underneath shows the text.
  CurrentLimits().final_reply_ms = 1500;
  CurrentLimits().command_reply_ms = 2000;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string file = TempFile("cfg" + std::to_string(i), cases[i].content);
    // Counted anew for each case, since the number goes on growing over the loop; only a rise
    // during this command tells that it reached the switch.
    int before = sim->connections();
    CaptureStdout();
    int r = plugin().config_import(all[i].address.c_str(), MacText().c_str(), "SW-16", host.c_str(), "admin",
                                   "secret", file.c_str(), 0);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, cases[i].result) << i;
    EXPECT_EQ(sim->connections() > before, cases[i].sends) << i;
    EXPECT_EQ(out.find("Last Error"), std::string::npos);
    // The second run calls the operation itself with a record of its own. The record is zeroed
    // first, so fields that are not set here read as zero or empty text.
    zorv_odsk_dev dev;
    std::memset(&dev, 0, sizeof dev);
    dev.ip = Ip(all[i].address.c_str());
    std::strcpy(dev.modelname, "SW-16");
    EXPECT_EQ(device_config_import(&dev, "admin", "secret", file.c_str()), cases[i].result) << i;
    // The text comes from the process-wide buffer that nothing clears, so it has to be read before
    // another command fails and writes over it.
    EXPECT_EQ(get_last_error_text(), cases[i].text) << i;
    std::remove(file.c_str());
  }
}

// A partial configuration is treated as text: what follows a zero byte is not sent, and the length
// in the header is that of the shortened text.
TEST_F(SwitchCommands, PartialImportSendsUpToTheFirstZero) {
  SimSwitch s = Switch("10.77.0.50");
  Start({s});
  // The length is given because a string made from the literal alone would stop at the zero and
  // the file would hold three bytes instead of seven.
  std::string file = TempFile("partial", std::string("abc\0def", 7));
  std::string host = HostText(kHost);
  ASSERT_EQ(plugin().partial_config_import("10.77.0.50", MacText().c_str(), nullptr, host.c_str(), "admin", "secret",
                                           file.c_str(), 0),
            0);
  // Copied, not referenced, so that the message does not depend on how long the returned list
  // lives.
  auto m = sim->messages().back();
  EXPECT_EQ(m.code, 0x3d);
  EXPECT_EQ(m.bytes[1], 3);
  EXPECT_EQ(std::string(m.file.begin(), m.file.end()), "abc");
  std::remove(file.c_str());
}

// The length has two forms. Two bytes, high byte first, give it directly, as 0x0100 for 256; when
// they are zero, four more bytes follow, as 0x00001000 for 4096. Zero in both is a valid empty
// configuration and ends with success.
TEST_F(SwitchCommands, ConfigExportLengthsAndBounds) {
  struct Case {
    plugins::testing::Bytes head;
    std::size_t size;
    bool stall;
    int result;
  };
  const Case cases[] = {
      {{0x20, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}, 4096, false, 0},
      {{0x20, 0x01, 0x00}, 256, false, 0},
      {{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, false, 0},
      // 4 GiB announced: refused, nothing allocated.
      {{0x20, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}, 16, false, -1},
      // A switch that stops sending: the wait ends.
      {{0x20, 0x01, 0x00}, 256, true, -1},
      {{0x21, 0x01, 0x00}, 256, false, -1},
  };
  std::vector<SimSwitch> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SimSwitch s = Switch("10.77.0." + std::to_string(60 + i));
    s.export_head = cases[i].head;
    // Each switch fills its configuration with a letter of its own, so data from the wrong switch
    // would not compare equal.
    s.config.assign(cases[i].size, static_cast<std::uint8_t>('a' + i));
    s.export_stall = cases[i].stall;
    all.push_back(s);
  }
  Start(all);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string path = "/tmp/zorv-" + std::to_string(getpid()) + "-export" + std::to_string(i);
    // A file left by an earlier run would break the check below that a failed export creates none.
    std::remove(path.c_str());
    auto begin = std::chrono::steady_clock::now();
    int r = plugin().config_export(all[i].address.c_str(), MacText().c_str(), nullptr, "admin", "secret",
                                   path.c_str(), 0);
    // Meant above all for the switch that stalls: the export has to give up by itself. The other
    // cases finish long before.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << i;
    EXPECT_EQ(r, cases[i].result) << i;
    std::ifstream in(path, std::ios::binary);
    // On success the file holds exactly the announced number of bytes. On failure it must not
    // exist at all, so an export cut short cannot be taken for a complete one.
    if (r == 0) {
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, std::string(cases[i].size, static_cast<char>('a' + i))) << i;
    } else {
      EXPECT_FALSE(in.good()) << i;  // the target file stays untouched
    }
    std::remove(path.c_str());
  }
}

// A switch that sends one byte just before each wait would end: every
// exchange still ends within its own total bound (short in these settings),
// long before the trickle would be complete.
TEST_F(SwitchCommands, DrippingSwitchEndsEachExchangeWithinItsBound) {
  enum class Op { kGetInfo, kExport, kVerify };
  struct Case {
    Op op;
    int drip_ms;
    std::chrono::milliseconds bound;  // the exchange's bound plus room
    const char* log;                  // printed on the way out, if anything
  };
  const Case cases[] = {
      // 200 text bytes at 100 ms: 20 s of trickle against 3 s for the answer.
      {Op::kGetInfo, 100, std::chrono::milliseconds(6000), "[get_info] error on line 974\n"},
      // 256 bytes at 100 ms: the data has 2 s plus what 4 KiB/s needs.
      {Op::kExport, 100, std::chrono::milliseconds(8000), nullptr},
      // A 6-byte ID reply at 700 ms a byte: each byte within the 2 s wait,
      // the whole reply not.
      {Op::kVerify, 700, std::chrono::milliseconds(5000), "Last Error: Operation Get ID Fail\n"},
  };
  std::vector<SimSwitch> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SimSwitch s = Switch("10.77.0." + std::to_string(80 + i));
    s.info = "Model\tSW-16\n" + std::string(188, 'x') + "\n";
    s.config.assign(256, 'c');
    // Sets the pace for everything this switch sends, so the ID and login replies before the
    // command's own answer arrive a byte at a time too.
    s.drip_ms = cases[i].drip_ms;
    all.push_back(s);
  }
  Start(all);
  std::string host = HostText(kHost);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const char* address = all[i].address.c_str();
    std::string path = "/tmp/zorv-" + std::to_string(getpid()) + "-drip" + std::to_string(i);
    std::remove(path.c_str());
    CaptureStdout();
    auto begin = std::chrono::steady_clock::now();
    // No command here is expected to return -2, so a case that ran none of the branches would fail
    // the check for -1.
    int r = -2;
    switch (cases[i].op) {
      case Op::kGetInfo:
        r = plugin().device_get_info(OnInfo, address, MacText().c_str(), host.c_str(), 0);
        break;
      case Op::kExport:
        r = plugin().config_export(address, MacText().c_str(), nullptr, "admin", "secret", path.c_str(), 0);
        break;
      case Op::kVerify:
        // The ID reply would need about 4.2 s for its six bytes. At the deadline ReceiveReply
        // returns the few bytes it has, and cmd_get_id fails because the count is not 6.
        r = Verify(all[i]);
        break;
    }
    auto took = std::chrono::steady_clock::now() - begin;
    std::string out = GetCapturedStdout();
    EXPECT_LT(took, cases[i].bound) << i;
    EXPECT_EQ(r, -1) << i;
    if (cases[i].log) {
      EXPECT_NE(out.find(cases[i].log), std::string::npos) << i << out;
    }
    // Only the export is given this path. The configuration bytes that did arrive must not have
    // been written to it.
    std::ifstream in(path, std::ios::binary);
    EXPECT_FALSE(in.good()) << i;
    std::remove(path.c_str());
  }
  // The text that trickled in before the bound is dropped: the callback gets a whole answer or
  // nothing.
  EXPECT_TRUE(seen.infos.empty());
}

// A change of password takes two messages, 0x15 for the password and 0x0c to save it. The save may
// follow only when the switch accepted the first, and a password over 16 characters must be
// stopped before a connection is made.
TEST_F(SwitchCommands, ChangePasswordThenSave) {
  SimSwitch ok = Switch("10.77.0.70");
  SimSwitch refused = Switch("10.77.0.71");
  // The right code with a result of 0: the switch understood the request and declined it.
  refused.password_reply = {0x15, 0x00};
  Start({ok, refused});
  std::string host = HostText(kHost);
  ASSERT_EQ(plugin().change_password("10.77.0.70", MacText().c_str(), host.c_str(), "00012", "admin", "secret",
                                     "0123456789abcdef", 0),
            0);
  CaptureStdout();
  EXPECT_EQ(plugin().change_password("10.77.0.71", MacText().c_str(), host.c_str(), "12", "admin", "secret", "new", 0),
            -1);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("serial: 12\n"), std::string::npos);
  EXPECT_NE(out.find("rsp.ret = 0\n"), std::string::npos);
  EXPECT_NE(out.find("Last Error: Change_Pass Command: Ret of received data is wrong\n"), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // Only the two codes of interest are kept, in order of arrival; the ID requests and logins
  // around them are left out.
  std::vector<std::pair<std::string, int>> codes;
  for (const auto& m : sim->messages()) {
    if (m.code == 0x15 || m.code == 0x0c) codes.emplace_back(m.to, m.code);
  }
  // The switch that accepted got both messages in order. The one that refused got no 0x0c, so
  // nothing was saved there.
  EXPECT_EQ(codes, (std::vector<std::pair<std::string, int>>{{"10.77.0.70", 0x15}, {"10.77.0.70", 0x0c},
                                                             {"10.77.0.71", 0x15}}));
  // 17 characters: refused before anything is sent.
  int before = sim->connections();
  EXPECT_EQ(plugin().change_password("10.77.0.70", MacText().c_str(), host.c_str(), "1", "admin", "secret",
                                     "0123456789abcdefg", 0),
            -1);
  // The same limit holds for the password used to log in, and again the number of connections must
  // stay as it was.
  EXPECT_EQ(plugin().verify_password("10.77.0.70", MacText().c_str(), host.c_str(), "admin", "0123456789abcdefg"), -1);
  EXPECT_EQ(sim->connections(), before);
  // 16 characters are used.
  EXPECT_EQ(plugin().verify_password("10.77.0.70", MacText().c_str(), host.c_str(), "admin", "0123456789abcdef"),
            -1);
  // One more connection shows that 16 characters pass the length check and that this -1 comes from
  // the exchange with the switch.
  EXPECT_EQ(sim->connections(), before + 1);
}

// Covers the layout of the request and three ways it can end: accepted, connection reset and
// refused. A reset counts as success, because the command returns 0 for it and only prints a line
// with the MAC.
TEST_F(SwitchCommands, SetNetwork) {
  SimSwitch ok = Switch("10.77.0.80");
  SimSwitch reset = Switch("10.77.0.81");
  reset.reset_on_network = true;
  SimSwitch refused = Switch("10.77.0.82");
  refused.network_reply = {0x22, 0x00};
  Start({ok, reset, refused});
  std::string host = HostText(kHost);
  ASSERT_EQ(plugin().modify_network("10.77.0.80", MacText().c_str(), host.c_str(), "admin", "secret", 3, "10.0.0.5",
                                    "255.255.255.0", "10.0.0.1", "8.8.8.8", "", 0),
            0);
  auto m = sim->messages().back();
  ASSERT_EQ(m.code, 0x22);
  // The code and two zeros, then address, mask, gateway and two DNS servers of four bytes each,
  // then the mode 3 with its low byte first: 3 + 5 * 4 + 4 = 27. The empty text for the second DNS
  // server is sent as 255.255.255.255.
  const std::uint8_t expect[27] = {0x22, 0, 0, 10, 0, 0, 5, 255, 255, 255, 0, 10, 0, 0, 1,
                                   8,    8, 8, 8,  255, 255, 255, 255, 3, 0, 0, 0};
  ASSERT_EQ(m.bytes.size(), 27u);
  EXPECT_EQ(std::memcmp(m.bytes.data(), expect, 27), 0);

  CaptureStdout();
  EXPECT_EQ(plugin().modify_network("10.77.0.81", MacText().c_str(), host.c_str(), "admin", "secret", 0, "10.0.0.6",
                                    "255.255.255.0", "10.0.0.1", "8.8.8.8", "8.8.4.4", 0),
            0);
  EXPECT_NE(GetCapturedStdout().find("CONNECTION ABORT OR RESET: mac=" + MacText() + "\n"), std::string::npos);
  CaptureStdout();
  EXPECT_EQ(plugin().modify_network("10.77.0.82", MacText().c_str(), host.c_str(), "admin", "secret", 0, "10.0.0.6", "255.255.255.0",
                                    "10.0.0.1", "8.8.8.8", "8.8.4.4", 0),
            -1);
  EXPECT_NE(GetCapturedStdout().find("Last Error: Set_Network Command: Ret of received data is wrong\n"),
            std::string::npos);
  int before = sim->connections();
  // The mask text has 16 characters, one more than the longest dotted address, and is turned down
  // before a connection is opened.
  EXPECT_EQ(plugin().modify_network("10.77.0.80", MacText().c_str(), host.c_str(), "admin", "secret", 0, "10.0.0.6",
                                    "255.255.255.0000", "10.0.0.1", "8.8.8.8", "8.8.4.4", 0),
            -1);
  EXPECT_EQ(sim->connections(), before);
}

// Widens byte by byte, which is right for ASCII only; the paths used in these tests hold nothing
// else.
std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Follows one upgrade from login to the last report. The switch is a foreign one, so the temporary
// entries are watched here as well.
TEST_F(SwitchCommands, FirmwareUpgradeReportsProgress) {
  SimSwitch s = Switch("192.168.127.90");
  // The delay before the final reply leaves time for a report of the saving stage.
  s.final_delay_ms = 500;
  Start({s});
  std::string file = TempFile("fw", std::string(2000, 'F'));
  std::u16string path = Utf16(file);
  std::string host = HostText(kHost);
  TableWatch watch("192.168.127.90");
  ASSERT_EQ(plugin().firmware_upgrade("192.168.127.90", MacText().c_str(), host.c_str(), "admin", "secret",
                                      reinterpret_cast<const std::uint16_t*>(path.c_str()), OnProgress, 0),
            0);
  watch.Stop();
  std::vector<std::string> got = seen.progress;
  // Six reports at the start and one at the end are fixed. How many \"Save firmware\" reports lie
  // between them depends on timing, so only the first six and the last are compared.
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
            (std::vector<std::string>{"5 Password Authentication and Open Connection", "10 Start to write firmware file",
                                      "30 Write firmware file", "50 Write firmware file",
                                      "50 Wait device to save firmware", "50 Save firmware"}));
  EXPECT_EQ(got.back(), "100 Upgrade firmware finished");
  auto m = sim->messages().back();
  EXPECT_EQ(m.code, 0x0d);
  EXPECT_EQ(m.file.size(), 2000u);
  // The code and the file size in four bytes, low byte first: 2000 is 0x07d0 and goes out as d0 07
  // 00 00.
  EXPECT_EQ(m.bytes, (plugins::testing::Bytes{0x0d, 0xd0, 0x07, 0, 0}));
  EXPECT_TRUE(watch.neighbour());
  // The upgrade takes away its own entry when done.
  EXPECT_TRUE(Gone("192.168.127.90"));
  std::remove(file.c_str());
}

// A wrong result or code in the final reply fails the upgrade. A connection closed without a final
// reply does not: the command prints a note and returns 0.
TEST_F(SwitchCommands, FirmwareUpgradeFailures) {
  struct Case {
    plugins::testing::Bytes final_reply;
    bool close;
    int result;
    const char* text;
  };
  const Case cases[] = {
      {{0x0d, 0x00}, false, -1, "Last Error: Upgrade Command: Ret of last response is wrong\n"},
      {{0x0e, 0x01}, false, -1, "Last Error: Upgrade Command: OP code of last response is wrong\n"},
      {{}, true, 0, "= Received a packet which is not normal response =\n"},
  };
  std::vector<SimSwitch> all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SimSwitch s = Switch("10.77.0." + std::to_string(100 + i));
    s.final_reply = cases[i].final_reply;
    s.final_close = cases[i].close;
    all.push_back(s);
  }
  Start(all);
  std::string file = TempFile("fw", std::string(3000, 'F'));
  std::u16string path = Utf16(file);
  std::string host = HostText(kHost);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CaptureStdout();
    int r = plugin().firmware_upgrade(all[i].address.c_str(), MacText().c_str(), host.c_str(), "admin", "secret",
                                      reinterpret_cast<const std::uint16_t*>(path.c_str()), OnProgress, 0);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, cases[i].result) << i;
    EXPECT_NE(out.find(cases[i].text), std::string::npos) << out;
    // The list grows over all cases, so only its last entry is checked. The closing report of 100
    // comes after a failure too, which means that it marks the end and not success.
    EXPECT_EQ(seen.progress.back(), "100 Upgrade firmware finished");
  }
  std::u16string missing = Utf16("/nonexistent/fw.bin");
  // Emptied so that the whole list can be compared: a file that cannot be opened gives one report
  // of its own and the closing one, with no login stage between.
  seen.progress.clear();
  CaptureStdout();
  EXPECT_EQ(plugin().firmware_upgrade("10.77.0.100", MacText().c_str(), host.c_str(), "admin", "secret",
                                      reinterpret_cast<const std::uint16_t*>(missing.c_str()), OnProgress, 0),
            -1);
  EXPECT_NE(GetCapturedStdout().find("Last Error: Open firmware file fail\n"), std::string::npos);
  EXPECT_EQ(seen.progress, (std::vector<std::string>{"0 Unable to open firmware file", "100 Upgrade firmware finished"}));
  std::remove(file.c_str());
}

// A progress callback that holds the save-progress thread past the
// upgrade's wait for it.
std::atomic<int> slow_reports{0};
void SlowProgress(const char*, int, int, const char* text) {
  // The text is tested first, so other reports do not use up the count, and only the first \"Save
  // firmware\" report sleeps.
  if (std::string(text) == "Save firmware" && slow_reports++ == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
}

// The upgrade must return on time although its save-progress thread is stuck in the callback. The
// final reply comes after 100 ms and the wait for the thread ends 100 ms later, while the callback
// sleeps for 800 ms.
TEST_F(SwitchCommands, SaveThreadOutlivesTheUpgradesWait) {
  SimSwitch s = Switch("10.77.0.115");
  s.final_delay_ms = 100;
  Start({s});
  Limits& limits = CurrentLimits();
  limits.fw_save_step_ms = 50;
  limits.fw_save_join_ms = 100;
  std::string file = TempFile("fw", std::string(1500, 'F'));
  zorv_odsk_dev dev;
  std::memset(&dev, 0, sizeof dev);
  dev.ip = Ip("10.77.0.115");
  std::strcpy(dev.mac, MacText().c_str());
  CaptureStdout();
  EXPECT_EQ(device_firmware_upgrade(&dev, "admin", "secret", file.c_str(), SlowProgress), 0);
  EXPECT_NE(GetCapturedStdout().find("WaitForSingleObject Error: fw_save_handle\n"), std::string::npos);
  // The thread still runs on its own record; a later upgrade joins it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(device_firmware_upgrade(&dev, "admin", "secret", file.c_str(), nullptr), 0);
  std::remove(file.c_str());
}

// Filled by SaveReports and read once the upgrade has returned.
std::vector<int> save_reports;
void SaveReports(const char*, int, int progress, const char* text) {
  // Reports of other stages carry percentages as well, among them another 50, and would spoil the
  // sequence if they were kept.
  if (std::string(text) == "Save firmware") save_reports.push_back(progress);
}

TEST_F(SwitchCommands, SaveProgressEstimate) {
  SimSwitch s = Switch("10.77.0.116");
  // With a report every 100 ms, 700 ms leave room for the five reports compared below and for the
  // three of the small file.
  s.final_delay_ms = 700;
  Start({s});
  CurrentLimits().fw_save_step_ms = 100;
  zorv_odsk_dev dev;
  std::memset(&dev, 0, sizeof dev);
  dev.ip = Ip("10.77.0.116");
  std::strcpy(dev.mac, MacText().c_str());
  // 1 MiB: 341 KiB stored per step, so 50, 66, 83, then 95 until the answer.
  std::string big = TempFile("fw-big", std::string(1048576, 'F'));
  ASSERT_EQ(device_firmware_upgrade(&dev, "admin", "secret", big.c_str(), SaveReports), 0);
  ASSERT_GE(save_reports.size(), 5u);
  // The values fit 50 + 50 * 341 / 1024 = 66.6 and 50 + 50 * 682 / 1024 = 83.3, cut to whole
  // numbers. A third step would come to 99.9, but 95 is the most reported before the switch has
  // answered.
  EXPECT_EQ(std::vector<int>(save_reports.begin(), save_reports.begin() + 5), (std::vector<int>{50, 66, 83, 95, 95}));
  // 100 KiB: less than one step's worth, the estimate stays at 50.
  save_reports.clear();
  std::string small = TempFile("fw-small", std::string(102400, 'F'));
  ASSERT_EQ(device_firmware_upgrade(&dev, "admin", "secret", small.c_str(), SaveReports), 0);
  ASSERT_GE(save_reports.size(), 3u);
  // One step's worth already exceeds the 100 KiB file, and the estimate must not jump ahead
  // because of that.
  for (int p : save_reports) EXPECT_EQ(p, 50);
  std::remove(big.c_str());
  std::remove(small.c_str());
}

// Two upgrades for one MAC at a time would write to the same switch, so the second is turned down
// with -1 while the first is still waiting for its final reply.
TEST_F(SwitchCommands, SameMacUpgradeRefusedWhileRunning) {
  SimSwitch s = Switch("10.77.0.110");
  s.final_silent = true;  // keeps the first upgrade waiting
  Start({s});
  std::string file = TempFile("fw", std::string(1000, 'F'));
  std::u16string path = Utf16(file);
  std::string host = HostText(kHost);
  // Starts at 1, a value the test does not expect from an upgrade, so a thread that never stored
  // its result would be noticed.
  std::atomic<int> first{1};
  std::thread t([&] {
    first = plugin().firmware_upgrade("10.77.0.110", MacText().c_str(), host.c_str(), "admin", "secret",
                                      reinterpret_cast<const std::uint16_t*>(path.c_str()), nullptr, 0);
  });
  // Waits up to 3 s, in steps of 10 ms, until the switch has seen the firmware message; before
  // that the second call might come first. The test for an empty list has to stand before back(),
  // which needs at least one element.
  for (int i = 0; i < 300 && (sim->messages().empty() || sim->messages().back().code != 0x0d); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(plugin().firmware_upgrade("10.77.0.110", MacText().c_str(), host.c_str(), "admin", "secret",
                                      reinterpret_cast<const std::uint16_t*>(path.c_str()), nullptr, 0),
            -1);
  // Joined before the result is read and before the file is removed, since the first upgrade runs
  // on both until it ends. Its -4 is the result for a final reply that never came.
  t.join();
  EXPECT_EQ(first, -4);
  std::remove(file.c_str());
}

TEST_F(SwitchCommands, TemporaryEntriesAreCountedPerAddress) {
  Start({Switch("192.168.127.120")});
  std::string host = HostText(kHost);
  const char* ip = "192.168.127.120";
  // Two calls for one address make two users. The login below adds a third and takes it away
  // again, the first delete leaves one, and only the second brings the count to zero and removes
  // the entries.
  ASSERT_EQ(plugin().set_arp_table(ip, MacText().c_str(), host.c_str()), 0);
  ASSERT_EQ(plugin().set_arp_table(ip, MacText().c_str(), host.c_str()), 0);
  EXPECT_NE(ShellOutput("ip neigh show 192.168.127.120 nud permanent").find("PERMANENT"), std::string::npos);
  // The metric is kHostRouteMetric, by which the plug-in's host route is recognised here.
  EXPECT_NE(ShellOutput("ip route show 192.168.127.120/32").find("metric 20"), std::string::npos);
  // A command of another caller meanwhile does not take the entries away.
  EXPECT_EQ(Verify(Switch(ip)), 0);
  ASSERT_EQ(plugin().delete_arp_table(ip), 0);
  EXPECT_FALSE(Gone(ip));
  ASSERT_EQ(plugin().delete_arp_table(ip), 0);
  EXPECT_TRUE(Gone(ip));

  // In the interface's own subnet: the entry and no route.
  ASSERT_EQ(plugin().set_arp_table("10.77.0.121", MacText().c_str(), host.c_str()), 0);
  EXPECT_NE(ShellOutput("ip neigh show 10.77.0.121 nud permanent").find("PERMANENT"), std::string::npos);
  // Interface and switch share the subnet, so WriteEntries returns after the neighbour entry: the
  // switch is reachable without a route.
  EXPECT_EQ(ShellOutput("ip route show 10.77.0.121/32"), "");
  plugin().delete_arp_table("10.77.0.121");

  // Entries we did not make stay, and the host's own address is never pinned.
  ASSERT_EQ(Shell("ip neigh replace 10.77.0.122 lladdr 02:00:00:00:00:01 dev kh0 nud permanent"), 0);
  // The call succeeds without writing: a permanent entry that is not ours is left alone. The
  // removal passes over it for the same reason, so the other MAC must still be there.
  ASSERT_EQ(plugin().set_arp_table("10.77.0.122", MacText().c_str(), host.c_str()), 0);
  ASSERT_EQ(plugin().delete_arp_table("10.77.0.122"), 0);
  EXPECT_NE(ShellOutput("ip neigh show 10.77.0.122").find("02:00:00:00:00:01"), std::string::npos);
  ASSERT_EQ(plugin().set_arp_table(kHost, MacText().c_str(), host.c_str()), 0);
  EXPECT_EQ(ShellOutput("ip neigh show 10.77.0.1 nud permanent"), "");
  // The address was counted although nothing was written for it, so the matching removal is still
  // needed to bring its count back to zero.
  plugin().delete_arp_table(kHost);

  // A local address of 0 names no interface, and the call fails before any user is counted.
  EXPECT_EQ(plugin().set_arp_table(ip, MacText().c_str(), "0"), -1);
  EXPECT_EQ(plugin().switch_locate(nullptr, nullptr, nullptr, nullptr), -1);
}

// A switch's answer can name any address. These are the ones where an entry would redirect traffic
// not meant for that switch, so the call has to accept them and write nothing.
TEST_F(SwitchCommands, TemporaryEntriesNeverSteerOtherTraffic) {
  // A second link with a peer of its own, and a host route of the host's own
  // with the plug-in's metric.
  ASSERT_EQ(Shell("ip link add kd0 type veth peer name kd1 && ip addr add 10.88.0.1/24 dev kd0 && ip link set kd0 up && ip link set kd1 up"), 0);
  ASSERT_EQ(Shell("ip route add 192.168.127.130/32 dev kh0 metric 20"), 0);
  ASSERT_EQ(Shell("ip route add 192.0.2.0/24 via 10.77.0.3 dev kh0 table 100"), 0);
  std::string host = HostText(kHost);
  // A switch's answer names these; none of them may be pinned to its MAC.
  const char* addresses[] = {"10.88.0.7", "10.88.0.255", "10.77.0.255", "224.0.0.5", "239.1.2.3",
                             "127.0.0.2", "240.0.0.1", "10.77.0.3"};
  for (const char* a : addresses) {
    SCOPED_TRACE(a);
    ASSERT_EQ(plugin().set_arp_table(a, MacText().c_str(), host.c_str()), 0);
    EXPECT_EQ(ShellOutput(std::string("ip neigh show ") + a + " nud permanent"), "");
    EXPECT_EQ(ShellOutput(std::string("ip route show ") + a + "/32"), "");
    // Takes back the user counted by the call above, so no address is left with a count.
    ASSERT_EQ(plugin().delete_arp_table(a), 0);
  }
  // The host's own route of the same metric is neither taken over nor removed.
  ASSERT_EQ(plugin().set_arp_table("192.168.127.130", MacText().c_str(), host.c_str()), 0);
  ASSERT_EQ(plugin().delete_arp_table("192.168.127.130"), 0);
  EXPECT_NE(ShellOutput("ip route show 192.168.127.130/32").find("metric 20"), std::string::npos);
}

}  // namespace
}  // namespace plugins::zorv
