// Account, identity and SNMP agent settings of secure devices through the
// exports of the loaded library, against a secure stand-in.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

// The handle is declared first because members are initialised in declaration order, so it is
// ready before the exports below it. A new export belongs after it.
struct Exports {
  void* handle = Loaded().handle;
  TESSVO_EXPORT(set_policy, dll_setPasswordPolicyG2);
  TESSVO_EXPORT(get_policy, dll_getPasswordPolicyG2);
  TESSVO_EXPORT(set_notes, dll_setLoginNotification_G2);
  TESSVO_EXPORT(get_notes, dll_getLoginNotification_G2);
  TESSVO_EXPORT(set_info, dll_setSystemInfo_G2);
  TESSVO_EXPORT(get_info, dll_getSystemInfo_G2);
  TESSVO_EXPORT(set_session, dll_setSessionControl_G2);
  TESSVO_EXPORT(get_session, dll_getSessionControl_G2);
  TESSVO_EXPORT(set_agent, dll_setSNMPAgent_G2);
  TESSVO_EXPORT(get_agent, dll_getSNMPAgent_G2);
};

// What the callbacks saw.
std::vector<std::string> texts;
// Integers of the latest callback, in the order that callback stores them. OnTexts does not touch
// them, so old figures stay until another callback assigns or Forget runs.
std::vector<std::int32_t> values;
// Counts callbacks of every kind since the last Forget. It shows that a callback really ran where
// the values or texts alone would look the same as before.
int calls = 0;
// The characters are copied into strings, so a check made after the export has returned does not
// depend on the library's buffers. Building a string from a null pointer is not allowed, so a
// failed read has to hand over empty texts, not null.
void OnTexts(const char* a, const char* b) {
  ++calls;
  texts = {a, b};
}
void OnTwo(std::int32_t a, std::int32_t b) {
  ++calls;
  values = {a, b};
}
// Assigning replaces what an earlier callback left, so the size of the vector is checked along
// with its contents: six figures, no more.
void OnSix(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e, std::int32_t f) {
  ++calls;
  values = {a, b, c, d, e, f};
}
// The parameters mix integers and texts, which are stored apart. The positions in the two vectors
// therefore differ from the positions in the parameter list, and expected lists must follow the
// stored order.
void OnAgent(std::int32_t version, const char* contact, const char* location, const char* read_community,
             const char* write_community, const char* account, std::int32_t authority,
             std::int32_t auth_enabled, std::int32_t auth_type, const char* auth_password,
             std::int32_t privacy_enabled, std::int32_t privacy_type, const char* privacy_password,
             std::int32_t m1, std::int32_t m2, std::int32_t m3, std::int32_t m4, std::int32_t m5,
             std::int32_t m6) {
  ++calls;
  // The six trailing figures m1 to m6 land at positions 6 to 11, after version, authority and the
  // two pairs for authentication and privacy.
  values = {version, authority, auth_enabled, auth_type, privacy_enabled, privacy_type, m1, m2,
            m3,      m4,        m5,           m6};
  // The account is at position 4, which the failed read in AgentReadsTheFirstUser looks up by
  // number. Adding a text before it would shift that check.
  texts = {contact, location, read_community, write_community, account, auth_password, privacy_password};
}
// Clears the shared results so that a later check cannot pass on what an earlier call left behind.
// These variables outlive the fixture object, so SetUp calls it as well.
void Forget() {
  calls = 0;
  texts.clear();
  values.clear();
}

// Looks for a part anywhere in the text, so the checks on request bodies do not depend on the
// order in which the library writes the JSON members.
bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

constexpr const char* kIp = "127.0.0.2";
constexpr const char* kMac = "0090E8000001";

