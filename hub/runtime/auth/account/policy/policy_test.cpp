/*
 * Exercises PwPolicySelfMgr from construction to HTTP answers, on a temporary file, a manual clock
 * and a capturing logger. The PolicyTest cases call Check, InBlacklist and Remind directly and
 * look at what construction does with a missing, broken or valid policy file. The PolicyRoutesTest
 * cases send GET and PUT requests to a served engine, then compare the answer with the policy in
 * memory and the bytes on disk. A manager reads or writes its file while it is being built, so a
 * test that needs certain file contents must put them there before it calls Policy().
 */
#include "hub/runtime/auth/account/policy/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/http/test_client.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/api/test_support.hpp"
#include "hub/runtime/auth/model/test_support.hpp"

namespace hub::auth::account::policy {
namespace {

using namespace std::chrono_literals;
using common::http::testing::RequestText;
using common::http::testing::TestClient;
using common::http::testing::TestResponse;
using common::testing::ReadFile;
using common::testing::WriteFile;

// The backslashes here are JSON escapes kept by the raw literal, so the parsed specialChars holds
// a single backslash and a single double quote.
constexpr std::string_view kSection = R"json({
  "passwordPolicy": {"lengthMin": 8, "atLeastOneDigit": false, "mixedUpperLowerLetters": false,
    "atLeastOneSpecial": false, "specialChars": "~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./", "enableReminder": false,
    "reminderFrequencyDay": 180},
  "passwordBlackList": ["Password1!", "qwertyuiop"]
})json";

// Compared byte for byte with the saved file, so the key order, the two-space indent and the final
// newline all matter. This is not a raw literal: four backslashes here are two in the file, which
// JSON reads as one.
constexpr std::string_view kDefaultFile =
    "{\n  \"lengthMin\": 8,\n  \"atLeastOneDigit\": false,\n  \"mixedUpperLowerLetters\": false,\n"
    "  \"atLeastOneSpecial\": false,\n  \"specialChars\": \"~`!@#$%^&*()_-+={}[]|\\\\:\\\";'<>?,./\",\n"
    "  \"enableReminder\": false,\n  \"reminderFrequencyDay\": 180\n}\n";

class PolicyTest : public ::testing::Test {
 protected:
  // Managers built within one test share the file, the log and the clock, so a later one loads
  // what an earlier one saved.
  std::shared_ptr<PwPolicySelfMgr> Policy(std::string_view section = kSection) {
    return std::make_shared<PwPolicySelfMgr>(confmap::ConfMap(std::string(section)), file_, log_, clock_);
  }
  // The conf/authManager directory does not exist in a fresh temporary directory, so it is created
  // before the file is written.
  void WritePolicyFile(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    WriteFile(file_, text);
  }

  common::testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  std::filesystem::path file_ = dir_ / "conf/authManager/pwPolicy.json";
  std::shared_ptr<testing::CaptureLogger> log_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<schedule::ManualClock> clock_ = std::make_shared<schedule::ManualClock>();
};

