// Login texts, lockout policy and session limits.
#include <cstring>
#include <string>

#include "plugins/secure-client/login_settings.hpp"
#include "plugins/secure-client/tests/fixture.hpp"

namespace plugins::secure {
namespace {

class SecureLoginSettings : public LoggedInDevice {};

TEST_F(SecureLoginSettings, WritesCutAndReadBack) {
  Open(true);
  Reply("PATCH", "/rest-server/login-message", 200, R"({"data":{"login_message":"hi"}})");
  sdsc_login_message message{};
  // All 256 characters must reach the request body; the expected text below is built with the same
  // length.
  std::memset(message.login_message, 'm', 256);
  sdsc_login_message out{};
  EXPECT_EQ(sdsc_SetLoginMsgSetting(slot_, message, &out), 1);
  // The output record is filled from the reply, not from the values sent: it holds the short text
  // although 256 characters went out.
  EXPECT_STREQ(out.login_message, "hi");
  EXPECT_STREQ(out.login_failure_message, "");
  EXPECT_EQ(sim_->Requests()[0].body,
            R"({"login_message":")" + std::string(256, 'm') + R"(","login_failure_message":""})");

  Reply("PATCH", "/rest-server/lockout-policy", 200,
        R"({"data":{"enable_lockout":true,"max_retry_times":5,"lockout_time":10}})");
  sdsc_lockout_policy policy{};
  // Any non-zero value stands for true here: 2 is written as true in the body, and the reply's
  // true reads back as 1.
  policy.enable_lockout = 2;
  policy.max_retry_times = 5;
  policy.lockout_time = 10;
  sdsc_lockout_policy read{};
  EXPECT_EQ(sdsc_SetLockoutPolicy(slot_, policy, &read), 1);
  EXPECT_EQ(read.enable_lockout, 1);
  EXPECT_EQ(sim_->Requests()[1].body,
            R"({"enable_lockout":true,"max_retry_times":5,"enable_reset_counter":false,"reset_failure_period":0,"lockout_time":10})");
  // The write has to carry the session's token in this header.
  EXPECT_EQ(sim_->Requests()[1].headers.at("x-xsrf-token"), "tok-0123456789");
}

// A 401 gives -7. The data member of the refused reply is ignored, so max_login_user stays 0 and
// not 9, while the error code and message are still passed to the caller.
TEST_F(SecureLoginSettings, RefusedSetterKeepsDataEmpty) {
  Open(false);
  Reply("PATCH", "/rest-server/login-session", 401,
        R"({"data":{"max_login_user":9},"error":{"code":12,"message":"expired"}})");
  sdsc_login_session out{};
  EXPECT_EQ(sdsc_SetLoginSession(slot_, {3, 600, 0, {}}, &out), -7);
  EXPECT_EQ(out.max_login_user, 0);
  EXPECT_EQ(out.error_code, 12);
  EXPECT_STREQ(out.error_message, "expired");
  // A null output pointer is refused with -6 before anything is sent, which is why the request
  // count stays at 1.
  EXPECT_EQ(sdsc_GetLoginSession(slot_, nullptr), -6);
  EXPECT_EQ(sim_->Requests().size(), 1u);
}

}  // namespace
}  // namespace plugins::secure