// Puts a legacy and a secure device on the list of the loaded library, then lets a test script the
// secure one's replies, call an export and inspect either the callback results or the recorded
// requests.
class TessvoSecureAccount : public TessvoLab {
 protected:
  // The order matters: both devices must be running before the search, and the search must have
  // found them before an export can be asked about them. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    TessvoLab::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // set-up would go on with a half-built lab.
    if (HasFatalFailure()) return;
    ASSERT_NE(e.get_agent, nullptr);
    plugin().cleardevice();
    // A legacy device too, whose key is in no secure list.
    auto legacy = TableDevice("10.77.0.10", Row(2), 0x10, 0x02000000, 0, 0, 1);
    // LegacyDevicesAreNotSecureOnes passes this same password, so the refusals there do not come
    // from a mismatch with the one set here.
    legacy.password = "pass-word-16chrs";
    Start({legacy});
    config.address = kIp;
    config.model = "Tessvo N5150";
    device = std::make_unique<plugins::testing::SecureDeviceSim>(Authority(), config);
    ASSERT_EQ(device->error(), "");
    const char* list[] = {kIp, "10.77.0.10"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300), 0);
    // Both list entries must have answered. With one missing, later failures would say nothing
    // about the export being tested.
    ASSERT_EQ(Records().size(), 2u);
    // These point into the strings of config, so a test must not change account or password there
    // while it still uses the pointers.
    user = config.account.c_str();
    password = config.password.c_str();
    Forget();
  }
  std::string Path(const std::string& endpoint) const { return config.api_prefix + endpoint; }
  // A second reply for the same method and endpoint takes the place of the first.
  // AgentReadsTheFirstUser relies on this to turn a working read into a failing one.
  void Reply(const char* method, const std::string& endpoint, int status, const std::string& body) {
    device->SetReply(method, Path(endpoint), {status, body});
  }
  // The bodies sent with `method` to the endpoint, in order.
  std::vector<std::string> Sent(const std::string& method, const std::string& endpoint) {
    // The path must match in full, so asking for "/snmp/config/agent-users" leaves out requests to
    // "/snmp/config/agent-users/2". With no match the result is empty, hence the size checks
    // before indexing.
    std::vector<std::string> out;
    for (const auto& r : device->Requests())
      if (r.method == method && r.path == Path(endpoint)) out.push_back(r.body);
    return out;
  }
  // Unlike Sent, this matches the start of the path and ignores the method, so "/snmp" covers all
  // the agent endpoints at once.
  std::size_t Count(const std::string& endpoint_prefix) {
    std::size_t n = 0;
    for (const auto& r : device->Requests())
      if (r.path.starts_with(Path(endpoint_prefix))) ++n;
    return n;
  }
  Exports e;
  plugins::testing::SecureDeviceConfig config;
  std::unique_ptr<plugins::testing::SecureDeviceSim> device;
  // Null until SetUp has finished, then borrowed from config and not owned.
  const char* user = nullptr;
  const char* password = nullptr;
};