TEST_F(PolicyTest, ChecksWordedAsThePolicySays) {
  struct Case {
    std::string name;
    Configuration conf;
    std::string password;
    bool want;
  };
  const std::string special = "~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./";
  // The values follow the declared order: minimum length, digit, mixed case, special sign, the
  // list of signs, reminder, and reminder days. The variants below switch on one rule each, so a
  // refusal can be traced to that rule.
  Configuration plain{8, false, false, false, special, false, 180};
  Configuration digit = plain, mixed = plain, withSpecial = plain, emptySpecial = plain, twelve = plain;
  digit.AtLeastOneDigit = true;
  mixed.MixedUpperLowerLetters = true;
  withSpecial.AtLeastOneSpecial = true;
  emptySpecial.AtLeastOneSpecial = true;
  emptySpecial.SpecialChars = "";
  twelve.LengthMin = 12;
  // Length is counted in bytes: four two-byte letters make eight and pass a minimum of 8. The
  // upper limit of 256 bytes holds whatever the minimum is, so 257 bytes are refused even under a
  // minimum of 256. Letters and digits go by Unicode category, which is why an Arabic-Indic digit
  // counts and a superscript two does not.
  const Case cases[] = {
      {"eight bytes of anything", plain, "        ", true},
      {"seven bytes", plain, "abcdefg", false},
      {"256 bytes", plain, std::string(256, 'a'), true},
      {"257 bytes", plain, std::string(257, 'a'), false},
      {"257 bytes under a long minimum", Configuration{256, false, false, false, special, false, 180},
       std::string(257, 'a'), false},
      {"four characters in eight bytes", plain, "\u00e9\u00e9\u00e9\u00e9", true},
      {"seven characters in seven bytes", plain, "ab\u00e9cd", false},
      {"eleven bytes under twelve", twelve, "abcdefghijk", false},
      {"special: none", withSpecial, "abcdefgh", false},
      {"special: one", withSpecial, "abcdefg!", true},
      {"special: a backslash", withSpecial, "abcdefg\\", true},
      {"special: a sign not in the list", withSpecial, "abcdefg\u20ac", false},
      {"special: empty list refuses all", emptySpecial, "abc!@#$%^&*", false},
      {"mixed: lower only", mixed, "abcdefgh", false},
      {"mixed: one upper", mixed, "abcdEfgh", true},
      {"mixed: Latin-1 letters", mixed, "\u00e0bcdefg\u00c0", true},
      {"mixed: Greek lower only", mixed, "\u03b1\u03b2\u03b3\u03b4", false},
      {"mixed: Greek with one upper", mixed, "\u0391\u03b2\u03b3\u03b4", true},
      {"mixed: digits and signs only", mixed, "12345678!", false},
      {"digit: none", digit, "abcdefgh", false},
      {"digit: ASCII", digit, "abcdefg1", true},
      {"digit: Arabic-Indic only", digit, "abcdefg\u0663", true},
      {"digit: Devanagari only", digit, "abcdefg\u096a", true},
      {"digit: superscript two is no decimal digit", digit, "abcdefg\u00b2", false},
      {"broken UTF-8 counts by bytes", plain,
       "\xff\xfe"
       "abcdef",
       true},
      {"broken UTF-8 is no letter", mixed,
       "\xc3"
       "ABCDEFG",
       false},
  };
  for (const auto& c : cases) {
    auto p = Policy();
    // Apply must succeed before Check means anything, because a refused configuration would leave
    // the previous policy in force.
    ASSERT_TRUE(p->Apply(c.conf).has_value()) << c.name;
    EXPECT_EQ(p->Check(c.password), c.want) << c.name;
  }
}

TEST_F(PolicyTest, TheRefusedListComparesBytes) {
  auto p = Policy();
  EXPECT_TRUE(p->InBlacklist("Password1!"));
  EXPECT_FALSE(p->InBlacklist("password1!"));
  EXPECT_FALSE(p->InBlacklist("Password1"));
  // A section without passwordBlackList gives a manager that refuses nothing by list.
  EXPECT_FALSE(Policy(R"({"passwordPolicy":{"lengthMin":8,"reminderFrequencyDay":180}})")->InBlacklist(""));
}

TEST_F(PolicyTest, RemindersComeAfterTheFrequency) {
  auto p = Policy();
  model::TimePoint now = clock_->Now();
  // With the reminder switched off even a password 1000 days old is not due.
  EXPECT_FALSE(p->Remind(now - 1000 * 24h));
  // Starting from the current values keeps the frequency at 180, inside the range that Apply
  // accepts.
  Configuration on = p->Current();
  on.EnableReminder = true;
  ASSERT_TRUE(p->Apply(on).has_value());
  // The comparison is strict: 180 days and one second is due, exactly 180 days is not. The edge
  // can be tested to the second because now comes from the clock that the policy itself uses.
  EXPECT_TRUE(p->Remind(now - 180 * 24h - 1s));
  EXPECT_FALSE(p->Remind(now - 180 * 24h));
  EXPECT_FALSE(p->Remind(now));
}

