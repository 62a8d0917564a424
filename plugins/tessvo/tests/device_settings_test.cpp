// Clock, time zone, accessible-IP list, log and console settings of legacy
// devices through the exports of the loaded library, against stand-in
// devices of levels 2 and 1.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

constexpr const char* kPassword = "pass-word-16chrs";
constexpr const char* kIp = "10.77.0.10";  // level 2
constexpr const char* kMac = "001122AABB10";
constexpr const char* kIp1 = "10.77.0.11";  // level 1
constexpr const char* kMac1 = "001122AABB11";

// Holds the entry points looked up in the loaded library. Members are initialised in the order
// written, so the handle is set before the exports that follow it.
struct Exports {
  void* handle = Loaded().handle;
  TESSVO_EXPORT(get_date, dll_getSystemDateTime);
  TESSVO_EXPORT(set_zone, dll_setSystemTimeZone);
  TESSVO_EXPORT(get_zone, dll_getSystemTimeZone);
  TESSVO_EXPORT(set_server, dll_setSystemTimeServer);
  TESSVO_EXPORT(get_server, dll_getSystemTimeServer);
  TESSVO_EXPORT(set_filter, dll_setIPFilter);
  TESSVO_EXPORT(get_filter, dll_getIPFilter);
  TESSVO_EXPORT(set_syslog, dll_setSyslogServer);
  TESSVO_EXPORT(get_syslog, dll_getSyslogServer);
  TESSVO_EXPORT(set_log, dll_setSystemLog);
  TESSVO_EXPORT(get_log, dll_getSystemLog);
  TESSVO_EXPORT(set_console, dll_setConsole);
  TESSVO_EXPORT(get_console, dll_getConsole);
};

// What the callbacks saw; each getter calls back on the calling thread.
std::vector<std::string> texts;
// Integer arguments of the callbacks. Some callbacks append and others replace, so what is left
// from an earlier call depends on which one ran.
std::vector<std::int32_t> values;
int calls = 0;
// Needed between two reads with OnText, OnValue or OnRule, which append; OnPairs and OnThree
// overwrite the values but still add to calls.
void Forget() {
  calls = 0;
  texts.clear();
  values.clear();
}
// Copies the text, so it stays valid after the getter returns. The pointer must not be null, as a
// std::string cannot be built from one; a failed getter has to pass an empty text.
void OnText(const char* text) {
  ++calls;
  texts.emplace_back(text);
}
void OnValue(std::int32_t v) {
  ++calls;
  values.push_back(v);
}
// Appends four values and one text per rule, so the values of rule i start at 4 * i and its text
// is texts[i].
void OnRule(std::int32_t enable, std::int32_t second, std::int32_t index, std::int32_t mode,
            const char* address, const char* netmask) {
  ++calls;
  values.insert(values.end(), {enable, second, index, mode});
  texts.emplace_back(std::string(address) + "/" + netmask);
}
// Reads two entries of each array, one per port, and lays them out array by array: a for ports 1
// and 2, then b, c and d.
void OnPairs(const std::int32_t* a, const std::int32_t* b, const std::int32_t* c, const std::int32_t* d) {
  ++calls;
  values = {a[0], a[1], b[0], b[1], c[0], c[1], d[0], d[1]};
}
void OnThree(std::int32_t a, std::int32_t b, std::int32_t c) {
  ++calls;
  values = {a, b, c};
}

// Appends the low 16 bits, low byte first: 601 is 0x0259 and becomes 59 02.
void Le16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
// Reads one to four bytes, low byte first, so the bytes 02 02 give 514. The checked at() throws on
// a frame that is too short, which fails the test instead of reading past the end.
std::uint32_t GetLe(const std::vector<std::uint8_t>& v, std::size_t at, int bytes) {
  std::uint32_t x = 0;
  for (int i = 0; i < bytes; ++i)
    x |= static_cast<std::uint32_t>(v.at(at + static_cast<std::size_t>(i))) << (8 * i);
  return x;
}