// Each pair of exports is tested alike: script a GET and a PATCH reply, check what the getter
// hands to the callback, then check the one body the setter sent.
TEST_F(TessvoSecureAccount, AccountAndIdentitySettingsBothWays) {
  Reply(
      "GET", "/account-mgmt/password-policy", 200,
      R"({"data":{"strength":{"password_min_len":12,"enable_one_digit":true,"enable_mixed_case_letters":false,)"
      R"("enable_special_character":true},"lifetime":{"enable_lifetime":true,"lifetime_timeout":90}}})");
  Reply("PATCH", "/account-mgmt/password-policy", 200, R"({"data":{}})");
  EXPECT_EQ(e.get_policy(OnSix, kIp, kMac, user, password), 0);
  // JSON booleans arrive as 1 or 0: length 12, digit on, mixed case off, special character on,
  // lifetime on, 90 as the timeout.
  EXPECT_EQ(values, (std::vector<std::int32_t>{12, 1, 0, 1, 1, 90}));
  // Switches other than 0 go as true.
  EXPECT_EQ(e.set_policy(kIp, kMac, user, password, 10, 5, 0, -1, 0, 30), 0);
  auto sent = Sent("PATCH", "/account-mgmt/password-policy");
  // Fatal, because sent[0] below would read past the end of an empty vector.
  ASSERT_EQ(sent.size(), 1u);
  // The call passed 5 and -1 for the digit and special character switches and both go out as true.
  // The timeout 30 is sent although the lifetime switch is 0.
  for (const char* part :
       {"\"password_min_len\":10", "\"enable_one_digit\":true", "\"enable_mixed_case_letters\":false",
        "\"enable_special_character\":true", "\"enable_lifetime\":false", "\"lifetime_timeout\":30"})
    EXPECT_TRUE(Has(sent[0], part)) << part << sent[0];

  // Login messages: up to 256 characters each way.
  const std::string full(256, 'm');
  Reply("GET", "/rest-server/login-message", 200,
        R"({"data":{"login_message":")" + full + R"(","login_failure_message":"Denied"}})");
  Reply("PATCH", "/rest-server/login-message", 200, R"({"data":{}})");
  EXPECT_EQ(e.get_notes(OnTexts, kIp, kMac, user, password), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{full, "Denied"}));
  const std::string longer = full + "tail";
  EXPECT_EQ(e.set_notes(kIp, kMac, user, password, longer.c_str(), "Go away"), 0);
  sent = Sent("PATCH", "/rest-server/login-message");
  ASSERT_EQ(sent.size(), 1u);
  // The closing quote right after the 256th character proves the cut: the text passed had 260
  // characters, and "tail" would otherwise stand before the quote.
  EXPECT_TRUE(Has(sent[0], "\"login_message\":\"" + full + "\"")) << sent[0];
  EXPECT_TRUE(Has(sent[0], "\"login_failure_message\":\"Go away\"")) << sent[0];

  // Name and description: a name of 50 characters goes as its first 40.
  Reply("GET", "/system/general", 200, R"({"data":{"devicename":"hall-7","description":"north wall"}})");
  Reply("PATCH", "/system/general", 200, R"({"data":{}})");
  EXPECT_EQ(e.get_info(OnTexts, kIp, kMac, user, password), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"hall-7", "north wall"}));
  // Two different letters make the cut visible: 40 of "n" may stay and the 10 of "x" must go. The
  // quote in the check below pins the end.
  const std::string name = std::string(40, 'n') + std::string(10, 'x');
  EXPECT_EQ(e.set_info(kIp, kMac, user, password, name.c_str(), "east"), 0);
  sent = Sent("PATCH", "/system/general");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Has(sent[0], "\"devicename\":\"" + std::string(40, 'n') + "\"")) << sent[0];
  EXPECT_TRUE(Has(sent[0], "\"description\":\"east\"")) << sent[0];

  // Session limits, with the setter's line.
  Reply("GET", "/rest-server/login-session", 200, R"({"data":{"max_login_user":5,"auto_logout_time":600}})");
  Reply("PATCH", "/rest-server/login-session", 200, R"({"data":{}})");
  EXPECT_EQ(e.get_session(OnTwo, kIp, kMac, user, password), 0);
  // First the user limit, then the logout time, as in the setter's arguments 3 and 300 further
  // down.
  EXPECT_EQ(values, (std::vector<std::int32_t>{5, 600}));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.set_session(kIp, kMac, user, password, 3, 300), 0);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Has(printed, "max_login_user=3, auto_logout_time=300\n")) << printed;
  // The setter's line reports the limits it writes, but the login password must not show up in the
  // output.
  EXPECT_FALSE(Has(printed, password));
  sent = Sent("PATCH", "/rest-server/login-session");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Has(sent[0], "\"max_login_user\":3")) << sent[0];
  EXPECT_TRUE(Has(sent[0], "\"auto_logout_time\":300")) << sent[0];
}

