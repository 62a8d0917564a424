// Login notification, password policy and account lockout through the
// exports of the loaded library, against stand-in legacy devices of levels
// 2 and 1 and a secure stand-in.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

constexpr const char* kPassword = "pass-word-16chrs";

// The handle comes first because members are initialised in declaration order, so the initialisers
// after it can rely on it.
struct Exports {
  void* handle = Loaded().handle;
  TESSVO_EXPORT(set_notification, dll_setLoginNotification);
  TESSVO_EXPORT(get_notification, dll_getLoginNotification);
  TESSVO_EXPORT(set_policy, dll_setPasswordPolicy);
  TESSVO_EXPORT(get_policy, dll_getPasswordPolicy);
  TESSVO_EXPORT(set_lockout, dll_setAccountLockout);
  TESSVO_EXPORT(get_lockout, dll_getAccountLockout);
};

// What the callbacks saw; each getter calls back on the calling thread.
std::vector<std::string> texts;
std::vector<std::int32_t> values;
// Counts calls of the three callbacks together until Forget runs. It tells a callback that
// delivered zeroes or empty texts from one that never ran.
int calls = 0;
// Copies both texts into strings, so the export's buffers may vanish after the call. Both pointers
// must be non-null and zero-terminated.
void OnTexts(const char* first, const char* second) {
  ++calls;
  texts = {first, second};
}
void OnTwo(std::int32_t a, std::int32_t b) {
  ++calls;
  values = {a, b};
}
// The order used by the lockout getter is lockout switch, retry limit, lockout time, reset switch,
// reset period.
void OnFive(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e) {
  ++calls;
  values = {a, b, c, d, e};
}
// The variables outlive a single test, so values from an earlier call would linger and could
// satisfy a later check without this reset.
void Forget() {
  calls = 0;
  texts.clear();
  values.clear();
}

// Writes the low byte first and drops anything above 16 bits; 250 becomes the bytes FA 00.
void Le16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
// Low byte first again: 300 is 0x12C and becomes 2C 01 00 00.
void Le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
// Reads up to four bytes, low byte first. The checked access throws on data that is too short,
// which fails the test where plain indexing would read past the end.
std::uint32_t GetLe(const std::vector<std::uint8_t>& v, std::size_t at, int bytes) {
  std::uint32_t x = 0;
  for (int i = 0; i < bytes; ++i)
    x |= static_cast<std::uint32_t>(v.at(at + static_cast<std::size_t>(i))) << (8 * i);
  return x;
}

class TessvoAccountSettings : public TessvoLab {
 protected:
  void SetUp() override {
    TessvoLab::SetUp();
    if (HasFatalFailure()) return;
    // Stops the test before an unresolved export could be called through a null pointer.
    ASSERT_NE(e.get_lockout, nullptr);
    plugin().cleardevice();
    auto two = TableDevice("10.77.0.10", Row(2), 0x10, 0x02000000, 0, 0, 1);
    auto one = TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2);
    // Loops over pointers so that the credentials land in the two devices themselves, before they
    // are handed to Start.
    for (auto* d : {&two, &one}) {
      d->user = "admin";
      d->password = kPassword;
    }
    Start({two, one});
    const char* list[] = {"10.77.0.10", "10.77.0.11"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 2, 1, 300), 0);
    Forget();
  }
  // The family read answer of device `i`: eight bytes the client skips, then
  // the fields.
  void Answer(std::size_t i, std::vector<std::uint8_t> fields) {
    std::vector<std::uint8_t> body(8, 0);
    body.insert(body.end(), fields.begin(), fields.end());
    // Replaces the earlier answer, so one test can plant several in turn. LastWrite looks for the
    // same number, 122, in the first byte of a recorded write.
    sim->Change(i, [&](plugins::testing::LegacyDevice& d) { d.udp_body[122] = body; });
  }
  // The data of the last family write over TCP (after class and sub).
  std::vector<std::uint8_t> LastWrite(std::uint16_t sub) {
    std::vector<std::uint8_t> data;
    for (const auto& r : sim->requests()) {
      // The size test comes before the byte is read and also covers the two fields at offsets 8
      // and 10 and the start of the data at offset 12.
      if (r.port != 4900 || r.bytes.size() < 12 || r.bytes[0] != 122) continue;
      // A later match replaces an earlier one, and no match leaves the result empty, which a
      // caller can use to show that nothing was written.
      if (GetLe(r.bytes, 8, 2) == 2 && GetLe(r.bytes, 10, 2) == sub)
        data.assign(r.bytes.begin() + 12, r.bytes.end());
    }
    return data;
  }
  Exports e;
};