class TessvoDeviceSettings : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    if (HasFatalFailure()) return;
    // Tests the last export of the struct, so a failed lookup stops here and not at a call through
    // a null pointer.
    ASSERT_NE(e.get_console, nullptr);
    plugin().cleardevice();
    auto two = TableDevice(kIp, Row(2), 0x10, 0x02000000, 0, 0, 1);
    auto one = TableDevice(kIp1, Row(1), 0x11, 0x02000000, 0, 0, 2);
    // The list passed to Start copies both devices, so the account has to be set on them before
    // that.
    for (auto* d : {&two, &one}) {
      d->user = "admin";
      d->password = kPassword;
    }
    Start({two, one});
    const char* list[] = {kIp, kIp1};
    // The search reports through OnRecord and fills the library's device list; an address that was
    // not searched is treated as unknown by the calls below.
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300), 0);
    Forget();
  }
  void Body(std::size_t device, std::uint8_t command, std::vector<std::uint8_t> body) {
    sim->Change(device, [&](plugins::testing::LegacyDevice& d) { d.udp_body[command] = std::move(body); });
  }
  // A family read answer: eight bytes the client skips, then the fields.
  void Family(std::size_t device, std::vector<std::uint8_t> fields) {
    std::vector<std::uint8_t> body(8, 0);
    body.insert(body.end(), fields.begin(), fields.end());
    // Family reads share the one reply slot 122, whichever setting is asked for. A test therefore
    // has to plant the right fields just before the getter or setter that reads them.
    Body(device, 122, std::move(body));
  }
  // The TCP requests of one command, in order.
  std::vector<std::vector<std::uint8_t>> Writes(std::uint8_t command) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : sim->requests()) {
      if (r.port == 4900 && !r.bytes.empty() && r.bytes[0] == command) out.push_back(r.bytes);
    }
    return out;
  }
  // The data of the last family write (after class and sub).
  std::vector<std::uint8_t> FamilyWrite(std::uint16_t sub) {
    std::vector<std::uint8_t> data;
    for (const auto& r : Writes(122)) {
      // The data starts at byte 12, after the class at 8 and the sub-command at 10. The size is
      // tested first because GetLe throws on a short frame. A later match replaces an earlier one,
      // and no match leaves the result empty.
      if (r.size() >= 12 && GetLe(r, 8, 2) == 2 && GetLe(r, 10, 2) == sub)
        data.assign(r.begin() + 12, r.end());
    }
    return data;
  }
  Exports e;
};

TEST_F(TessvoDeviceSettings, TimeZoneIndexesAndTheirOffsets) {
  struct Case {
    std::int32_t index;
    std::int32_t offset;
  };
  // Offsets are seconds from UTC: -16200 is four and a half hours behind and 43200 is twelve
  // ahead. The indexes do not follow the offsets in order, so 62 lies between others by offset
  // though it is the last index.
  const Case cases[] = {{20, 0}, {62, -16200}, {0, -39600}, {15, -12600}, {61, 43200}};
  for (const Case& c : cases) {
    sim->ClearRequests();
    EXPECT_EQ(e.set_zone(kIp1, kMac1, "admin", kPassword, c.index), 0) << c.index;
    auto writes = Writes(28);
    ASSERT_EQ(writes.size(), 1u) << c.index;
    // GetLe returns the unsigned word, so the cast brings back the sign: 0xFFFFC0B8 becomes
    // -16200.
    EXPECT_EQ(static_cast<std::int32_t>(GetLe(writes[0], 4, 4)), c.offset) << c.index;
    // The device counts zones from 1, so index 20 goes out as 21.
    EXPECT_EQ(GetLe(writes[0], 8, 4), static_cast<std::uint32_t>(c.index + 1)) << c.index;
  }
  // The getter gives the device's index as it stands (no 1 taken off).
  std::vector<std::uint8_t> zone;
  Le32(zone, 0);
  Le32(zone, 21);
  Body(1, 28, zone);
  EXPECT_EQ(e.get_zone(OnValue, kIp1, kMac1), 0);
  EXPECT_EQ(values, (std::vector<std::int32_t>{21}));

  // Indexes outside the table send nothing at all.
  ::testing::internal::CaptureStdout();
  // The table runs from 0 to 62, so -1 and 63 are its nearest outside neighbours.
  for (std::int32_t index : {-1, 63, 1000}) {
    sim->ClearRequests();
    EXPECT_EQ(e.set_zone(kIp1, kMac1, "admin", kPassword, index), 1) << index;
    // An empty log means the index is checked before the login, not just before the write.
    EXPECT_TRUE(sim->requests().empty()) << index;
  }
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("setSystemTimeZone error\n"), std::string::npos) << printed;
}

