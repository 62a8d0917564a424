// Login notification, management interface, account lockout, password policy
// and SNMP traps through the shared library
// against stand-in gateways of both generations.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

class UlvatNotification : public UlvatLab {
 protected:
  // The gateway of the test at 10.77.0.10: started and found the first
  // time, answering with the new settings after.
  void Serve(const plugins::testing::GatewayDevice& g) {
    if (!sim) {
      Start({g});
      Find("10.77.0.10");
      return;
    }
    sim.reset();
    // The reset above has to come first: the assignment by itself would construct the new
    // simulator while the old one was still there.
    sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
    ASSERT_EQ(sim->error(), "");
  }

  // The record of the last command 122 write of `key` the gateway received.
  std::vector<std::uint8_t> WrittenRecord(std::uint8_t key) const {
    std::vector<std::uint8_t> record;
    for (const auto& r : sim->requests()) {
      // Byte 10 of a command 122 frame holds the key and the record begins at byte 12. Each match
      // overwrites the one before, so the last write wins, and the result is empty when none was
      // received. A refused write is found as well, because it did arrive.
      if (r.tcp && r.bytes.size() >= 12 && r.bytes[0] == 122 && r.bytes[10] == key) {
        record.assign(r.bytes.begin() + 12, r.bytes.end());
      }
    }
    return record;
  }
};

// What the read delivers: both texts of one call, as the lengths say.
std::vector<std::pair<std::string, std::string>> notices;
// The lengths decide what is kept. These texts arrive padded with NUL characters, and building the
// strings from the pointers alone would hide the padding that the tests check.
void OnNotice(const char* login, int login_length, const char* failure, int failure_length) {
  notices.emplace_back(std::string(login, static_cast<std::size_t>(login_length)),
                       std::string(failure, static_cast<std::size_t>(failure_length)));
}

// A message on the wire is a 16-bit length, low byte first, and then its characters: "bad" becomes
// 03 00 62 61 64, and 240 characters start with f0 00. The length bytes hold no more than 65535.
std::vector<std::uint8_t> Pair(const std::string& text) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(text.size()), static_cast<std::uint8_t>(text.size() >> 8)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST_F(UlvatNotification, LegacyMessagesKeepToWhatTheDeviceReadsBack) {
  notices.clear();
  auto g = Gateway("10.77.0.10", 1);
  auto body = Pair("hello");
  auto failure = Pair("bad");
  // The two messages follow each other with no count in front. The second is found through the
  // length of the first.
  body.insert(body.end(), failure.begin(), failure.end());
  g.family_body[4] = body;
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);

  EXPECT_EQ(ULVAT(dll_get_notification_setting)(OnNotice, "ip", mac.c_str(), "admin", "secret1"), 0);
  EXPECT_TRUE(TcpCodes().empty());  // no login for the read
  ASSERT_EQ(notices.size(), 1u);
  // Each text is delivered with 241 characters whatever the message length: 5 and 236 here, 3 and
  // 238 for the failure text.
  EXPECT_EQ(notices[0].first, "hello" + std::string(236, '\0'));
  EXPECT_EQ(notices[0].second, "bad" + std::string(238, '\0'));

  // A 300-character message goes out as its first 240.
  const std::string longer(300, 'm');
  EXPECT_EQ(ULVAT(dll_set_notification_setting)("ip", mac.c_str(), "admin", "secret1", longer.c_str(), "no"), 0);
  // The length in front of the cut message must be 240 as well, not 300. With the old length the
  // device would take the second message for part of the first.
  auto expected = Pair(longer.substr(0, 240));
  auto second = Pair("no");
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(WrittenRecord(4), expected);

  // A device that stops answering: -1, nothing delivered.
  sim.reset();
  g.family_body.erase(4);
  sim = std::make_unique<plugins::testing::GatewaySimulator>(lab, std::vector{g});
  EXPECT_EQ(ULVAT(dll_get_notification_setting)(OnNotice, "ip", mac.c_str(), "admin", "secret1"), -1);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(ULVAT(dll_get_notification_setting)(OnNotice, "ip", "0090E8FFFFFF", "admin", "secret1"), -1);
}

