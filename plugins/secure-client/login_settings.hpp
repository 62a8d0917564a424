/*
 * Each record carries one group of settings together with the error fields of the request that
 * moved it, and has one get and one set call.
 */
#pragma once
// Login texts, account lockout policy and login-session limits of a secure
// device.
#include <cstdint>

namespace plugins::secure {

struct sdsc_login_message {
  // Room for 256 characters and the terminator.
  char login_message[257];
  char login_failure_message[257];
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_lockout_policy {
  std::uint8_t enable_lockout;
  std::int32_t max_retry_times;
  std::uint8_t enable_reset_counter;
  std::int32_t reset_failure_period;
  std::int32_t lockout_time;
  std::int32_t error_code;
  char error_message[257];
};

struct sdsc_login_session {
  std::int32_t max_login_user;
  std::int32_t auto_logout_time;
  std::int32_t error_code;
  char error_message[257];
};

int sdsc_GetLoginMsgSetting(int session, sdsc_login_message* out);
// The set calls send the settings of input but not its error fields, and fill *out from the reply.
int sdsc_SetLoginMsgSetting(int session, sdsc_login_message input, sdsc_login_message* out);
int sdsc_GetLockoutPolicy(int session, sdsc_lockout_policy* out);
int sdsc_SetLockoutPolicy(int session, sdsc_lockout_policy input, sdsc_lockout_policy* out);
int sdsc_GetLoginSession(int session, sdsc_login_session* out);
int sdsc_SetLoginSession(int session, sdsc_login_session input, sdsc_login_session* out);

}  // namespace plugins::secure