TEST_F(TessvoAccountSettings, PasswordPolicyFlagsBothWays) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> delivered;
    std::int32_t minimum, flags;
  };
  // The first delivered value is the minimum length and the rest become bits from 0 upwards: 1, 0,
  // 1, 0 gives 1 + 4 = 5, and 0, 1 gives 2. Values the device leaves out count as zero.
  const Case cases[] = {
      {"all five", {8, 1, 0, 1, 0}, 8, 0x5},
      {"all switches on", {12, 1, 1, 1, 1}, 12, 0xF},
      {"only the minimum length", {6}, 6, 0},
      {"three values", {10, 0, 1}, 10, 0x2},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> fields;
    // The answer starts with the number of values that follow, so the single value 6 travels as 01
    // 00 06 00.
    Le16(fields, static_cast<std::uint32_t>(c.delivered.size()));
    for (auto v : c.delivered) Le16(fields, v);
    Answer(0, fields);
    Forget();
    EXPECT_EQ(e.get_policy(OnTwo, "10.77.0.10", "001122AABB10", "admin", kPassword), 0) << c.what;
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_EQ(values, (std::vector<std::int32_t>{c.minimum, c.flags})) << c.what;
  }

  // The setter sends the minimum and four switches taken from bits 0 to 3.
  EXPECT_EQ(e.set_policy("10.77.0.11", "001122AABB11", "admin", kPassword, 9, 0x5 | 0x30), 0);
  std::vector<std::uint8_t> sent = LastWrite(5);
  // Twelve bytes are a 16-bit count and five 16-bit values. The check is fatal because the reads
  // below depend on that length.
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(GetLe(sent, 0, 2), 5u);
  std::vector<std::uint32_t> switches;
  for (std::size_t k = 0; k < 5; ++k) switches.push_back(GetLe(sent, 2 + 2 * k, 2));
  // The flags passed were 0x35. Bits 0 and 2 give the two ones, while bits 4 and 5 have no place
  // in the record and leave no trace.
  EXPECT_EQ(switches, (std::vector<std::uint32_t>{9, 1, 0, 1, 0}));
}