TEST_F(UlvatNotification, SecureMessagesTakeTwoHundredFiftySix) {
  notices.clear();
  auto secure = FindSecure();
  const std::string path = "/api/v2/sdsci/rest-server/login-message";
  secure->SetReply("PATCH", path, {200, R"({"data":{}})", ""});
  secure->SetReply("GET", path,
                   {200, R"({"data":{"login_message":"welcome","login_failure_message":"go away"}})", ""});
  const std::string longer(300, 'm');
  EXPECT_EQ(ULVAT(dll_set_notification_setting)("ip", "0090E8000001", "admin", "moxa-Secret1", longer.c_str(), "x"), 0)
      << LastError();
  std::string body;
  for (const auto& r : secure->Requests()) {
    // The path serves both the write and the read, so the method tells them apart. If nothing was
    // written the body stays empty and the search below fails.
    if (r.path == path && r.method != "GET") body = r.body;
  }
  // The quotes on both sides make this an exact length check: 255 or 257 characters would not
  // match.
  EXPECT_NE(body.find("\"" + longer.substr(0, 256) + "\""), std::string::npos) << body;
  EXPECT_EQ(ULVAT(dll_get_notification_setting)(OnNotice, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0)
      << LastError();
  ASSERT_EQ(notices.size(), 1u);
  // The read pads to 241 characters here too, 7 and 234, although the write takes up to 256.
  EXPECT_EQ(notices[0].first, "welcome" + std::string(234, '\0'));
  EXPECT_EQ(notices[0].second, "go away" + std::string(234, '\0'));
}

std::vector<std::vector<std::string>> lockouts;
// The order of the five texts is switch, retries, lockout time, reset switch and reset period. It
// is the same for both generations, though the JSON of a secure device names the fields in another
// order.
void OnLockout(const char* a, int al, const char* b, int bl, const char* c, int cl, const char* d, int dl,
               const char* e, int el) {
  lockouts.push_back({std::string(a, static_cast<std::size_t>(al)), std::string(b, static_cast<std::size_t>(bl)),
                      std::string(c, static_cast<std::size_t>(cl)), std::string(d, static_cast<std::size_t>(dl)),
                      std::string(e, static_cast<std::size_t>(el))});
}

using UlvatLockout = UlvatNotification;

TEST_F(UlvatLockout, LegacyDevicesKeepNoResetCounter) {
  lockouts.clear();
  auto g = Gateway("10.77.0.10", 1);
  // The values are 16 bits wide, low byte first: 1 for the switch, 5 retries, and 2c 01 at bytes 6
  // and 7, which is 300. The reset texts come out as Disable and 0.
  g.family_body[6] = {1, 0, 5, 0, 0, 0, 0x2c, 0x01, 0, 0, 0, 0};
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  EXPECT_EQ(ULVAT(dll_get_account_lockout_setting)(OnLockout, "ip", mac.c_str(), "admin", "secret1"), 0);
  EXPECT_TRUE(TcpCodes().empty());
  ASSERT_EQ(lockouts.size(), 1u);
  EXPECT_EQ(lockouts[0], (std::vector<std::string>{"Enable", "5", "300", "Disable", "0"}));

  // Enable 5 goes as 5 in 16 bits; the reset counter stays at home.
  EXPECT_EQ(ULVAT(dll_set_account_lockout_setting)("ip", mac.c_str(), "admin", "secret1", 5, 3, 600, 1, 99), 0);
  auto record = WrittenRecord(6);
  // This check is fatal because the next line forms an iterator ten bytes into the record. Bytes
  // beyond the tenth are not compared.
  ASSERT_GE(record.size(), 10u);
  // The retries 3 are at bytes 2 and 3, and 600 is 58 02 at bytes 6 and 7. The arguments 1 and 99
  // for the reset counter leave no trace: bytes 4, 5, 8 and 9 are zero.
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin(), record.begin() + 10),
            (std::vector<std::uint8_t>{5, 0, 3, 0, 0, 0, 0x58, 0x02, 0, 0}));
  EXPECT_EQ(ULVAT(dll_set_account_lockout_setting)("ip", "0090E8FFFFFF", "admin", "secret1", 5, 3, 600, 1, 99), -1);
}

