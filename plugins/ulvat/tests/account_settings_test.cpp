// Login notification, account lockout and password policy through the shared library
// against stand-in gateways of both generations.
#include <cstring>
#include <string>
#include <vector>

#include "plugins/ulvat/tests/lab.hpp"

namespace plugins::ulvat {
namespace {

class UlvatNotification : public UlvatLab {
 protected:
  // The record of the last command 122 write of `key` the gateway received.
  std::vector<std::uint8_t> WrittenRecord(std::uint8_t key) const {
    std::vector<std::uint8_t> record;
    for (const auto& r : sim->requests()) {
      if (r.tcp && r.bytes.size() >= 12 && r.bytes[0] == 122 && r.bytes[10] == key) {
        record.assign(r.bytes.begin() + 12, r.bytes.end());
      }
    }
    return record;
  }
};

// What the read delivers: both texts of one call, as the lengths say.
std::vector<std::pair<std::string, std::string>> notices;
void OnNotice(const char* login, int login_length, const char* failure, int failure_length) {
  notices.emplace_back(std::string(login, static_cast<std::size_t>(login_length)),
                       std::string(failure, static_cast<std::size_t>(failure_length)));
}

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
  body.insert(body.end(), failure.begin(), failure.end());
  g.family_body[4] = body;
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);

  EXPECT_EQ(ULVAT(dll_get_notification_setting)(OnNotice, "ip", mac.c_str(), "admin", "secret1"), 0);
  EXPECT_TRUE(TcpCodes().empty());  // no login for the read
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "hello" + std::string(236, '\0'));
  EXPECT_EQ(notices[0].second, "bad" + std::string(238, '\0'));

  // A 300-character message goes out as its first 240.
  const std::string longer(300, 'm');
  EXPECT_EQ(ULVAT(dll_set_notification_setting)("ip", mac.c_str(), "admin", "secret1", longer.c_str(), "no"), 0);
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
    if (r.path == path && r.method != "GET") body = r.body;
  }
  EXPECT_NE(body.find("\"" + longer.substr(0, 256) + "\""), std::string::npos) << body;
  EXPECT_EQ(ULVAT(dll_get_notification_setting)(OnNotice, "ip", "0090E8000001", "admin", "moxa-Secret1"), 0)
      << LastError();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "welcome" + std::string(234, '\0'));
  EXPECT_EQ(notices[0].second, "go away" + std::string(234, '\0'));
}

std::vector<std::vector<std::string>> lockouts;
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
  ASSERT_GE(record.size(), 10u);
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
  EXPECT_EQ(policies[0],
            (std::vector<std::string>{"8", "Enable", "Disable", "Enable", "Disable", "Enable", "0"}));
  // Five 16-bit values go out: P1 to P5.
  EXPECT_EQ(ULVAT(dll_set_password_policy_setting)("ip", mac.c_str(), "admin", "secret1", 70000, 1, 1, 0, 1, 1, 90),
            0);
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
  EXPECT_EQ(policies[0],
            (std::vector<std::string>{"4464", "Disable", "Enable", "Disable", "Enable", "Enable", "90"}));
}

// The writes and reads of these settings, failed and successful, print
// neither the password nor the messages' credentials anywhere.
TEST_F(UlvatLockout, NoPasswordReachesAnyOutput) {
  auto g = Gateway("10.77.0.10", 1);
  g.password = "Pw-4711-secret";
  Start({g});
  Find("10.77.0.10");
  const std::string mac = MacText(g);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> errors;
  for (const char* password : {"Pw-4711-secret", "Pw-4711-wrong"}) {
    ULVAT(dll_set_account_lockout_setting)("ip", mac.c_str(), "admin", password, 1, 3, 600, 0, 0);
    errors.push_back(LastError());
    ULVAT(dll_set_password_policy_setting)("ip", mac.c_str(), "admin", password, 8, 0, 1, 1, 1, 0, 0);
    errors.push_back(LastError());
    ULVAT(dll_set_notification_setting)("ip", mac.c_str(), "admin", password, "hi", "no");
    errors.push_back(LastError());
    ULVAT(dll_set_accessibleIP)("ip", mac.c_str(), "admin", password, 1, 1, "1", "10.0.0.1", "255.0.0.0");
    errors.push_back(LastError());
  }
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("Pw-4711"), std::string::npos) << out;
  for (const auto& e : errors) EXPECT_EQ(e.find("Pw-4711"), std::string::npos) << e;
}

}  // namespace
}  // namespace plugins::ulvat