TEST_F(TessvoAccountSettings, FailuresPrintTheirLineAndCallBackWithZeroes) {
  ::testing::internal::CaptureStdout();
  // A wrong password makes the setters' login fail: the flag result is 1.
  EXPECT_EQ(e.set_policy("10.77.0.11", "001122AABB11", "admin", "wrong", 9, 1), 1);
  EXPECT_EQ(e.set_lockout("10.77.0.10", "001122AABB10", "admin", "wrong", 1, 3, 60, 0, 0), 1);
  EXPECT_EQ(e.set_notification("10.77.0.10", "001122AABB10", "admin", "wrong", "hello", "bye"), -1);
  // Unknown devices: the getters still call back, with zeroes (and 10).
  EXPECT_EQ(e.get_policy(OnTwo, "10.77.0.99", "001122AABB99", "admin", kPassword), -1);
  // The shared values were empty before the call, so two zeroes can only come from the callback.
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(e.get_lockout(OnFive, "10.77.0.99", "001122AABB99", "admin", kPassword), -1);
  EXPECT_EQ(values, (std::vector<std::int32_t>{0, 0, 0, 0, 10}));
  EXPECT_EQ(e.get_notification(OnTexts, "10.77.0.99", "001122AABB99", "admin", kPassword), -1);
  EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
  // Three getters ran since the fixture's reset and each called back once despite failing; the
  // setters take no callback.
  EXPECT_EQ(calls, 3);
  std::string printed = ::testing::internal::GetCapturedStdout();
  for (const char* line :
       {"set password policy error\n", "set account lockout error\n", "set login notification error\n",
        "get passwordpolicy error\n", "get account lockout error\n", "get login notification error\n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  }
  // Neither the right password nor the wrong one may show up in the error output.
  EXPECT_EQ(printed.find(kPassword), std::string::npos);
  EXPECT_EQ(printed.find("wrong"), std::string::npos);
}

TEST_F(TessvoAccountSettings, LegacyLockoutHasThreeValues) {
  // The read answer is ten bytes: a 16-bit switch, then retry limit and lockout time with 32 bits
  // each.
  std::vector<std::uint8_t> fields;
  Le16(fields, 1);
  Le32(fields, 5);
  Le32(fields, 300);
  Answer(1, fields);
  EXPECT_EQ(e.get_lockout(OnFive, "10.77.0.11", "001122AABB11", "admin", kPassword), 0);
  // The last two are not the device's: the plain export's presets.
  EXPECT_EQ(values, (std::vector<std::int32_t>{1, 5, 300, 0, 10}));

  EXPECT_EQ(e.set_lockout("10.77.0.11", "001122AABB11", "admin", kPassword, 1, 4, 120, 1, 99), 0);
  std::vector<std::uint8_t> sent = LastWrite(6);
  // The write is two bytes longer than the read answer: 2 + 4 + 4 + 2.
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(GetLe(sent, 0, 2), 1u);
  EXPECT_EQ(GetLe(sent, 2, 4), 4u);
  EXPECT_EQ(GetLe(sent, 6, 4), 120u);
  // The call passed 1 and 99 as its last two arguments, yet this closing field is zero, so neither
  // reaches a legacy device.
  EXPECT_EQ(GetLe(sent, 10, 2), 0u);
}

TEST_F(TessvoAccountSettings, NotificationTextsUpToTheirCapacity) {
  const std::string first(250, 'a');
  const std::string second = "Authorised use only";
  EXPECT_EQ(
      e.set_notification("10.77.0.10", "001122AABB10", "admin", kPassword, first.c_str(), second.c_str()), 0);
  // Must be fetched before the requests are cleared below; the comparison follows later.
  std::vector<std::uint8_t> sent = LastWrite(4);
  // A text beyond the record's 16-bit length is refused, not sent with a
  // cut length.
  sim->ClearRequests();
  // 65536 is one more than 16 bits can hold, and a cut length would read as zero.
  const std::string huge(0x10000, 'h');
  EXPECT_EQ(e.set_notification("10.77.0.10", "001122AABB10", "admin", kPassword, huge.c_str(), ""), -1);
  EXPECT_TRUE(LastWrite(4).empty());
  std::vector<std::uint8_t> wanted;
  // Each text is a 16-bit length followed by its bytes without a terminator, so the two texts take
  // 2 + 250 + 2 + 19 = 273 bytes.
  Le16(wanted, 250);
  wanted.insert(wanted.end(), first.begin(), first.end());
  Le16(wanted, static_cast<std::uint32_t>(second.size()));
  wanted.insert(wanted.end(), second.begin(), second.end());
  EXPECT_EQ(sent, wanted);

  // Two texts of full length end inside the export's buffers.
  const std::string other(250, 'b');
  std::vector<std::uint8_t> fields;
  Le16(fields, 250);
  fields.insert(fields.end(), first.begin(), first.end());
  Le16(fields, 250);
  fields.insert(fields.end(), other.begin(), other.end());
  Answer(0, fields);
  EXPECT_EQ(e.get_notification(OnTexts, "10.77.0.10", "001122AABB10", "admin", kPassword), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{first, other}));
  // A text over the capacity is refused by the client: -1, empty texts.
  fields.assign({});
  // One character over the limit of 250, with an empty second text, so the first length alone
  // causes the refusal.
  Le16(fields, 251);
  fields.insert(fields.end(), 251, 'c');
  Le16(fields, 0);
  Answer(0, fields);
  EXPECT_EQ(e.get_notification(OnTexts, "10.77.0.10", "001122AABB10", "admin", kPassword), -1);
  // The shared texts still held the two full ones from the previous call, so finding them empty
  // shows that the callback ran on failure too.
  EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
}

TEST_F(TessvoLab, SecureLockoutHasFiveValuesAndNoPolicyOrNotification) {
  plugin().cleardevice();
  Start({});
  Exports e;
  plugins::testing::SecureDeviceConfig config;
  config.address = "127.0.0.2";
  config.model = "Tessvo N5150";
  config.mac1 = "00:90:E8:00:00:01";
  plugins::testing::SecureDeviceSim device(Authority(), config);
  ASSERT_EQ(device.error(), "");
  const std::string path = config.api_prefix + "/rest-server/lockout-policy";
  device.SetReply("GET", path,
                  {200, R"({"data":{"enable_lockout":true,"max_retry_times":4,"enable_reset_counter":true,)"
                        R"("reset_failure_period":30,"lockout_time":600}})"});
  device.SetReply("PATCH", path, {200, R"({"data":{}})"});
  const char* list[] = {"127.0.0.2"};
  ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 1, 1, 300), 0);
  const char* user = config.account.c_str();
  const char* password = config.password.c_str();

  // This test uses the base fixture, which does not reset the shared variables, so it does so
  // itself.
  Forget();
  EXPECT_EQ(e.get_lockout(OnFive, "127.0.0.2", "0090E8000001", user, password), 0);
  // The callback order differs from the JSON order: the lockout time 600 comes third, ahead of the
  // reset switch and its period. A JSON true arrives as 1.
  EXPECT_EQ(values, (std::vector<std::int32_t>{1, 4, 600, 1, 30}));

  // Non-zero switches go as true.
  device.ClearRequests();
  EXPECT_EQ(e.set_lockout("127.0.0.2", "0090E8000001", user, password, 7, 3, 120, 0, 45), 0);
  std::string body;
  for (const auto& r : device.Requests()) {
    if (r.method == "PATCH" && r.path == path) body = r.body;
  }
  // These checks look for exact text with no space after the colon, so they depend on compact JSON
  // as well as on the values.
  EXPECT_NE(body.find("\"enable_lockout\":true"), std::string::npos) << body;
  EXPECT_NE(body.find("\"enable_reset_counter\":false"), std::string::npos) << body;
  EXPECT_NE(body.find("\"max_retry_times\":3"), std::string::npos) << body;
  EXPECT_NE(body.find("\"lockout_time\":120"), std::string::npos) << body;
  EXPECT_NE(body.find("\"reset_failure_period\":45"), std::string::npos) << body;

  // The policy and notification serve legacy devices only.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.get_policy(OnTwo, "127.0.0.2", "0090E8000001", user, password), -1);
  // A policy setter reports failure as 1, unlike the -1 of its neighbours here.
  EXPECT_EQ(e.set_policy("127.0.0.2", "0090E8000001", user, password, 8, 1), 1);
  EXPECT_EQ(e.set_notification("127.0.0.2", "0090E8000001", user, password, "a", "b"), -1);
  // The server error replaces the good reply. Clearing the shared state next makes the call count
  // below belong to this getter alone.
  device.SetReply("GET", path, {500, R"({"error":{"code":1}})"});
  Forget();
  EXPECT_EQ(e.get_lockout(OnFive, "127.0.0.2", "0090E8000001", user, password), -1);
  EXPECT_EQ(calls, 1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("sdsc_GetLockoutPolicy fail = "), std::string::npos) << printed;
  EXPECT_EQ(printed.find(password), std::string::npos);
}

}  // namespace
}  // namespace plugins::tessvo