TEST_F(TessvoDeviceSettings, ClockAndTimeServer) {
  std::vector<std::uint8_t> clock;
  // The year counts from 1900 and the month from 0, so 124 and 4 read as 2024 and May. The third
  // word, 99, and the last, 500, do not show in the text; their odd values would stand out if they
  // did.
  for (std::uint32_t v : {124u, 4u, 99u, 7u, 9u, 3u, 0u, 500u}) Le16(clock, v);
  Body(0, 26, clock);
  EXPECT_EQ(e.get_date(OnText, kIp, kMac), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"2024/5/7 9:3:0:"}));

  const std::string server = "ntp-" + std::string(36, 's');  // the field's 40 characters
  std::vector<std::uint8_t> field(server.begin(), server.end());
  field.resize(40, 0);
  Body(0, 27, field);
  Forget();
  EXPECT_EQ(e.get_server(OnText, kIp, kMac), 0);
  // The stored name fills all 40 bytes and leaves no room for a terminator, so the getter hands
  // out the first 39 characters.
  EXPECT_EQ(texts, (std::vector<std::string>{server.substr(0, 39)}));

  sim->ClearRequests();
  EXPECT_EQ(e.set_server(kIp, kMac, "admin", kPassword, server.c_str()), 0);
  auto writes = Writes(27);
  ASSERT_EQ(writes.size(), 1u);
  // The setter, unlike the getter, uses the full 40 bytes, which follow a four-byte header.
  EXPECT_EQ(std::string(writes[0].begin() + 4, writes[0].begin() + 44), server);
  // A longer name is refused rather than sent cut.
  sim->ClearRequests();
  EXPECT_EQ(e.set_server(kIp, kMac, "admin", kPassword, (server + "x").c_str()), 1);
  EXPECT_TRUE(sim->requests().empty());

  // Unknown devices: the getters still call back, with empty texts and 0.
  ::testing::internal::CaptureStdout();
  Forget();
  EXPECT_EQ(e.get_date(OnText, "10.77.0.99", "001122AABB99"), -1);
  EXPECT_EQ(e.get_server(OnText, "10.77.0.99", "001122AABB99"), -1);
  EXPECT_EQ(e.get_zone(OnValue, "10.77.0.99", "001122AABB99"), -1);
  EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(values, (std::vector<std::int32_t>{0}));
  // A known device with a bad password makes the setter return 1, while the getters above return
  // -1 for an unknown device.
  EXPECT_EQ(e.set_server(kIp, kMac, "admin", "wrong", "pool"), 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  for (const char* line : {"getSystemDateTime error\n", "getSystemTimeServer error\n",
                           "getSystemTimeZone error\n", "setSystemTimeServer error\n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
  EXPECT_EQ(printed.find("wrong"), std::string::npos);
}

TEST_F(TessvoDeviceSettings, AddressFilterRules) {
  const std::int32_t modes[] = {1, 0, 1};
  const char* addresses[] = {"192.168.1.0", "10.0.0.1", "172.16.0.0"};
  const char* netmasks[] = {"255.255.255.0", "0.0.0.0", "255.240.0.0"};
  struct Case {
    std::int32_t second;
    std::uint32_t extra;
  };
  // The second flag goes out as 2 when it is exactly 1 and as 1 otherwise, so 5 counts as off.
  for (const Case& c : {Case{1, 2}, Case{0, 1}, Case{5, 1}}) {
    sim->ClearRequests();
    EXPECT_EQ(e.set_filter(kIp1, kMac1, "admin", kPassword, 1, c.second, modes, addresses, netmasks, 3), 0);
    auto writes = Writes(81);
    // One write per rule, then the closing one with the list enable and
    // the extra value.
    ASSERT_EQ(writes.size(), 17u);
    // The 17th write closes the list: the enable flag is at byte 4 and the extra value at bytes 6
    // and 7.
    EXPECT_EQ(writes[16][4], 1u);
    EXPECT_EQ(GetLe(writes[16], 6, 2), c.extra) << c.second;
    // A rule takes twelve bytes from offset 8: its mode as a 32-bit word, then address and netmask
    // in reading order.
    const std::vector<std::uint8_t> rule0 = {1, 0, 0, 0, 192, 168, 1, 0, 255, 255, 255, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(writes[0].begin() + 8, writes[0].begin() + 20), rule0);
    // Three rules were given, yet the other thirteen are written as zeroes, so nothing the device
    // held in those places remains.
    const std::vector<std::uint8_t> rule5(12, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(writes[5].begin() + 8, writes[5].begin() + 20), rule5);
  }
  // More rules than the list holds, or a missing text: -1, nothing sent.
  std::vector<std::int32_t> many_modes(17, 1);
  // Seventeen is one more than the sixteen rules a list holds.
  std::vector<const char*> many(17, "10.1.1.1");
  const char* with_gap[] = {"192.168.1.0", nullptr, "172.16.0.0"};
  sim->ClearRequests();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      e.set_filter(kIp1, kMac1, "admin", kPassword, 1, 0, many_modes.data(), many.data(), many.data(), 17),
      -1);
  EXPECT_EQ(e.set_filter(kIp1, kMac1, "admin", kPassword, 1, 0, modes, with_gap, netmasks, 3), -1);
  EXPECT_EQ(e.set_filter(kIp1, kMac1, "admin", kPassword, 1, 0, modes, addresses, netmasks, -1), -1);
  // These refusals print nothing, in contrast to a failed read, which prints its error line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(sim->requests().empty());

  // The read: extra value 3 gives the second flag 1; 16 calls in order.
  std::vector<std::uint8_t> body = {0, 2, 1, 3};
  // The reply carries two rules of twelve bytes after its four-byte head. The getter still has to
  // report sixteen, filling the rest with zeroes.
  Le32(body, 1);
  body.insert(body.end(), {192, 168, 1, 0, 255, 255, 255, 0});
  Le32(body, 0);
  body.insert(body.end(), {10, 0, 0, 1, 255, 0, 0, 0});
  Body(1, 81, body);
  EXPECT_EQ(e.get_filter(OnRule, kIp1, kMac1), 0);
  ASSERT_EQ(calls, 16);
  // The two list flags are repeated with each rule: {1, 1, index 0, mode 1}, then {1, 1, index 1,
  // mode 0}.
  EXPECT_EQ(std::vector<std::int32_t>(values.begin(), values.begin() + 8),
            (std::vector<std::int32_t>{1, 1, 0, 1, 1, 1, 1, 0}));
  EXPECT_EQ(values[4 * 15 + 2], 15);
  EXPECT_EQ(texts[0], "192.168.1.0/255.255.255.0");
  EXPECT_EQ(texts[1], "10.0.0.1/255.0.0.0");
  EXPECT_EQ(texts[2], "0.0.0.0/0.0.0.0");
  body[3] = 1;
  Body(1, 81, body);
  // OnRule appends, so without this values[1] would still be the 1 of the read before.
  Forget();
  EXPECT_EQ(e.get_filter(OnRule, kIp1, kMac1), 0);
  EXPECT_EQ(values[1], 0);

  // A failed read still calls back 16 times, with empty rules.
  ::testing::internal::CaptureStdout();
  Forget();
  EXPECT_EQ(e.get_filter(OnRule, "10.77.0.99", "001122AABB99"), -1);
  EXPECT_EQ(calls, 16);
  EXPECT_EQ(texts[15], "0.0.0.0/0.0.0.0");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("getIPFilter error\n"), std::string::npos);
}