TEST_F(PolicyTest, AMissingFileGivesTheSectionsValuesAndIsWritten) {
  auto p = Policy();
  EXPECT_EQ(p->Current(),
            (Configuration{8, false, false, false, "~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./", false, 180}));
  // A file that is not there is logged like any other failed read, and construction still goes on
  // with the section's values.
  EXPECT_TRUE(log_->Has("fail to read configuration"));
  EXPECT_EQ(ReadFile(file_), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: writable by the owner, readable by
  // everyone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PolicyTest, AFileBreakingARuleIsReplacedByTheSectionsValues) {
  // Only lengthMin breaks a rule, yet the whole file is given up rather than the one field
  // corrected.
  WritePolicyFile(R"({"lengthMin":4,"reminderFrequencyDay":180})");
  auto p = Policy();
  EXPECT_EQ(p->Current().LengthMin, 8);
  EXPECT_TRUE(log_->Has(R"(invalid configuration: field "lengthMin" must be at least 8)"));
  EXPECT_EQ(ReadFile(file_), kDefaultFile);
}

TEST_F(PolicyTest, AFileThatIsNoConfigurationIsReplaced) {
  // This is well-formed JSON but not an object, so it gets past parsing and fails when it is read
  // as a configuration.
  WritePolicyFile("[1,2]");
  auto p = Policy();
  EXPECT_EQ(p->Current().LengthMin, 8);
  bool logged = false;
  // One matching message is enough, and only its beginning is fixed, so the wording of the reason
  // may change.
  for (const auto& m : log_->Messages()) logged |= m.starts_with("invalid configuration: ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(ReadFile(file_), kDefaultFile);
}

TEST_F(PolicyTest, AValidFileWinsAndItsMissingKeysAreZero) {
  WritePolicyFile(R"({"lengthMin":12,"atLeastOneDigit":true,"reminderFrequencyDay":30})");
  auto p = Policy();
  // Keys left out of a valid file do not fall back to the section: specialChars comes out empty
  // although the section lists signs.
  EXPECT_EQ(p->Current(), (Configuration{12, true, false, false, "", false, 30}));
  // A file that loads without complaint is left as it was, not rewritten in the indented form.
  EXPECT_EQ(ReadFile(file_), R"({"lengthMin":12,"atLeastOneDigit":true,"reminderFrequencyDay":30})");
}

class PolicyRoutesTest : public PolicyTest {
 protected:
  // The routes are registered before the engine is served, so the first request already finds
  // them.
  void SetUp() override {
    policy_ = Policy();
    engine_ = api::NewEngine(std::make_shared<testing::CaptureLogger>());
    policy_->InitAPIs(*engine_);
    server_ = api::testing::Serve(engine_);
  }

  TestResponse Do(std::string_view method, std::string_view body = {}) {
    TestClient client(server_->Port());
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(
        client.Send(RequestText(method, "/password-policy", {{"Content-Type", "application/json"}}, body)));
    // If no answer comes within five seconds, an empty response is returned and the caller's
    // comparisons fail instead of the test crashing.
    return client.Read(5s).value_or(TestResponse{});
  }

  std::shared_ptr<PwPolicySelfMgr> policy_;
  std::shared_ptr<api::Engine> engine_;
  // Declared last so that it is destroyed first, while the engine and the policy behind its routes
  // still exist.
  std::unique_ptr<common::http::Server> server_;
};

constexpr std::string_view kDefaultAnswer =
    R"({"data":{"lengthMin":8,"atLeastOneDigit":false,"mixedUpperLowerLetters":false,"atLeastOneSpecial":false,)"
    R"("specialChars":"~`!@#$%^&*()_-+={}[]|\\:\";'<>?,./","enableReminder":false,"reminderFrequencyDay":180,)"
    R"("blacklist":["Password1!","qwertyuiop"]}})"
    "\n";

TEST_F(PolicyRoutesTest, GetShowsThePolicyAndTheRefusedListUnescaped) {
  auto r = Do("GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, kDefaultAnswer);
}

TEST_F(PolicyRoutesTest, AnEmptyRefusedListIsShownAsAnEmptyList) {
  // SetUp has already saved a policy file that this manager loads; what differs is the refused
  // list, which comes from the section. It must be shown as [] and not as null.
  auto p = Policy(R"({"passwordPolicy":{"lengthMin":8,"reminderFrequencyDay":180}})");
  auto engine = api::NewEngine(std::make_shared<testing::CaptureLogger>());
  p->InitAPIs(*engine);
  auto server = api::testing::Serve(engine);
  TestClient client(server->Port());
  ASSERT_TRUE(client.Send(RequestText("GET", "/password-policy")));
  auto r = client.Read(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->body.ends_with(R"("blacklist":[]}})"
                                "\n"))
      << r->body;
}

TEST_F(PolicyRoutesTest, PutChangesTheGivenKeysOnly) {
  // PUT starts from the policy in force, so keys that are not sent keep their values, and an
  // unknown key is ignored rather than refused.
  auto r = Do("PUT", R"({"lengthMin":12,"unknown":1})");
  EXPECT_EQ(r.status, 200);
  std::string want(kDefaultAnswer);
  // 13 is the length of the replaced text: eleven characters for the quoted key, one for the colon
  // and one for the 8.
  want.replace(want.find("\"lengthMin\":8"), 13, "\"lengthMin\":12");
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(policy_->Current().LengthMin, 12);
  EXPECT_TRUE(ReadFile(file_).starts_with("{\n  \"lengthMin\": 12,\n"));
  EXPECT_EQ(Do("GET").body, want);
}

TEST_F(PolicyRoutesTest, PutRefusals) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The messages contain \" because they are compared as they appear inside the JSON answer. A
  // lengthMin of 0 is refused as too small, not taken as a key that was left out.
  const Case cases[] = {
      {R"({"reminderFrequencyDay":5})",
       R"(invalid input, err: field \"reminderFrequencyDay\" must be at least 10)"},
      {R"({"lengthMin":0})", R"(invalid input, err: field \"lengthMin\" must be at least 8)"},
      {R"({"lengthMin":257})", R"(invalid input, err: field \"lengthMin\" must be at most 256)"},
      {R"({"lengthMin":"12"})", R"(invalid input, err: field \"lengthMin\" must be an integer)"},
      {R"({"atLeastOneDigit":1})", R"(invalid input, err: field \"atLeastOneDigit\" must be a boolean)"},
      {"[]", "invalid input, err: request body must be an object"},
      {"", "invalid input, err: invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // A message ending in a colon and a space is followed by the JSON parser's own text, so only
    // the beginning is compared.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":400,"message":")" + c.message))
          << c.body << " -> " << r.body;
    } else {
      EXPECT_EQ(r.body, R"({"error":{"code":400,"message":")" + c.message + "\"}}") << c.body;
    }
  }
  // After all the refusals, neither the policy in memory nor the file has changed.
  EXPECT_EQ(policy_->Current().LengthMin, 8);
  EXPECT_EQ(policy_->Current().ReminderFrequencyDay, 180);
  EXPECT_EQ(ReadFile(file_), kDefaultFile);
}

TEST_F(PolicyRoutesTest, APolicyThatCannotBeSavedIsInForceAndTheAnswerSaysSo) {
  std::filesystem::remove_all(file_.parent_path());
  // A regular file in the directory's place makes the save fail for any user, whereas removed
  // write permission would not stop root.
  WriteFile(file_.parent_path(), "a file where the directory was");
  auto r = Do("PUT", R"({"atLeastOneDigit":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"code":500,"message":"failed to save the configuration"}})");
  // The change holds despite the 500, so a client must not read that answer as a refusal.
  EXPECT_TRUE(policy_->Current().AtLeastOneDigit);
  bool logged = false;
  for (const auto& m : log_->Messages()) logged |= m.starts_with("save config failed. (err: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace hub::auth::account::policy