// A failed getter still calls back, with zeros or empty texts, so the host never keeps old
// figures. The return value tells the failure: -1 for the session limits, 1 for the others here.
TEST_F(TessvoSecureAccount, FailuresGiveTheHostNothing) {
  Reply("GET", "/account-mgmt/password-policy", 500, R"({"error":{"code":1}})");
  Reply("GET", "/rest-server/login-message", 500, R"({"error":{"code":1}})");
  Reply("GET", "/system/general", 500, R"({"error":{"code":1}})");
  Reply("GET", "/rest-server/login-session", 500, R"({"error":{"code":1}})");
  Reply("PATCH", "/rest-server/login-session", 500, R"({"error":{"code":1}})");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.get_policy(OnSix, kIp, kMac, user, password), 1);
  // Round brackets make this six zeros. With braces it would be the two figures 6 and 0.
  EXPECT_EQ(values, (std::vector<std::int32_t>(6, 0)));
  EXPECT_EQ(e.get_notes(OnTexts, kIp, kMac, user, password), 1);
  EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(e.get_info(OnTexts, kIp, kMac, user, password), 1);
  EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(e.get_session(OnTwo, kIp, kMac, user, password), -1);
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(e.set_session(kIp, kMac, user, password, 3, 300), 1);
  // Here the login itself is refused, so the expected output names sdsc_login and not the general
  // settings. A setter has no callback, so the count below is unaffected.
  EXPECT_EQ(e.set_info(kIp, kMac, user, "wrong-password", "a", "b"), 1);
  // Four getters, four callbacks. The login messages and the system information both give two
  // empty texts, so the count is what shows that the second one was called too.
  EXPECT_EQ(calls, 4);
  std::string printed = ::testing::internal::GetCapturedStdout();
  // A failure prints two texts: the inner step that failed and the export that gave up. The names
  // are matched as printed, with or without an underscore before G2.
  for (const char* line : {"sdsc_GetPasswordPolicy fail = ", "getPasswordPolicyG2 error\n",
                           "sdsc_GetLoginMsgSetting fail = ", "getLoginNotification_G2 error\n",
                           "sdsc_GetGeneralSetting fail = ", "getSystemInfo_G2 error\n",
                           "sdsc_GetLoginSession fail = ", "getSessionControl_G2 error\n",
                           "sdsc_SetLoginSession fail = ", "setSessionControl_G2 error\n",
                           "sdsc_login fail = ", "setSystemInfo_G2 error\n"})
    EXPECT_TRUE(Has(printed, line)) << line << printed;
  EXPECT_FALSE(Has(printed, password));
  // A password that was refused must stay out of the output just like the right one.
  EXPECT_FALSE(Has(printed, "wrong-password"));
}

TEST_F(TessvoSecureAccount, LegacyDevicesAreNotSecureOnes) {
  // Starting and searching may already have left requests on record, so both lists are emptied
  // before the test claims that nothing was exchanged.
  sim->ClearRequests();
  device->ClearRequests();
  Forget();
  const char* ip = "10.77.0.10";
  const char* mac = "001122AABB10";
  EXPECT_EQ(e.get_policy(OnSix, ip, mac, "admin", "pass-word-16chrs"), 1);
  EXPECT_EQ(e.set_policy(ip, mac, "admin", "pass-word-16chrs", 8, 1, 1, 1, 0, 0), 1);
  EXPECT_EQ(e.get_notes(OnTexts, ip, mac, "admin", "pass-word-16chrs"), 1);
  EXPECT_EQ(e.set_notes(ip, mac, "admin", "pass-word-16chrs", "a", "b"), 1);
  EXPECT_EQ(e.get_info(OnTexts, ip, mac, "admin", "pass-word-16chrs"), 1);
  EXPECT_EQ(e.set_info(ip, mac, "admin", "pass-word-16chrs", "a", "b"), 1);
  // The session getter reports failure as -1, as it does for a secure device that answers with an
  // error.
  EXPECT_EQ(e.get_session(OnTwo, ip, mac, "admin", "pass-word-16chrs"), -1);
  EXPECT_EQ(e.set_session(ip, mac, "admin", "pass-word-16chrs", 1, 1), 1);
  EXPECT_EQ(e.get_agent(OnAgent, ip, mac, "admin", "pass-word-16chrs"), 1);
  EXPECT_EQ(
      e.set_agent(ip, mac, "admin", "pass-word-16chrs", 1, "", "", "", "", "", 0, 0, 0, "", 0, 0, "", 8), 1);
  // The five getters call back even when refused, and the five setters have no callback.
  EXPECT_EQ(calls, 5);
  // Not one exchange with either device.
  EXPECT_TRUE(sim->requests().empty());
  EXPECT_TRUE(device->Requests().empty());
}