TEST_F(UlvatLockout, SecureDevicesTakeTheWholePolicy) {
  lockouts.clear();
  auto secure = FindSecure();
  const std::string path = "/api/v2/sdsci/rest-server/lockout-policy";
  secure->SetReply("PATCH", path, {200, R"({"data":{}})", ""});
  secure->SetReply("GET", path,
                   {200,
                    R"({"data":{"enable_lockout":true,"max_retry_times":5,"enable_reset_counter":false,)"
                    R"("reset_failure_period":10,"lockout_time":300}})",
                    ""});
  // The switches are given as 5 and 2 and both must be sent as true, so a value other than 1
  // counts as on. The legacy write above passes its 5 through as a number instead.
  EXPECT_EQ(ULVAT(dll_set_account_lockout_setting)("ip", "0090E8000001", "admin", "moxa-Secret1", 5, 3, 600, 2, 99),
            0)
      << LastError();
  std::string body;
  for (const auto& r : secure->Requests()) {
    if (r.path == path && r.method != "GET") body = r.body;
  }
  for (const char* sent : {"\"enable_lockout\":true", "\"max_retry_times\":3", "\"enable_reset_counter\":true",
                           "\"reset_failure_period\":99", "\"lockout_time\":600"}) {
    EXPECT_NE(body.find(sent), std::string::npos) << sent << " in " << body;
  }
  EXPECT_EQ(ULVAT(dll_get_account_lockout_setting)(OnLockout, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0);
  ASSERT_EQ(lockouts.size(), 1u);
  EXPECT_EQ(lockouts[0], (std::vector<std::string>{"Enable", "5", "300", "Disable", "10"}));
}

std::vector<std::vector<std::string>> policies;
// Seven texts come in one call: minimum length, the legacy switch, digit, mixed case, special
// character, lifetime switch and lifetime. The lambda cuts each one by its own length.
void OnPolicy(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3, const char* t4, int l4,
              const char* t5, int l5, const char* t6, int l6, const char* t7, int l7) {
  auto s = [](const char* t, int l) { return std::string(t, static_cast<std::size_t>(l)); };
  policies.push_back({s(t1, l1), s(t2, l2), s(t3, l3), s(t4, l4), s(t5, l5), s(t6, l6), s(t7, l7)});
}

TEST_F(UlvatLockout, LegacyPasswordPolicy) {
  policies.clear();
  auto g = Gateway("10.77.0.10", 1);
  g.family_body[5] = {6, 0, 8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};  // count 6: 8, switch, digit, -, special, lifetime
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  EXPECT_EQ(ULVAT(dll_get_password_policy_setting)(OnPolicy, "ip", mac.c_str(), "admin", "secret1"), 0);
  ASSERT_EQ(policies.size(), 1u);
  // The six values behind the count map to the first six texts in order: 8, then 1, 0, 1, 0, 1 as
  // Enable or Disable. The record has no seventh value, and the last text is 0.
  EXPECT_EQ(policies[0],
            (std::vector<std::string>{"8", "Enable", "Disable", "Enable", "Disable", "Enable", "0"}));
  // Five 16-bit values go out: P1 to P5.
  EXPECT_EQ(ULVAT(dll_set_password_policy_setting)("ip", mac.c_str(), "admin", "secret1", 70000, 1, 1, 0, 1, 1, 90),
            0);
  // The leading 5 is the count. 70000 is 0x11170, of which the low 16 bits 0x1170 go out as 70 11.
  // The lifetime switch 1 and the lifetime 90 are not part of the record.
  EXPECT_EQ(WrittenRecord(5), (std::vector<std::uint8_t>{5, 0, 0x70, 0x11, 1, 0, 1, 0, 0, 0, 1, 0}));
}

TEST_F(UlvatLockout, SecurePasswordPolicy) {
  policies.clear();
  auto secure = FindSecure();
  const std::string path = "/api/v2/sdsci/account-mgmt/password-policy";
  secure->SetReply("PATCH", path, {200, R"({"data":{}})", ""});
  secure->SetReply("GET", path,
                   {200,
                    R"({"data":{"strength":{"password_min_len":70000,"enable_one_digit":true,)"
                    R"("enable_mixed_case_letters":false,"enable_special_character":true},)"
                    R"("lifetime":{"enable_lifetime":true,"lifetime_timeout":90}}})",
                    ""});
  // The argument 77 stands where a legacy device has its switch, and it is a number that occurs in
  // no other value sent, so a plain search of the body can show its absence. The 3 for the special
  // character has to become true.
  EXPECT_EQ(ULVAT(dll_set_password_policy_setting)("ip", "0090E8000001", "admin", "moxa-Secret1", 8, 77, 1, 0, 3, 0,
                                                   30),
            0)
      << LastError();
  std::string body;
  for (const auto& r : secure->Requests()) {
    if (r.path == path && r.method != "GET") body = r.body;
  }
  for (const char* sent : {"\"password_min_len\":8", "\"enable_one_digit\":true", "\"enable_mixed_case_letters\":false",
                           "\"enable_special_character\":true", "\"enable_lifetime\":false", "\"lifetime_timeout\":30"}) {
    EXPECT_NE(body.find(sent), std::string::npos) << sent << " in " << body;
  }
  EXPECT_EQ(body.find("77"), std::string::npos) << body;  // the legacy switch is not sent
  EXPECT_EQ(ULVAT(dll_get_password_policy_setting)(OnPolicy, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0);
  ASSERT_EQ(policies.size(), 1u);
  // The minimum length is cut to 16 bits on the read too: 70000 - 65536 = 4464. The second text is
  // Disable, as the reply has no field for the legacy switch.
  EXPECT_EQ(policies[0],
            (std::vector<std::string>{"4464", "Disable", "Enable", "Disable", "Enable", "Enable", "90"}));
}

std::vector<std::vector<std::string>> consoles;
// The thirteen texts arrive in one call. Besides the switches they hold two numbers, the third
// text and the last one, and the rest read Enable or Disable.
void OnConsole(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3, const char* t4, int l4,
               const char* t5, int l5, const char* t6, int l6, const char* t7, int l7, const char* t8, int l8,
               const char* t9, int l9, const char* t10, int l10, const char* t11, int l11, const char* t12, int l12,
               const char* t13, int l13) {
  auto s = [](const char* t, int l) { return std::string(t, static_cast<std::size_t>(l)); };
  consoles.push_back({s(t1, l1), s(t2, l2), s(t3, l3), s(t4, l4), s(t5, l5), s(t6, l6), s(t7, l7), s(t8, l8),
                      s(t9, l9), s(t10, l10), s(t11, l11), s(t12, l12), s(t13, l13)});
}

using UlvatManagement = UlvatNotification;

// Both session values come back from a legacy device; B shows only when A
// allows sessions.
TEST_F(UlvatManagement, LegacyReadShowsBothSessionValues) {
  // The first value of the record varies while the second stays 15. With 3 and 1 the third text is
  // 15, with 0 it is N/A.
  struct Case {
    std::uint8_t a;
    const char* limit;
  };
  for (const Case& c : {Case{3, "15"}, Case{1, "15"}, Case{0, "N/A"}}) {
    SCOPED_TRACE(c.limit + std::to_string(c.a));
    consoles.clear();
    auto g = Gateway("10.77.0.10", 1);
    // The record is the count 2 and two 16-bit values, low byte first.
    g.family_body[10] = {2, 0, c.a, 0, 15, 0};
    // The two bytes form 0x0413, low byte first. Its bits 0x1, 0x10, 0x2 and 0x400 make the first,
    // second, eighth and eleventh texts Enable.
    g.udp_body[25] = {0x13, 0x04};  // HTTP, bit 0x2, HTTPS, LLDP
    Serve(g);
    const std::string mac = MacText(g);
    EXPECT_EQ(ULVAT(dll_get_management_interface_setting)(OnConsole, "ip", mac.c_str(), "admin", "secret1"), 0)
        << LastError();
    EXPECT_TRUE(TcpCodes().empty());  // no login for the read
    ASSERT_EQ(consoles.size(), 1u);
    EXPECT_EQ(consoles[0], (std::vector<std::string>{"Enable", "Enable", c.limit, "Disable", "Disable", "Disable",
                                                     "Disable", "Enable", "Disable", "Disable", "Enable", "Disable",
                                                     "0"}));
  }
}

TEST_F(UlvatManagement, LegacyWriteSendsBothValuesAndTheSwitches) {
  struct Case {
    bool refuse_limits;
    int result;
  };
  for (const Case& c : {Case{false, 0}, Case{true, -1}}) {
    SCOPED_TRACE(c.refuse_limits);
    auto g = Gateway("10.77.0.10", 1);
    // Key 10 holds the session values, so the refusal hits that write alone and the switches can
    // still be accepted. The call must return -1 even so.
    if (c.refuse_limits) {
      g.refused_keys = {10};
      g.refused_status = 4;
    }
    Serve(g);
    const std::string mac = MacText(g);
    // Ping and the SD card (0x100, 0x800) next to HTTP and HTTPS.
    EXPECT_EQ(ULVAT(dll_set_management_interface_setting)("ip", mac.c_str(), "admin", "secret1", 0x911, 70000, 30),
              c.result);
    // A as its low 16 bits (70000 is 4464), then B.
    EXPECT_EQ(WrittenRecord(10), (std::vector<std::uint8_t>{2, 0, 0x70, 0x11, 30, 0}));
    // The switches are written after the session values, whatever those gave.
    auto codes = TcpCodes();
    // The second search starts where the first 122 was found. A command 25 sent earlier than that
    // would not count, which is how the order of the two writes is checked.
    auto limits = std::find(codes.begin(), codes.end(), 122);
    ASSERT_NE(limits, codes.end());
    EXPECT_NE(std::find(limits, codes.end(), 25), codes.end());
    // The switches keep their upper byte on the wire.
    std::vector<std::uint8_t> console;
    for (const auto& r : sim->requests()) {
      if (r.tcp && !r.bytes.empty() && r.bytes[0] == 25) console = r.bytes;
    }
    // The last two bytes are the switches 0x0911 with the low byte first. Dropping the upper byte
    // would lose both 0x100 and 0x800.
    EXPECT_EQ(console, (std::vector<std::uint8_t>{25, 1, 0, 2, 0x11, 0x09}));
  }
  EXPECT_EQ(ULVAT(dll_set_management_interface_setting)("ip", "0090E8FFFFFF", "admin", "secret1", 0x11, 1, 1), -1);
}

// The service list of a secure device in its versioned form, every switch on
// but HTTPS and gratuitous ARP.
constexpr char kServiceList[] =
    R"({"data":{"software":[{"service":"webHTTPs","enable":false},{"service":"serialConsole","enable":true},)"
    R"({"service":"snmpAgent","enable":true},{"service":"zorvUtility","enable":true},)"
    R"({"service":"WINS","enable":true},{"service":"gratuitousARP","enable":false}],)"
    R"("hardware":[{"service":"beeper","enable":true},{"service":"resetBtn","enable":true}]}})";

// The write has to start from the list the device gives, change the services it has an argument
// bit for and send the others back as they were. A list built from the argument alone would lose
// the serial console, WINS and the beeper.
TEST_F(UlvatManagement, SecureWriteKeepsTheSwitchesItDoesNotName) {
  for (bool refuse_limits : {false, true}) {
    SCOPED_TRACE(refuse_limits);
    auto secure = FindSecure();
    const std::string base = "/api/v2/sdsci";
    secure->SetReply("GET", base + "/system/service", {200, kServiceList, ""});
    secure->SetReply("PATCH", base + "/system/service", {200, R"({"data":{}})", ""});
    // The second round refuses the session values. The checks of the service body below run in
    // both rounds, so the switches must be written even when the call returns -1.
    secure->SetReply("PATCH", base + "/rest-server/login-session",
                     refuse_limits ? plugins::testing::SecureReply{400, R"({"error":{"code":1}})", ""}
                                   : plugins::testing::SecureReply{200, R"({"data":{}})", ""});
    // 0x11 has the bits of HTTP and HTTPS and no others. HTTPS therefore goes from off to on,
    // while the SNMP agent, the utility and the reset button go from on to off.
    EXPECT_EQ(ULVAT(dll_set_management_interface_setting)("ip", "0090E8000001", "admin", "moxa-Secret1", 0x11, 70000,
                                                          30),
              refuse_limits ? -1 : 0)
        << LastError();
    std::string limits, services;
    for (const auto& r : secure->Requests()) {
      // The service list is read and written under one path, so the reads are skipped before the
      // bodies are kept.
      if (r.method == "GET") continue;
      if (r.path == base + "/rest-server/login-session") limits = r.body;
      if (r.path == base + "/system/service") services = r.body;
    }
    EXPECT_NE(limits.find("\"max_login_user\":4464"), std::string::npos) << limits;
    EXPECT_NE(limits.find("\"auto_logout_time\":30"), std::string::npos) << limits;
    // HTTPS on; the named switches off; serial console, WINS, gratuitous ARP
    // and beeper as the device listed them.
    for (const char* sent :
         {R"({"service":"webHTTPs","enable":true})", R"({"service":"snmpAgent","enable":false})",
          R"({"service":"zorvUtility","enable":false})", R"({"service":"resetBtn","enable":false})",
          R"({"service":"serialConsole","enable":true})", R"({"service":"WINS","enable":true})",
          R"({"service":"gratuitousARP","enable":false})", R"({"service":"beeper","enable":true})"}) {
      EXPECT_NE(services.find(sent), std::string::npos) << sent << " in " << services;
    }
  }
}

TEST_F(UlvatManagement, SecureReadNeverShowsLegacyBits) {
  consoles.clear();
  auto secure = FindSecure();
  const std::string base = "/api/v2/sdsci";
  secure->SetReply("GET", base + "/system/service",
                   {200,
                    R"({"data":{"software":[{"service":"webHTTPs","enable":false},)"
                    R"({"service":"snmpAgent","enable":true},{"service":"zorvUtility","enable":true},)"
                    R"({"service":"lldp","enable":true}],"hardware":[{"service":"resetBtn","enable":true}]}})",
                    ""});
  // The two session values become the third and the last text, 5 and 10.
  secure->SetReply("GET", base + "/rest-server/login-session",
                   {200, R"({"data":{"max_login_user":5,"auto_logout_time":10}})", ""});
  EXPECT_EQ(ULVAT(dll_get_management_interface_setting)(OnConsole, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0)
      << LastError();
  ASSERT_EQ(consoles.size(), 1u);
  // HTTP and HTTPS off, the utility command service, reset button, SNMP agent
  // and LLDP on; 0x20, 0x4 and 0x2 always off.
  EXPECT_EQ(consoles[0], (std::vector<std::string>{"Disable", "Disable", "5", "Enable", "Enable", "Disable",
                                                   "Disable", "Disable", "Disable", "Enable", "Enable", "Disable",
                                                   "10"}));
  // The service list can still be read, and just the session request fails now. Half a result is
  // not delivered: the call returns -1 and the callback count stays at one.
  secure->SetReply("GET", base + "/rest-server/login-session", {500, "", ""});
  EXPECT_EQ(ULVAT(dll_get_management_interface_setting)(OnConsole, "ip", "0090E8000001", "admin", "moxa-Secret1"),
            -1);
  EXPECT_EQ(consoles.size(), 1u);
}

std::vector<std::vector<std::string>> traps;
// The order of the texts is switch, address, version and community. The switch comes from command
// 82 and the other three from the row, so one call combines two answers of the device.
void OnTrap(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3, const char* t4, int l4) {
  auto s = [](const char* t, int l) { return std::string(t, static_cast<std::size_t>(l)); };
  traps.push_back({s(t1, l1), s(t2, l2), s(t3, l3), s(t4, l4)});
}

using UlvatTrap = UlvatNotification;

// A trap receiver row as the device keeps it.
std::vector<std::uint8_t> TrapRow(std::uint16_t version, const std::string& community, const std::string& address,
                                  std::uint8_t marker = 0) {
  // The row is 194 bytes: the version in bytes 0 and 1, low byte first, the community from 2, the
  // address from 34 and the marker at 162. The copies do not check lengths, so a community may
  // have at most 32 characters before it runs into the address. Unused bytes stay zero.
  std::vector<std::uint8_t> row(194, 0);
  row[0] = static_cast<std::uint8_t>(version);
  row[1] = static_cast<std::uint8_t>(version >> 8);
  std::copy(community.begin(), community.end(), row.begin() + 2);
  std::copy(address.begin(), address.end(), row.begin() + 34);
  row[162] = marker;
  return row;
}

// The automatic-warning record of the last command 82 write.
std::vector<std::uint8_t> WrittenWarnings(const plugins::testing::GatewaySimulator& sim) {
  std::vector<std::uint8_t> record;
  for (const auto& r : sim.requests()) {
    // The eight bytes of the record start at byte 4 of the frame, which is why 12 bytes are the
    // minimum. Later writes replace earlier ones, and the result is empty if there was none.
    if (r.tcp && r.bytes.size() >= 12 && r.bytes[0] == 82) record.assign(r.bytes.begin() + 4, r.bytes.begin() + 12);
  }
  return record;
}

TEST_F(UlvatTrap, ReadGivesSwitchAddressVersionCommunity) {
  struct Case {
    std::uint16_t version;
    std::uint8_t warning_byte;
    std::vector<std::string> texts;
  };
  // The trap switch is bit 0x04 of byte 4. 0x04 has nothing but that bit and 0xFB has all the
  // others, so the two values show that the remaining bits do not influence the text. Version 5
  // has no name and reads as N/A while the rest of the row is still delivered.
  const Case cases[] = {
      {0, 0x04, {"Enable", "10.0.0.9", "v1", "public"}},
      {1, 0xFB, {"Disable", "10.0.0.9", "v2c", "public"}},
      {5, 0x04, {"Enable", "10.0.0.9", "N/A", "public"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    traps.clear();
    auto g = Gateway("10.77.0.10", 1);
    auto body = TrapRow(c.version, "public", "10.0.0.9");
    // The row count goes in front, 16 bits with the low byte first. The answer 0, 0 further down
    // is the same record without rows.
    body.insert(body.begin(), {1, 0});
    g.family_body[8] = body;
    g.udp_body[82] = {0, 0, 0, 0, c.warning_byte, 0, 0, 0};
    Serve(g);
    const std::string mac = MacText(g);
    EXPECT_EQ(ULVAT(dll_get_trap)(OnTrap, "ip", mac.c_str()), 0) << LastError();
    EXPECT_TRUE(TcpCodes().empty());  // no login for the read
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0], c.texts);
  }
  // No row: -1 and no callback; an unknown device likewise.
  auto g = Gateway("10.77.0.10", 1);
  g.family_body[8] = {0, 0};
  Serve(g);
  traps.clear();
  EXPECT_EQ(ULVAT(dll_get_trap)(OnTrap, "ip", MacText(g).c_str()), -1);
  EXPECT_EQ(ULVAT(dll_get_trap)(OnTrap, "ip", "0090E8FFFFFF"), -1);
  EXPECT_TRUE(traps.empty());
}

TEST_F(UlvatTrap, WriteSendsTheRowAndOnlyTheTrapBit) {
  struct Case {
    int on;
    int version;
    bool refuse_row;
    std::uint8_t warning_byte;  // byte 4 written back
    int result;
  };
  // The write must change bit 0x04 and nothing else. In the first case 0xFB becomes 0xFF, in the
  // other two 0xFF becomes 0xFB.
  const Case cases[] = {
      {1, 5, false, 0xFF, 0},
      {2, 1, false, 0xFB, 0},  // only 1 switches traps on
      {0, 0, true, 0xFB, -1},  // a refused row still sets the switch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    auto g = Gateway("10.77.0.10", 1);
    // Byte 4 starts opposite to what the write asks for.
    const std::uint8_t before = c.on == 1 ? 0xFB : 0xFF;
    // The other seven bytes all differ, so a record that was rebuilt or shifted instead of read
    // and sent back would show in the comparison.
    g.udp_body[82] = {0x11, 0x22, 0x33, 0x44, before, 0x66, 0x77, 0x88};
    if (c.refuse_row) {
      g.refused_keys = {8};
      g.refused_status = 4;
    }
    Serve(g);
    const std::string mac = MacText(g);
    EXPECT_EQ(ULVAT(dll_set_trap)("ip", mac.c_str(), "admin", "secret1", c.on, "10.0.0.9", "public", c.version),
              c.result);
    // The version goes into the row as given, 5 included, although the read has no name for it.
    auto expected = TrapRow(static_cast<std::uint16_t>(c.version), "public", "10.0.0.9");
    expected.insert(expected.begin(), {1, 0});
    EXPECT_EQ(WrittenRecord(8), expected);
    EXPECT_EQ(WrittenWarnings(*sim), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, c.warning_byte, 0x66, 0x77,
                                                                0x88}));
  }
  EXPECT_EQ(ULVAT(dll_set_trap)("ip", "0090E8FFFFFF", "admin", "secret1", 1, "10.0.0.9", "public", 1), -1);
}

// A device of credential encryption version 2 gets the row marked for an
// encrypted community: its community never crosses the network in clear.
TEST_F(UlvatTrap, EncryptingDevicesNeverSeeTheCommunityInClear) {
  auto g = Gateway("10.77.0.10", 1);
  // The body of command 3 tells the library how the device encrypts. It has to be in place before
  // Start, because the list search below is what records it.
  g.udp_body[3] = SecurityBody({0, 0, 1, 0}, "SecurityView\tVRK4180V1\r\nEncryptionVer\tV1\r\n");
  g.udp_body[82] = {0, 0, 0, 0, 0, 0, 0, 0};
  Start({g});
  // A list search records the device's security view.
  const char* list[] = {"10.77.0.10"};
  ASSERT_EQ(ULVAT(dll_unicast_search_list)(nullptr, list, 1, 1, 200), 0);
  const std::string mac = MacText(g);
  // The result is not checked. What counts here is what crossed the network, whether the write
  // succeeded or not.
  ULVAT(dll_set_trap)("ip", mac.c_str(), "admin", "secret1", 1, "10.0.0.9", "Comm-4711", 1);
  EXPECT_EQ(TcpCodes().front(), 0);  // the login went out
  auto record = WrittenRecord(8);
  if (!record.empty()) {
    // The 2 skips the row count in front of the row, and 162 is the place of the marker within it.
    EXPECT_EQ(record.at(2 + 162), 2);
  }
  // All requests are searched, UDP as well as TCP and not just command 122, so the community may
  // not appear in the login or in any other frame either.
  for (const auto& r : sim->requests()) {
    const std::string bytes(r.bytes.begin(), r.bytes.end());
    EXPECT_EQ(bytes.find("Comm-4711"), std::string::npos);
  }
}

// The row such a device keeps, encrypted community and marker 2, reads back
// with the community in clear.
TEST_F(UlvatTrap, EncryptedRowReadsBackWithItsCommunity) {
  auto g = Gateway("10.77.0.10", 1);
  g.udp_body[3] = SecurityBody({0, 0, 1, 0}, "SecurityView\tVRK4180V1\r\nEncryptionVer\tV1\r\n");
  g.udp_body[82] = {0, 0, 0, 0, 0, 0, 0, 0};
  Start({g});
  const char* list[] = {"10.77.0.10"};
  ASSERT_EQ(ULVAT(dll_unicast_search_list)(nullptr, list, 1, 1, 200), 0);
  const std::string mac = MacText(g);
  ASSERT_EQ(ULVAT(dll_set_trap)("ip", mac.c_str(), "admin", "secret1", 1, "10.0.0.9", "Comm-4711", 1), 0)
      << LastError();
  auto record = WrittenRecord(8);
  // The record is the row count and one full row. The size is checked with a fatal assertion
  // because the next lines read at fixed places.
  ASSERT_EQ(record.size(), 2u + 194u);
  EXPECT_EQ(record[2 + 162], 2);
  // The community field begins after the count and the version, 2 and 2 bytes, and is 32 bytes
  // long. The whole field is searched, not just its start.
  const std::string community(record.begin() + 4, record.begin() + 36);
  EXPECT_EQ(community.find("Comm-4711"), std::string::npos);

  // The device answers the read with what it was sent.
  g.family_body[8] = record;
  g.udp_body[82] = {0, 0, 0, 0, 0x04, 0, 0, 0};
  // Serve exchanges the simulator without a new search, so the security view recorded above still
  // applies to the read.
  Serve(g);
  traps.clear();
  // This call takes neither a user name nor a password. The clear community has to come from the
  // row and from what the library already holds about the device.
  EXPECT_EQ(ULVAT(dll_get_trap)(OnTrap, "ip", mac.c_str()), 0) << LastError();
  ASSERT_EQ(traps.size(), 1u);
  EXPECT_EQ(traps[0], (std::vector<std::string>{"Enable", "10.0.0.9", "v2c", "Comm-4711"}));
}

// The writes and reads of these settings, failed and successful, on both
// generations, print neither the user name, the password nor a community
// anywhere: not in standard output, not in the debugger output (standard
// error here) and not in the last error text.
TEST_F(UlvatLockout, NoSecretReachesAnyOutput) {
  auto g = Gateway("10.77.0.10", 1);
  g.user = "Pw-4711-user";
  g.password = "Pw-4711-secret";
  // The stored row carries a community of its own, so the trap read, which gets no credentials, is
  // tested for leaks too.
  g.family_body[8] = [] {
    auto row = TrapRow(1, "Pw-4711-stored", "10.0.0.9");
    row.insert(row.begin(), {1, 0});
    return row;
  }();
  g.udp_body[82] = {0, 0, 0, 0, 0, 0, 0, 0};
  Start({g});
  Find("10.77.0.10");
  plugins::testing::SecureDeviceConfig config;
  config.model = "Dravel RK-6100";
  config.account = "Pw-4711-user";
  config.password = "Pw-4711-secret";
  auto secure = StartSecure(config);
  const char* list[] = {"127.0.0.1"};
  // The legacy gateway was found above. This search adds the secure device on the loopback
  // address, so both are known before the capture begins.
  ASSERT_EQ(ULVAT(dll_unicast_search_list)(nullptr, list, 1, 1, 0), 0);
  const std::string mac = MacText(g);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> errors;
  // Two devices with a right and a wrong password give four rounds of twelve calls. The results
  // are ignored, since success and failure must both stay silent.
  for (const char* device : {mac.c_str(), "0090E8000001"}) {
    for (const char* password : {"Pw-4711-secret", "Pw-4711-wrong"}) {
      const char* user = "Pw-4711-user";
      ULVAT(dll_set_account_lockout_setting)("ip", device, user, password, 1, 3, 600, 0, 0);
      // The error text is taken after each call, because a later failure may replace it and a leak
      // would go unnoticed.
      errors.push_back(LastError());
      ULVAT(dll_get_account_lockout_setting)(nullptr, "ip", device, user, password);
      errors.push_back(LastError());
      ULVAT(dll_set_password_policy_setting)("ip", device, user, password, 8, 0, 1, 1, 1, 0, 0);
      errors.push_back(LastError());
      ULVAT(dll_get_password_policy_setting)(nullptr, "ip", device, user, password);
      errors.push_back(LastError());
      ULVAT(dll_set_notification_setting)("ip", device, user, password, "hi", "no");
      errors.push_back(LastError());
      ULVAT(dll_get_notification_setting)(nullptr, "ip", device, user, password);
      errors.push_back(LastError());
      ULVAT(dll_set_management_interface_setting)("ip", device, user, password, 0x11, 3, 15);
      errors.push_back(LastError());
      ULVAT(dll_get_management_interface_setting)(nullptr, "ip", device, user, password);
      errors.push_back(LastError());
      ULVAT(dll_set_accessibleIP)("ip", device, user, password, 1, 1, "1", "10.0.0.1", "255.0.0.0");
      errors.push_back(LastError());
      ULVAT(dll_get_accessibleIP)(nullptr, "ip", device, user, password);
      errors.push_back(LastError());
      ULVAT(dll_set_trap)("ip", device, user, password, 1, "10.0.0.9", "Pw-4711-community", 1);
      errors.push_back(LastError());
      ULVAT(dll_get_trap)(nullptr, "ip", device);
      errors.push_back(LastError());
    }
  }
  // Fetching the captured texts also ends the capture. It comes before the checks so that their
  // own failure messages reach the real output.
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("Pw-4711"), std::string::npos) << out;
  for (const auto& e : errors) EXPECT_EQ(e.find("Pw-4711"), std::string::npos) << e;
  // The right account reached both devices: the legacy one logged in.
  EXPECT_GT(sim->logins(0), 0);
}

}  // namespace
}  // namespace plugins::ulvat
