/*
 * Reads and writes account and identity settings of a secure device, each as one library call
 * inside a session that RunSecureOperation provides. A setter fills a zeroed request from the
 * host's values and passes a reply record that it does not look at afterwards. A getter fills a
 * local record first and copies it to the host only after the call succeeded, so a failed call
 * leaves the host's variables as they were. The library's own code goes to the log, and the host
 * sees just -1.
 */
#include "plugins/tessvo/secure_account.hpp"

#include <cstring>

#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/login_settings.hpp"
#include "plugins/secure-client/system.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/frame.hpp"

namespace plugins::tessvo {
namespace {

// Copies at most `max` bytes of the text into the field, which is zero and
// longer than that.
void CopyAtMost(char* field, const char* text, std::size_t max) {
  // A null text leaves the field empty. No terminator is written, so the zero bytes already in the
  // field have to end the text.
  if (text) std::memcpy(field, text, strnlen(text, max));
}

// Any non-zero value, negative ones included, counts as on, so the request carries only 0 or 1.
std::uint8_t Switch(std::int32_t value) { return value != 0 ? 1 : 0; }

}  // namespace

int setPasswordPolicyG2(const DeviceKey& key, const char* user, const char* password,
                        const std::int32_t in[6]) {
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_password_policy request{};
    // The minimum length and the lifetime go out as given, without a range check here; only the
    // four switches between them are normalised.
    request.min_length = in[0];
    request.one_digit = Switch(in[1]);
    request.mixed_case = Switch(in[2]);
    request.special_character = Switch(in[3]);
    request.lifetime_enabled = Switch(in[4]);
    request.lifetime_timeout = in[5];
    secure::sdsc_password_policy reply{};
    int rc = secure::sdsc_SetPasswordPolicy(session, &request, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_SetPasswordPolicy fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getPasswordPolicyG2(const DeviceKey& key, const char* user, const char* password, std::int32_t out[6]) {
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_password_policy policy{};
    int rc = secure::sdsc_GetPasswordPolicy(session, &policy);
    if (rc != secure::kOk) {
      Log("sdsc_GetPasswordPolicy fail = %d\n", rc);
      return -1;
    }
    // The order matches the input of setPasswordPolicyG2, so values read here can be changed and
    // handed straight back.
    out[0] = policy.min_length;
    out[1] = policy.one_digit;
    out[2] = policy.mixed_case;
    out[3] = policy.special_character;
    out[4] = policy.lifetime_enabled;
    out[5] = policy.lifetime_timeout;
    return 0;
  });
}

int setLoginNotification_G2(const DeviceKey& key, const char* user, const char* password, const char* message,
                            const char* failure_message) {
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_login_message request{};
    // A message over the limit is cut, not refused: of 300 bytes the first 256 are sent. A null
    // message goes out as an empty text and does not mean "keep the present one".
    CopyAtMost(request.login_message, message, kLoginMessageMax);
    CopyAtMost(request.login_failure_message, failure_message, kLoginMessageMax);
    secure::sdsc_login_message reply{};
    int rc = secure::sdsc_SetLoginMsgSetting(session, request, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_SetLoginMsgSetting fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getLoginNotification_G2(const DeviceKey& key, const char* user, const char* password, char* message,
                            char* failure_message) {
  // Checked before a session is opened, because the buffers are cleared and filled without another
  // test.
  if (!message || !failure_message) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_login_message reply{};
    int rc = secure::sdsc_GetLoginMsgSetting(session, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_GetLoginMsgSetting fail = %d\n", rc);
      return -1;
    }
    // Clearing 257 bytes supplies the terminator that CopyAtMost leaves out. It happens after the
    // result check so that a failure does not wipe what the host had in the buffers.
    std::memset(message, 0, kLoginMessageMax + 1);
    std::memset(failure_message, 0, kLoginMessageMax + 1);
    CopyAtMost(message, reply.login_message, kLoginMessageMax);
    CopyAtMost(failure_message, reply.login_failure_message, kLoginMessageMax);
    return 0;
  });
}

int setSessionControl_G2(const DeviceKey& key, const char* user, const char* password, std::int32_t max_users,
                         std::int32_t logout_time) {
  return RunSecureOperation(key, user, password, [&](int session) {
    Log("max_login_user=%d, auto_logout_time=%d\n", max_users, logout_time);
    secure::sdsc_login_session request{};
    // Both limits are sent together, so a caller that wants to change one must pass the present
    // value of the other.
    request.max_login_user = max_users;
    request.auto_logout_time = logout_time;
    secure::sdsc_login_session reply{};
    int rc = secure::sdsc_SetLoginSession(session, request, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_SetLoginSession fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSessionControl_G2(const DeviceKey& key, const char* user, const char* password,
                         std::int32_t* max_users, std::int32_t* logout_time) {
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_login_session reply{};
    int rc = secure::sdsc_GetLoginSession(session, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_GetLoginSession fail = %d\n", rc);
      return -1;
    }
    // Either pointer may be null when the host wants only the other value.
    if (max_users) *max_users = reply.max_login_user;
    if (logout_time) *logout_time = reply.auto_logout_time;
    return 0;
  });
}

int setSystemInfo_G2(const DeviceKey& key, const char* user, const char* password, const char* name,
                     const char* description) {
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_general_setting request{};
    // The name is cut at 40 bytes and the description at 128. Both are part of one request, so a
    // null for either is sent as an empty text.
    CopyAtMost(request.name, name, kSystemNameMax);
    CopyAtMost(request.description, description, kDescriptionMax);
    secure::sdsc_general_setting reply{};
    int rc = secure::sdsc_SetGeneralSetting(session, &request, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_SetGeneralSetting fail = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getSystemInfo_G2(const DeviceKey& key, const char* user, const char* password, char* name,
                     char* description) {
  if (!name || !description) return -1;
  return RunSecureOperation(key, user, password, [&](int session) {
    secure::sdsc_general_setting reply{};
    int rc = secure::sdsc_GetGeneralSetting(session, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_GetGeneralSetting fail = %d\n", rc);
      return -1;
    }
    // Clears 41 and 129 bytes, which is the least the host's two buffers must hold.
    std::memset(name, 0, kSystemNameMax + 1);
    std::memset(description, 0, kDescriptionMax + 1);
    CopyAtMost(name, reply.name, kSystemNameMax);
    CopyAtMost(description, reply.description, kDescriptionMax);
    return 0;
  });
}

}  // namespace plugins::tessvo