// The agent settings with three users on the device, the second "operator"
// (list position 1, id 12, inactive) and room for `max` users.
void AgentDevice(plugins::testing::SecureDeviceSim& d, const std::string& prefix, int max) {
  // Replies set here replace those of an earlier call, so a test can run this again with another
  // `max` to change the room on the same device.
  d.SetReply("GET", prefix + "/snmp/config/agent-general",
             {200, R"({"data":{"version":3,"contact":"noc","location":"hall-7","read_community":"pub",)"
                   R"("write_community":"priv","min_pwd_length":8,"enable":true,"has_community":true}})"});
  for (const char* endpoint :
       {"/snmp/config/agent-general", "/snmp/config/agent-profile", "/snmp/config/agent-community"})
    d.SetReply("PUT", prefix + endpoint, {200, R"({"data":{}})"});
  // Three users are listed whatever `max` is: 10 leaves room for a new one, 3 makes the list full.
  d.SetReply("GET", prefix + "/snmp/config/agent-users",
             {200, R"({"data":{"max_user_number":)" + std::to_string(max) +
                       R"(,"agent_users":[{"id":11,"username":"monitor","authority":1,"active":true,)"
                       R"("auth_type":2,"auth_pwd":"auth-secret-1","priv_type":0,"priv_pwd":""},)"
                       R"({"id":12,"username":"operator","authority":2,"active":false,"auth_type":0,)"
                       R"("auth_pwd":"","priv_type":0,"priv_pwd":""},)"
                       R"({"id":13,"username":"third","authority":1,"active":true,"auth_type":0,)"
                       R"("auth_pwd":"","priv_type":0,"priv_pwd":""}]}})"});
  d.SetReply("POST", prefix + "/snmp/config/agent-users", {200, R"({"data":{}})"});
  // The number in the path is the place in the list counted from 1, not the id: "operator" is
  // second, so it is 2 and not 12.
  d.SetReply("PUT", prefix + "/snmp/config/agent-users/2", {200, R"({"data":{}})"});
}

TEST_F(TessvoSecureAccount, AgentReadsTheFirstUser) {
  AgentDevice(*device, config.api_prefix, 10);
  EXPECT_EQ(e.get_agent(OnAgent, kIp, kMac, user, password), 0);
  EXPECT_EQ(calls, 1);
  // Version 3, authority 1, authentication on with type 2, privacy off with type 0. The last six
  // figures all equal the min_pwd_length of 8 in the device's reply.
  EXPECT_EQ(values, (std::vector<std::int32_t>{3, 1, 1, 2, 0, 0, 8, 8, 8, 8, 8, 8}));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"noc", "hall-7", "pub", "priv", "monitor", "auth-secret-1", ""}));

  // A failed read: the callback with zeros, flag 1.
  Reply("GET", "/snmp/config/agent-users", 500, R"({"error":{"code":1}})");
  Forget();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.get_agent(OnAgent, kIp, kMac, user, password), 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Has(printed, "sdsc_GetAgentUser fail = ")) << printed;
  EXPECT_TRUE(Has(printed, "getSNMPAgentG2 error\n")) << printed;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(texts[4], "");
}

