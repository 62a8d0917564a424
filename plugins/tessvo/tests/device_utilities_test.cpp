// Locate, console and SSL switches, restart, name, clock and the reset to
// factory settings through the exports of the loaded library, against
// stand-in legacy devices of levels 1 and 2 and a secure stand-in.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

constexpr const char* kPassword = "pass-word-16chrs";

// Looks the calls up in the loaded library when it is constructed. The handle comes first because
// members are initialised in the order written.
struct Exports {
  void* handle = Loaded().handle;
  TESSVO_EXPORT(locate, dll_device_locate);
  TESSVO_EXPORT(set_console_ex, dll_setConsoleEx);
  TESSVO_EXPORT(get_console_ex, dll_getConsoleEx);
  TESSVO_EXPORT(set_ssl, dll_setSSLConfig);
  TESSVO_EXPORT(get_ssl, dll_getSSLConfig);
  TESSVO_EXPORT(restart, dll_saveAndRestart);
  TESSVO_EXPORT(set_name, dll_setSystemName);
  TESSVO_EXPORT(get_name, dll_getSystemName);
  TESSVO_EXPORT(set_date_time, dll_setSystemDateTime);
  TESSVO_EXPORT(factory_default, dll_setToFactoryDefault);
};

// What the callbacks saw; each getter calls back on the calling thread.
std::vector<std::int32_t> values;
// Holds the last name reported; "?" means that no name has come since Forget.
std::string text;
int calls = 0;
// Replaces the values instead of appending, so a test sees the last call's pair, while calls tells
// how many there were.
void OnTwo(std::int32_t a, std::int32_t b) {
  ++calls;
  values = {a, b};
}
void OnOne(std::int32_t a) {
  ++calls;
  values = {a};
}
// Copies the name, which must not be null; a getter that fails has to pass an empty one.
void OnName(const char* name) {
  ++calls;
  text = name;
}
void Forget() {
  calls = 0;
  values.clear();
  // A failed name read reports an empty text, so an empty start value could not tell that callback
  // from a missing one.
  text = "?";
}

// Keeps the low 16 bits, low byte first; higher bits are dropped.
void Le16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
// Low byte first, through the checked at(), so a frame that is too short throws instead of giving
// a stray value.
std::uint32_t GetLe(const std::vector<std::uint8_t>& v, std::size_t at, int bytes) {
  std::uint32_t x = 0;
  for (int i = 0; i < bytes; ++i)
    x |= static_cast<std::uint32_t>(v.at(at + static_cast<std::size_t>(i))) << (8 * i);
  return x;
}

// Puts two password-protected legacy devices in the library's list and sorts the recorded frames
// by command, so that tests can compare exact bytes.
class TessvoDeviceUtilities : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    if (HasFatalFailure()) return;
    // The last export of the struct stands for the lookup; a null here stops the test before any
    // call.
    ASSERT_NE(e.factory_default, nullptr);
    plugin().cleardevice();
    auto two = TableDevice("10.77.0.10", Row(2), 0x10, 0x02000000, 0, 0, 1);
    auto one = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
    // Start receives copies of the two devices, so user and password have to be in place before
    // it.
    for (auto* d : {&two, &one}) {
      d->user = "admin";
      d->password = kPassword;
    }
    Start({two, one});
    const char* list[] = {"10.77.0.10", "10.77.0.11"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300), 0);
    // Drops the frames of the search, since several tests count frames or expect none.
    sim->ClearRequests();
    Forget();
  }
  // The counted family read of device `i` answers with these 16-bit values.
  void Answer(std::size_t i, std::uint32_t count, std::vector<std::uint16_t> values) {
    // The client skips the first eight bytes of a family reply; the count and the values follow as
    // 16-bit words. The count is a separate argument so that a test can plant one the client did
    // not ask for.
    std::vector<std::uint8_t> body(8, 0);
    Le16(body, count);
    for (auto v : values) Le16(body, v);
    sim->Change(i, [&](plugins::testing::LegacyDevice& d) { d.udp_body[122] = body; });
  }
  // The frames of one main TCP command, in order.
  std::vector<std::vector<std::uint8_t>> Frames(std::uint8_t command) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& r : sim->requests()) {
      if (r.port == 4900 && !r.bytes.empty() && r.bytes[0] == command) frames.push_back(r.bytes);
    }
    return frames;
  }
  // The data of the family writes of one sub-command (after class and sub).
  std::vector<std::vector<std::uint8_t>> FamilyWrites(std::uint16_t sub) {
    std::vector<std::vector<std::uint8_t>> writes;
    for (const auto& f : Frames(122)) {
      // Class 2 at byte 8 and the sub-command at byte 10 pick the write; the size test keeps GetLe
      // from throwing on a shorter frame.
      if (f.size() >= 12 && GetLe(f, 8, 2) == 2 && GetLe(f, 10, 2) == sub)
        writes.emplace_back(f.begin() + 12, f.end());
    }
    return writes;
  }
  Exports e;
};