TEST_F(TessvoDeviceSettings, SystemLogKeepsTheDevicesBits) {
  // The reply is a count of ports followed by one 32-bit word per port.
  std::vector<std::uint8_t> words;
  Le16(words, 2);
  Le32(words, 0x31);
  Le32(words, 0xF2);
  Family(0, words);
  // Host words 0x5 and 0x0: port 1 has switches one and three.
  const std::int32_t on[] = {1, 0};
  const std::int32_t off[] = {0, 0};
  EXPECT_EQ(e.set_log(kIp, kMac, "admin", kPassword, on, off, on, off, 2), 0);
  std::vector<std::uint8_t> sent = FamilyWrite(13);
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(GetLe(sent, 0, 2), 2u);
  // The low four bits come from the caller and the others from the device: 0x31 keeps 0x30 and
  // gains 0x5, giving 0x35. For port 2, 0xF2 keeps 0xF0 and gains nothing.
  EXPECT_EQ(GetLe(sent, 2, 4), 0x35u);
  EXPECT_EQ(GetLe(sent, 6, 4), 0xF0u);

  // Masks {0x1, 0x8} from {1, 0} in the first array and {0, 1} in the
  // fourth; values other than 1 leave their bit clear.
  Family(0, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::int32_t first[] = {1, 0};
  const std::int32_t fourth[] = {0, 1};
  // Both values are non-zero, so a plain truth test in the setter would wrongly set bit 1 on both
  // ports.
  const std::int32_t other[] = {2, -1};
  EXPECT_EQ(e.set_log(kIp, kMac, "admin", kPassword, first, other, off, fourth, 2), 0);
  sent = FamilyWrite(13);
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(GetLe(sent, 2, 4), 0x1u);
  EXPECT_EQ(GetLe(sent, 6, 4), 0x8u);

  // More entries than the two ports: -1, nothing sent.
  const std::int32_t three[] = {1, 1, 1};
  sim->ClearRequests();
  EXPECT_EQ(e.set_log(kIp, kMac, "admin", kPassword, three, three, three, three, 3), -1);
  EXPECT_TRUE(sim->requests().empty());

  // The read gives bit b of each word as pair b.
  words.clear();
  Le16(words, 2);
  Le32(words, 0x9);
  Le32(words, 0x2);
  Family(0, words);
  EXPECT_EQ(e.get_log(OnPairs, kIp, kMac, "admin", kPassword), 0);
  // 0x9 has bits 0 and 3, so port 1 is on in the first and fourth pair; 0x2 has bit 1, so port 2
  // is on in the second.
  EXPECT_EQ(values, (std::vector<std::int32_t>{1, 0, 0, 1, 0, 0, 1, 0}));
  ::testing::internal::CaptureStdout();
  Forget();
  // This getter takes a login and reports failure as 1, but it still calls back, with eight
  // zeroes.
  EXPECT_EQ(e.get_log(OnPairs, "10.77.0.99", "001122AABB99", "admin", kPassword), 1);
  EXPECT_EQ(values, (std::vector<std::int32_t>(8, 0)));
  EXPECT_EQ(e.set_log(kIp, kMac, "admin", "wrong", on, off, on, off, 2), 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("dll_getSystemLog error\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("setSystemLog error\n"), std::string::npos) << printed;
}

TEST_F(TessvoDeviceSettings, SyslogServerEntry) {
  std::vector<std::uint8_t> entry;
  Le16(entry, 1);  // count
  Le16(entry, 3);
  Le16(entry, 4);
  Le16(entry, 601);
  const std::string old = "old.example";
  entry.insert(entry.end(), old.begin(), old.end());
  // After the count an entry has 134 bytes: three 16-bit words and a text field of 128.
  entry.resize(2 + 134, 0);
  Family(1, entry);
  Forget();
  EXPECT_EQ(e.get_syslog(OnText, kIp1, kMac1, "admin", kPassword), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{old}));

  // 127 characters and a terminator fill the field exactly.
  const std::string server(127, 'l');
  EXPECT_EQ(e.set_syslog(kIp1, kMac1, "admin", kPassword, server.c_str(), 7, 9), 0);
  std::vector<std::uint8_t> sent = FamilyWrite(7);
  ASSERT_EQ(sent.size(), 2u + 134u);
  EXPECT_EQ(GetLe(sent, 0, 2), 1u);
  EXPECT_EQ(GetLe(sent, 2, 2), 7u);
  EXPECT_EQ(GetLe(sent, 4, 2), 9u);
  // The third word goes out as 514, the usual syslog port, although the device reported 601 above.
  EXPECT_EQ(GetLe(sent, 6, 2), 514u);
  EXPECT_EQ(std::string(sent.begin() + 8, sent.begin() + 8 + 127), server);
  EXPECT_EQ(sent.back(), 0u);
  // A text beyond the field is refused, not cut.
  sim->ClearRequests();
  // With 128 characters there is no byte left for the terminator.
  EXPECT_EQ(e.set_syslog(kIp1, kMac1, "admin", kPassword, (server + "x").c_str(), 7, 9), 1);
  EXPECT_TRUE(FamilyWrite(7).empty());
}

TEST_F(TessvoDeviceSettings, ConsoleFlags) {
  // 0x06 has bits 1 and 2 set. Bit 1 is the telnet switch and must follow the caller, whereas bit
  // 2 has to survive each write.
  Body(1, 25, {0x06, 0});
  struct Case {
    std::int32_t web, secure_web, telnet;
    std::uint8_t sent;
  };
  // Bit 7 always set, bit 2 the device's own.
  const Case cases[] = {{1, 1, 0, 0x95}, {0, 0, 5, 0x86}, {1, 0, 1, 0x87}, {0, 1, 1, 0x96}};
  // For {1, 1, 0} the byte is 0x80 + 0x04 + 0x01 for web + 0x10 for secure web = 0x95. In the
  // second case telnet is 5 and still sets 0x02, so any non-zero value seen here turns a switch
  // on.
  for (const Case& c : cases) {
    sim->ClearRequests();
    EXPECT_EQ(e.set_console(kIp1, kMac1, "admin", kPassword, c.web, c.secure_web, c.telnet), 0);
    auto writes = Writes(25);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0][4], c.sent) << c.web << c.secure_web << c.telnet;
  }
  // Word 0x12: web 0, secure web (0x10) 1, telnet (0x2) 1.
  Body(1, 25, {0x12, 0});
  EXPECT_EQ(e.get_console(OnThree, kIp1, kMac1), 0);
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 1, 1}));
  ::testing::internal::CaptureStdout();
  Forget();
  EXPECT_EQ(e.get_console(OnThree, "10.77.0.99", "001122AABB99"), 1);
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(e.set_console(kIp1, kMac1, "admin", "wrong", 1, 1, 1), 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("dll_getConsole error\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("setConsole error\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace plugins::tessvo
