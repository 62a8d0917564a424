// Device information, password policy and own password against a stand-in
// device.
#include <cstring>
#include <memory>
#include <string>

#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/tests/fixture.hpp"

namespace plugins::secure {
namespace {

// Checks the account calls by their return codes and by the requests the simulated device
// recorded. Each test opens a session first, then sets the device's replies, makes the call and
// reads the request list, so a refusal can be shown to have happened before anything was sent.
class SecureAccount : public LoggedInDevice {
 protected:
  void Policy(int status, const char* body) { Reply("GET", "/account-mgmt/password-policy", status, body); }
  // Each comparison adds 0 or 1. Policy reads are GETs and do not count, so 0 means no password
  // change went out.
  int Patches() {
    int n = 0;
    for (const auto& r : sim_->Requests()) n += r.method == "PATCH";
    return n;
  }
};

constexpr char kPolicy8Mixed[] =
    R"({"data":{"strength":{"password_min_len":8,"enable_one_digit":false,"enable_mixed_case_letters":true,)"
    R"("enable_special_character":false},"lifetime":{"enable_lifetime":false,"lifetime_timeout":90}}})";

// "abcdefG" has both letter cases but only 7 characters against a minimum of 8, so length is the
// one rule it breaks.
TEST_F(SecureAccount, APasswordThePolicyRefusesIsNeverSent) {
  Open(true);
  Policy(200, kPolicy8Mixed);
  sdsc_password_change change{};
  std::strcpy(change.current_password, "moxa-Secret1");
  std::strcpy(change.new_password, "abcdefG");
  sdsc_account_info account{};
  EXPECT_EQ(sdsc_ChangePassword(slot_, change, &account), -6);
  EXPECT_EQ(Patches(), 0);
  EXPECT_EQ(sdsc_ChangePassword(slot_, change, nullptr), -6);
}

// The new password has 8 letters in both cases and would pass the usual policy, so the -7 comes
// from the failed read. The device's error 5 belongs to that read and is not copied into the
// account.
TEST_F(SecureAccount, PolicyReadFailureEndsTheChange) {
  Open(true);
  Policy(401, R"({"data":{},"error":{"code":5,"message":"who"}})");
  sdsc_password_change change{};
  std::strcpy(change.new_password, "abcdefgH");
  sdsc_account_info account{};
  EXPECT_EQ(sdsc_ChangePassword(slot_, change, &account), -7);
  EXPECT_EQ(Patches(), 0);
  EXPECT_EQ(account.error_code, 0);
}

// The versioned form sends the passwords as typed, the other form sends their digests. Current and
// new are equal so that one expected string serves both fields.
TEST_F(SecureAccount, BothFormsSendTheirPasswordsWithTheToken) {
  for (bool versioned : {true, false}) {
    Open(versioned);
    Policy(200, kPolicy8Mixed);
    Reply("PATCH", "/account-mgmt/my-account/password", 400,
          R"({"data":{},"error":{"code":77,"message":"same as before"}})");
    sdsc_password_change change{};
    std::strcpy(change.current_password, "abcdefgH");
    std::strcpy(change.new_password, "abcdefgH");
    sdsc_account_info account{};
    EXPECT_EQ(sdsc_ChangePassword(slot_, change, &account), -2);
    EXPECT_EQ(account.error_code, 77);
    EXPECT_STREQ(account.error_message, "same as before");
    std::string expected = "abcdefgH";
    if (!versioned) {
      char digest[65];
      sdsc_PasswordDigest("abcdefgH", digest);
      expected = digest;
    }
    int patches = 0;
    for (const auto& r : sim_->Requests()) {
      if (r.method != "PATCH") {
        EXPECT_EQ(r.headers.count("x-xsrf-token"), 0u);
        continue;
      }
      ++patches;
      EXPECT_EQ(r.body, "{\"current_password\":\"" + expected + "\",\"new_password\":\"" + expected + "\"}");
      EXPECT_EQ(r.headers.at("x-xsrf-token"), "tok-0123456789");
    }
    // Exactly one per pass: the second pass also relies on the list no longer holding the first
    // pass's PATCH.
    EXPECT_EQ(patches, 1);
  }
}

TEST_F(SecureAccount, InformationAndPolicyWrite) {
  Open(true);
  sim_->SetReply("GET", prefix_ + "/system/info",
                 {200, R"({"data":{"model_name":"TS-2150","serial_number":"TSX0123456789X","ip":"127.0.0.1",)"
                       R"("system_led":[1,2.7,3,4,5],"port_led":[9],"sd_card":-1}})"});
  sdsc_system_info info{};
  EXPECT_EQ(sdsc_GetSystemInformation(slot_, &info), 1);
  EXPECT_STREQ(info.model_name, "TS-2150");
  EXPECT_STREQ(info.serial_number, "");  // longer than its field
  // The device sent 2.7: the fraction is dropped, not rounded.
  EXPECT_EQ(info.system_led[1], 2);
  EXPECT_EQ(info.system_led[2], 3);
  EXPECT_EQ(info.port_led[0], 9);
  EXPECT_EQ(info.port_led[1], 0);
  EXPECT_EQ(info.sd_card, -1);

  sim_->SetReply("PATCH", prefix_ + "/account-mgmt/password-policy", {200, kPolicy8Mixed});
  sdsc_password_policy input{};
  input.min_length = 8;
  input.mixed_case = 1;
  input.lifetime_timeout = 90;
  sdsc_password_policy out{};
  EXPECT_EQ(sdsc_SetPasswordPolicy(slot_, &input, &out), 1);
  EXPECT_EQ(out.min_length, 8);
  EXPECT_EQ(out.mixed_case, 1);
  auto requests = sim_->Requests();
  // One GET for the information and one PATCH: writing the policy does not read it first, which
  // makes index 1 the write.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body,
            R"({"strength":{"password_min_len":8,"enable_one_digit":false,"enable_mixed_case_letters":true,)"
            R"("enable_special_character":false},"lifetime":{"enable_lifetime":false,"lifetime_timeout":90}})");
  EXPECT_EQ(sdsc_GetSystemInformation(slot_, nullptr), -6);
  EXPECT_EQ(sdsc_GetSystemInformation(511, &info), -6);
}

}  // namespace
}  // namespace plugins::secure