TEST_F(TessvoDeviceUtilities, ConsoleAndSslSwitches) {
  Answer(1, 2, {7, 3});
  EXPECT_EQ(e.get_console_ex(OnTwo, "10.77.0.11", "001122AABB11"), 0);
  EXPECT_EQ(values, (std::vector<std::int32_t>{7, 3}));

  // The first value goes back as the device reported it.
  EXPECT_EQ(e.set_console_ex("10.77.0.11", "001122AABB11", "admin", kPassword, 0x10009), 0);
  std::vector<std::uint8_t> wanted;
  // The write holds the count 2, the 7 read from the device and the low 16 bits of 0x10009, which
  // are 9. The setter therefore has to read before it writes.
  for (std::uint32_t v : {2u, 7u, 9u}) Le16(wanted, v);
  EXPECT_EQ(FamilyWrites(10), (std::vector<std::vector<std::uint8_t>>{wanted}));

  Answer(1, 1, {1});
  // Clears the pair left by the console read, so the single value below can come from the SSL
  // getter alone.
  Forget();
  EXPECT_EQ(e.get_ssl(OnOne, "10.77.0.11", "001122AABB11"), 0);
  EXPECT_EQ(values, (std::vector<std::int32_t>{1}));
  // The SSL switch takes the account login on a level-2 device too.
  EXPECT_EQ(e.set_ssl("10.77.0.10", "001122AABB10", "admin", kPassword, 0), 0);
  wanted.clear();
  // The count is 1 and the switch is 0. Nothing of the device's earlier answer goes into this
  // write.
  for (std::uint32_t v : {1u, 0u}) Le16(wanted, v);
  EXPECT_EQ(FamilyWrites(12), (std::vector<std::vector<std::uint8_t>>{wanted}));
  EXPECT_FALSE(sim->Snapshot(0).last_digest_field.empty());
}