TEST_F(TessvoSecureAccount, AgentWritesTheSettingsThenTheUser) {
  AgentDevice(*device, config.api_prefix, 10);
  // One row is one call on the same scripted device. A null `post` or `put` means that such a
  // request must not be sent at all.
  struct Case {
    const char* what;
    std::int32_t version;
    const char* account;
    bool reads_users;
    const char* post;  // the new user's body part, or null
    const char* put;   // the updated user's body part, or null
    std::int32_t result;
  };
  // Version 1 does not even ask for the user list. The others do: a name not on it is added with
  // POST, while a known name is updated under version 3 and left alone under version 4.
  const Case cases[] = {
      {"version 1 writes the settings only", 1, "operator", false, nullptr, nullptr, 0},
      {"version 3 updates the user at its place", 3, "operator", true, nullptr, "\"username\":\"operator\"",
       0},
      {"version 4 leaves an existing user", 4, "operator", true, nullptr, nullptr, 0},
      {"version 4 adds a new user", 4, "newcomer", true, "\"username\":\"newcomer\"", nullptr, 0},
      {"names compare whole and by case", 2, "Operator", true, "\"username\":\"Operator\"", nullptr, 0},
  };
  for (const Case& c : cases) {
    // Drops the requests of the previous row but keeps the scripted replies, so the counts below
    // belong to this row.
    device->ClearRequests();
    ::testing::internal::CaptureStdout();
    // Privacy is switched off while a type 4 and a password are still passed, so the checks on the
    // new user can show that neither is sent on.
    EXPECT_EQ(e.set_agent(kIp, kMac, user, password, c.version, "noc-2", "hall-8", "", "", c.account, 2, 1, 3,
                          "auth-secret-2", 0, 4, "priv-secret-2", 10),
              c.result)
        << c.what;
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Both agent passwords contain this word, so one search covers the two.
    EXPECT_FALSE(Has(printed, "secret")) << c.what << printed;
    auto general = Sent("PUT", "/snmp/config/agent-general");
    ASSERT_EQ(general.size(), 1u) << c.what;
    EXPECT_TRUE(Has(general[0], "\"contact\":\"noc-2\"")) << c.what << general[0];
    EXPECT_EQ(Sent("GET", "/snmp/config/agent-users").size(), c.reads_users ? 1u : 0u) << c.what;
    auto posted = Sent("POST", "/snmp/config/agent-users");
    auto put = Sent("PUT", "/snmp/config/agent-users/2");
    EXPECT_EQ(posted.size(), c.post ? 1u : 0u) << c.what;
    EXPECT_EQ(put.size(), c.put ? 1u : 0u) << c.what;
    // The size check above does not stop the test, so the body is read only if there is one.
    if (c.post && !posted.empty()) {
      EXPECT_TRUE(Has(posted[0], c.post)) << c.what << posted[0];
      // Authentication on: its type and password; privacy off: zeros.
      EXPECT_TRUE(Has(posted[0], "\"auth_type\":3")) << posted[0];
      EXPECT_TRUE(Has(posted[0], "\"auth_pwd\":\"auth-secret-2\"")) << posted[0];
      EXPECT_TRUE(Has(posted[0], "\"priv_type\":0")) << posted[0];
      EXPECT_FALSE(Has(posted[0], "priv-secret-2")) << posted[0];
    }
    if (c.put && !put.empty()) {
      EXPECT_TRUE(Has(put[0], c.put)) << c.what << put[0];
      EXPECT_TRUE(Has(put[0], "\"authority\":2")) << put[0];
    }
  }

  // A new user on a full list: -1 after the settings were written.
  AgentDevice(*device, config.api_prefix, 3);
  device->ClearRequests();
  EXPECT_EQ(e.set_agent(kIp, kMac, user, password, 3, "noc", "hall", "pub", "priv", "newcomer", 1, 0, 0, "",
                        0, 0, "", 8),
            1);
  // The settings are written before the full list stops the new user, so a failed call can still
  // have changed the device.
  EXPECT_EQ(Sent("PUT", "/snmp/config/agent-general").size(), 1u);
  EXPECT_TRUE(Sent("POST", "/snmp/config/agent-users").empty());

  // Texts longer than their fields are refused before anything is sent.
  device->ClearRequests();
  // 17 characters are too many for the password, where the 13 of "auth-secret-2" passed above. The
  // 33 of the community below are too many as well.
  const std::string long_password(17, 'p');
  const std::string long_community(33, 'c');
  EXPECT_EQ(e.set_agent(kIp, kMac, user, password, 3, "", "", "", "", "x", 1, 1, 1, long_password.c_str(), 0,
                        0, "", 8),
            1);
  EXPECT_EQ(e.set_agent(kIp, kMac, user, password, 3, "", "", long_community.c_str(), "", "x", 1, 0, 0, "", 0,
                        0, "", 8),
            1);
  // Covers reads as well as writes, so the lengths are checked before the first agent request.
  EXPECT_EQ(Count("/snmp"), 0u);
}

}  // namespace
}  // namespace plugins::tessvo