TEST_F(TessvoDeviceUtilities, ConsoleReadThatFailsWritesNothing) {
  // Three values where two were asked: the client refuses the reply.
  Answer(1, 3, {7, 3, 1});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.get_console_ex(OnTwo, "10.77.0.11", "001122AABB11"), -1);
  // The callback still runs, and with zeroes rather than the first two values of the refused
  // reply.
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0}));
  // The setter needs the device's first value, so a failed read ends it before login and write.
  EXPECT_EQ(e.set_console_ex("10.77.0.11", "001122AABB11", "admin", kPassword, 9), 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(FamilyWrites(10).empty());
  EXPECT_NE(printed.find("dsc_GetConsole_Ex = "), std::string::npos) << printed;
  EXPECT_NE(printed.find("get console ex error\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("set ConsoleEx error\n"), std::string::npos) << printed;
  // Neither did it log in.
  EXPECT_EQ(sim->Snapshot(1).logins, 0);
}

TEST_F(TessvoDeviceUtilities, RestartNameAndClock) {
  // The mode goes as its low byte, after the option 0.
  EXPECT_EQ(e.restart("10.77.0.11", "001122AABB11", "admin", kPassword, 0x102), 0);
  auto restarts = Frames(2);
  ASSERT_EQ(restarts.size(), 1u);
  ASSERT_GE(restarts[0].size(), 6u);
  // 0x102 goes out as its low byte, 2, at offset 4; the option follows at offset 5.
  EXPECT_EQ(restarts[0][4], 2);
  EXPECT_EQ(restarts[0][5], 0);

  EXPECT_EQ(e.set_name("10.77.0.10", "001122AABB10", "admin", kPassword, "hall-7"), 0);
  auto names = Frames(16);
  ASSERT_EQ(names.size(), 1u);
  // Reads from offset 4 up to the first zero byte, so the comparison also shows that the name is
  // terminated in the frame.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(names[0].data() + 4)), "hall-7");
  EXPECT_EQ(e.get_name(OnName, "10.77.0.11", "001122AABB11"), 0);
  // The level-1 device has the id 0x11, which is 17 in decimal. The name set just above went to
  // the other device.
  EXPECT_EQ(text, "dev-17");

  // 2024/3/1 was a Friday.
  EXPECT_EQ(e.set_date_time("10.77.0.11", "001122AABB11", "admin", kPassword, "2024/3/1 8:05:09"), 0);
  auto clocks = Frames(26);
  ASSERT_EQ(clocks.size(), 1u);
  // Four header bytes and eight 16-bit words make 20.
  ASSERT_EQ(clocks[0].size(), 20u);
  std::vector<std::uint32_t> record;
  for (std::size_t k = 0; k < 8; ++k) record.push_back(GetLe(clocks[0], 4 + 2 * k, 2));
  // The year is 2024 - 1900 = 124 and March is 2, counted from 0. The weekday 5 is not in the
  // input text, so the library has to work it out; the day, the time and a closing 0 follow.
  EXPECT_EQ(record, (std::vector<std::uint32_t>{124, 2, 5, 1, 8, 5, 9, 0}));

  EXPECT_EQ(e.factory_default("10.77.0.11", "001122AABB11", "admin", kPassword, 1), 0);
  EXPECT_EQ(Frames(23).size(), 1u);

  // Locate needs no login: option 1 in the read's argument.
  sim->ClearRequests();
  // Earlier steps of this test have logged in, so the count is compared with its value from just
  // before the call and not with zero.
  int logins = sim->Snapshot(1).logins;
  EXPECT_EQ(e.locate("10.77.0.11", "001122AABB11", "", "", 1, 30), 0);
  EXPECT_EQ(sim->Snapshot(1).logins, logins);
  bool located = false;
  for (const auto& r : sim->requests()) {
    // Locate travels as a read on port 4800. The option is the word at bytes 20 and 21, hence the
    // minimum of 22 bytes; if several frames match, the last one decides.
    if (r.port == 4800 && r.bytes.size() >= 22 && r.bytes[0] == 2) located = GetLe(r.bytes, 20, 2) == 1;
  }
  EXPECT_TRUE(located);
}

TEST_F(TessvoDeviceUtilities, FailuresPrintTheirLineAndCallBackWithZeroes) {
  ::testing::internal::CaptureStdout();
  struct Case {
    const char* what;
    int result;
    int wanted;
  };
  // The calls run here, in the order listed, while the array is being filled, so their output
  // falls inside the capture; the loop below just compares results. The bad inputs sit right at
  // the limits, such as 41 characters for a 40-character name and a 31st day in April. The
  // lower-case MAC fails because it does not match the upper-case one in the device list.
  const Case cases[] = {
      {"wrong password, restart", e.restart("10.77.0.11", "001122AABB11", "admin", "wrong", 0), 1},
      {"wrong password, SSL", e.set_ssl("10.77.0.11", "001122AABB11", "admin", "wrong", 1), 1},
      {"wrong password, console", e.set_console_ex("10.77.0.11", "001122AABB11", "admin", "wrong", 1), 1},
      {"name over 40",
       e.set_name("10.77.0.11", "001122AABB11", "admin", kPassword, std::string(41, 'n').c_str()), 1},
      {"no name", e.set_name("10.77.0.11", "001122AABB11", "admin", kPassword, nullptr), 1},
      {"date without time", e.set_date_time("10.77.0.11", "001122AABB11", "admin", kPassword, "2024/3/1"), 1},
      {"31 April", e.set_date_time("10.77.0.11", "001122AABB11", "admin", kPassword, "2024/4/31 8:05:09"), 1},
      {"no date", e.set_date_time("10.77.0.11", "001122AABB11", "admin", kPassword, nullptr), 1},
      {"unknown device, locate", e.locate("10.77.0.99", "001122AABB99", "admin", kPassword, 1, 0), 1},
      {"unknown device, reset", e.factory_default("10.77.0.99", "001122AABB99", "admin", kPassword, 1), 1},
      {"lower-case MAC", e.restart("10.77.0.11", "001122aabb11", "admin", kPassword, 0), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.wanted) << c.what;
  // A refused call must not leave a partial effect: no restart, name, clock or reset frame may
  // have reached either device.
  EXPECT_TRUE(Frames(2).empty());
  EXPECT_TRUE(Frames(16).empty());
  EXPECT_TRUE(Frames(26).empty());
  EXPECT_TRUE(Frames(23).empty());

  // Unknown devices: the getters still call back, with zeroes and no name.
  EXPECT_EQ(e.get_console_ex(OnTwo, "10.77.0.99", "001122AABB99"), -1);
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(e.get_ssl(OnOne, "10.77.0.99", "001122AABB99"), -1);
  EXPECT_EQ(values, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(e.get_name(OnName, "10.77.0.99", "001122AABB99"), -1);
  // The text was "?" after SetUp, so an empty one proves that the callback ran.
  EXPECT_EQ(text, "");
  // Three getters, one callback each; the failed setters above do not call back.
  EXPECT_EQ(calls, 3);
  std::string printed = ::testing::internal::GetCapturedStdout();
  for (const char* line : {"saveAndRestart error\n", "set SSL Config error\n", "set ConsoleEx error\n",
                           "setSystemInfo error\n", "setSystemDateTime error\n", "locate error ret = -1\n",
                           "setToFactoryDefault error\n", "get console ex error\n", "get SSL Config error\n",
                           "getSystemName error\n", "dsc_SetLogin_Ex fail = ", "dsc_SetName fail = "}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
  // The right password went into several failing calls and "wrong" into others; neither may be
  // repeated in the messages.
  EXPECT_EQ(printed.find(kPassword), std::string::npos);
  EXPECT_EQ(printed.find("wrong"), std::string::npos);
}

TEST_F(TessvoLab, SecureLocateRestartAndFactoryDefault) {
  plugin().cleardevice();
  Start({});
  Exports e;
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  // The configuration writes the MAC with colons, while the exports are given the same digits
  // without them.
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string locate = config.api_prefix + "/utility/locate";
  const std::string restart = config.api_prefix + "/system/restart";
  const std::string reset = config.api_prefix + "/system/factory-default";
  // The three paths answer with success from here on; the last part of the test replaces the reply
  // for the reset.
  for (const std::string& path : {locate, restart, reset})
    device.SetReply("POST", path, {201, R"({"data":{"response":"ok"}})"});
  const char* list[] = {"127.0.0.2"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  const char* user = config.account.c_str();
  const char* password = config.password.c_str();
  auto bodies = [&](const std::string& path) {
    std::vector<std::string> found;
    for (const auto& r : device.Requests()) {
      if (r.method == "POST" && r.path == path) found.push_back(r.body);
    }
    return found;
  };

  EXPECT_EQ(e.locate("127.0.0.2", "0090E8000001", user, password, 1, 30), 0);
  ASSERT_EQ(bodies(locate).size(), 1u);
  EXPECT_NE(bodies(locate)[0].find("\"locate_option\":1"), std::string::npos) << bodies(locate)[0];
  EXPECT_NE(bodies(locate)[0].find("\"duration\":30"), std::string::npos) << bodies(locate)[0];

  // The mode means nothing to a secure device.
  EXPECT_EQ(e.restart("127.0.0.2", "0090E8000001", user, password, 7), 0);
  EXPECT_EQ(bodies(restart).size(), 1u);

  // Only a reset-all flag of 1 resets the IP settings too.
  struct Case {
    int reset_all;
    const char* keep;
  };
  // The field says what to keep, so it is the inverse of the flag: 1 gives 0, and both 0 and 2
  // give 1, which leaves the IP settings alone.
  for (const Case& c : {Case{1, "\"keep_ip_setting\":0"}, Case{0, "\"keep_ip_setting\":1"},
                        Case{2, "\"keep_ip_setting\":1"}}) {
    // Each pass expects exactly one reset request, so those of the pass before have to go.
    device.ClearRequests();
    EXPECT_EQ(e.factory_default("127.0.0.2", "0090E8000001", user, password, c.reset_all), 0) << c.reset_all;
    ASSERT_EQ(bodies(reset).size(), 1u) << c.reset_all;
    EXPECT_NE(bodies(reset)[0].find(c.keep), std::string::npos) << bodies(reset)[0];
  }

  // The legacy-only operations do not look in the secure list.
  ::testing::internal::CaptureStdout();
  Forget();
  // The device is in the library's list and was reached above, so this -1 comes from the kind of
  // operation and not from a missing device.
  EXPECT_EQ(e.get_name(OnName, "127.0.0.2", "0090E8000001"), -1);
  EXPECT_EQ(e.set_console_ex("127.0.0.2", "0090E8000001", user, password, 1), 1);
  EXPECT_EQ(e.set_date_time("127.0.0.2", "0090E8000001", user, password, "2024/3/1 8:05:09"), 1);
  // A server error in reply to the reset has to come back as result 1 with its own line in the
  // output.
  device.SetReply("POST", reset, {500, R"({"error":{"code":1}})"});
  EXPECT_EQ(e.factory_default("127.0.0.2", "0090E8000001", user, password, 1), 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("sdsc_LoadFactoryDefault fail = "), std::string::npos) << printed;
  EXPECT_EQ(printed.find(password), std::string::npos);
}

}  // namespace
}  // namespace plugins::tessvo

namespace plugins::tessvo {
namespace {

// The field of a PELQ_DEV record.
std::string Field(const std::string& record, const std::string& name) {
  // Matches the opening tag together with the CDATA mark, so a name that is merely the start of a
  // longer tag is not taken. An absent field gives an empty string.
  const std::string open = "<" + name + "><![CDATA[";
  std::size_t at = record.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  // If the closing mark is missing, the length becomes huge and substr stops at the end of the
  // record.
  return record.substr(at, record.find("]]>", at) - at);
}

TEST_F(TessvoLab, HostRoutesFollowTheLanTheDeviceAnsweredOn) {
  plugin().cleardevice();
  auto d = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
  d.lan2 = "10.78.0.11";
  d.mac2 = FarMac();
  d.answer_from_lan2 = true;
  Start({d});
  ASSERT_EQ(plugin().search_device(OnRecord, 500), 0);
  ASSERT_EQ(Records().size(), 1u);
  const std::string ip = Field(Records()[0].record, "ip");
  const std::string mac = Field(Records()[0].record, "mac");
  // The later checks mean nothing unless the record already holds the LAN2 address, so a mismatch
  // stops the test here.
  ASSERT_EQ(ip, "10.78.0.11");
  auto neighbour = [](const std::string& a) { return common::testing::ShellOutput("ip -4 neigh show " + a); };
  // The /32 asks for the host route alone and leaves out the wider route of the subnet.
  auto route = [](const std::string& a) {
    return common::testing::ShellOutput("ip -4 route show " + a + "/32");
  };

  // The entry carries LAN2's address and MAC2.
  ASSERT_EQ(plugin().set_arp_route_table(ip.c_str(), mac.c_str()), 0);
  // Takes the MAC from the interface at the far end of the link, so the neighbour entry is
  // compared with an independent source.
  std::string far = lab.FarOutput("ip -o link show kf0 | sed -n 's/.*link.ether \\([0-9a-f:]*\\).*/\\1/p'");
  // Cuts the trailing newline. If the output is empty, npos + 1 wraps to 0 and the erase leaves an
  // empty string.
  far.erase(far.find_last_not_of('\n') + 1);
  EXPECT_NE(neighbour("10.78.0.11").find("lladdr " + far + " PERMANENT"), std::string::npos)
      << neighbour("10.78.0.11") << far;
  EXPECT_FALSE(route("10.78.0.11").empty());
  // The LAN1 address must not gain a fixed entry, as the device did not answer from it.
  EXPECT_EQ(neighbour("10.77.0.11").find("PERMANENT"), std::string::npos);
  ASSERT_EQ(plugin().delete_arp_table(ip.c_str(), mac.c_str()), 0);
  // The kernel may keep an entry it learned itself, so the test looks for the PERMANENT mark and
  // not for an empty table. The route below has no such source and has to be gone.
  EXPECT_EQ(neighbour("10.78.0.11").find("PERMANENT"), std::string::npos) << neighbour("10.78.0.11");
  EXPECT_EQ(route("10.78.0.11"), "");
}

TEST_F(TessvoLab, HostRoutesLeaveDevicesFoundByAddressAlone) {
  plugin().cleardevice();
  auto d = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
  // The MAC is that of the far interface, so a missing entry cannot be put down to an address that
  // does not exist on the link.
  d.mac1 = FarMac();
  Start({d});
  const char* list[] = {"10.77.0.11"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  // Turns the raw bytes into the text form the export expects.
  const std::string mac = MacText(FarMac().data());
  sim->ClearRequests();
  // The summary is refreshed, and no entry or route is written.
  ASSERT_EQ(plugin().set_arp_route_table("10.77.0.11", mac.c_str()), 0);
  // Requests arrived after the log was cleared, so the result 0 does not come from a call that did
  // nothing.
  EXPECT_FALSE(sim->requests().empty());
  // Ordinary traffic may have left a learned entry for this address, so just a PERMANENT one
  // counts as written by the call.
  EXPECT_EQ(common::testing::ShellOutput("ip -4 neigh show 10.77.0.11").find("PERMANENT"), std::string::npos);
  EXPECT_EQ(common::testing::ShellOutput("ip -4 route show 10.77.0.11/32"), "");
}

}  // namespace
}  // namespace plugins::tessvo
