/*
 * Moves login messages, password policy and account lockout between the host and a device.
 * Messages and policy go through LegacyOnly with a single callback, whereas lockout gives
 * RunOperation one callback for each device kind. In the LegacyOnly pairs the write logs in by
 * level and the read asks for no login. Callbacks log the library's code and return 0 or -1.
 */
#include "plugins/tessvo/settings_account.hpp"

#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/operations.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/login_settings.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_kinds.hpp"

namespace plugins::tessvo {

int setLoginNotification(const DeviceKey& key, const char* user, const char* password, const char* first,
                         const char* second) {
  // Null becomes an empty text, so the length checks and the record below always have a string to
  // work on.
  const char* a = first ? first : "";
  const char* b = second ? second : "";
  // The record carries 16-bit lengths: a longer text would go out cut to
  // another length than its own.
  if (std::strlen(a) > 0xFFFF || std::strlen(b) > 0xFFFF) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    legacy::dsc_login_notification record;
    // The check above keeps this cast exact: 65535 bytes still fit, and 65536 have already been
    // refused.
    record.length1 = static_cast<std::uint16_t>(std::strlen(a));
    // The record's pointers are not const because getLoginNotification uses the same type with
    // buffers to be filled.
    record.text1 = const_cast<char*>(a);
    record.length2 = static_cast<std::uint16_t>(std::strlen(b));
    record.text2 = const_cast<char*>(b);
    int rc = legacy::dsc_SetLoginNotification(handle, &record);
    if (rc != legacy::kOk) {
      Log("dsc_SetLoginNotification = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getLoginNotification(const DeviceKey& key, const char* user, const char* password, char* first,
                         char* second) {
  if (!first || !second) return -1;
  return LegacyOnly(key, user, password, LegacyLogin::kNone, [&](int handle) {
    legacy::dsc_login_notification record;
    // The library gets the host's own buffers, not copies, so each must have room for
    // kNotificationCapacity bytes.
    record.text1 = first;
    record.text2 = second;
    int rc = legacy::dsc_GetLoginNotification(handle, kNotificationCapacity, kNotificationCapacity, &record);
    if (rc != legacy::kOk) {
      Log("dsc_GetLoginNotification = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getPasswordPolicy(const DeviceKey& key, const char* user, const char* password, std::int32_t* minimum,
                      std::int32_t* flags) {
  return LegacyOnly(key, user, password, LegacyLogin::kNone, [&](int handle) {
    std::uint16_t values[5] = {};
    std::uint16_t count = 0;
    int rc = legacy::dsc_GetPasswordPolicy(handle, 5, &count, values);
    if (rc != legacy::kOk) {
      Log("dsc_GetPasswordPolicy = %d\n", rc);
      return -1;
    }
    std::int32_t word = 0;
    // Packs the switches after the minimum into bits: values {8, 1, 0, 1, 0} give 1 + 4 = 5. The
    // loop is bounded by the array as well as by the reported count, so a larger count cannot read
    // past the end.
    for (int k = 1; k < count && k < 5; ++k) word |= static_cast<std::int32_t>(values[k]) << (k - 1);
    // The array starts zeroed, so a reply without values gives a minimum of 0. Either output may
    // be null.
    if (minimum) *minimum = values[0];
    if (flags) *flags = word;
    return 0;
  });
}

int setPasswordPolicy(const DeviceKey& key, const char* user, const char* password, std::int32_t minimum,
                      std::int32_t flags) {
  return LegacyOnly(key, user, password, LegacyLogin::kByLevel, [&](int handle) {
    std::uint16_t values[5] = {static_cast<std::uint16_t>(minimum)};
    // Reverses the packing of getPasswordPolicy: flags 5 become 1, 0, 1, 0. Bits above the fourth
    // are ignored.
    for (int k = 0; k < 4; ++k) values[k + 1] = static_cast<std::uint16_t>((flags >> k) & 1);
    int rc = legacy::dsc_SetPasswordPolicy(handle, 5, values);
    if (rc != legacy::kOk) {
      Log("dsc_SetPasswordPolicy = %d\n", rc);
      return -1;
    }
    return 0;
  });
}

int getAccountLockout(const DeviceKey& key, const char* user, const char* password, std::int32_t out[5]) {
  OperationCalls calls;
  calls.legacy_login = LegacyLogin::kNone;
  calls.legacy = [&](int handle) {
    // The first three entries are input as well: their present values go into the call, so the
    // host must set them beforehand.
    std::uint16_t enabled = static_cast<std::uint16_t>(out[0]);
    std::uint32_t retries = static_cast<std::uint32_t>(out[1]);
    std::uint32_t time = static_cast<std::uint32_t>(out[2]);
    int rc = legacy::dsc_GetAccountLockout(handle, &enabled, &retries, &time);
    // Copied back before the result is checked, so these entries can change even when -1 is
    // returned. Entries 3 and 4 are left alone, as this call has no reset counter.
    out[0] = enabled;
    out[1] = static_cast<std::int32_t>(retries);
    out[2] = static_cast<std::int32_t>(time);
    if (rc != legacy::kOk) {
      Log("dsc_GetAccountLockout = %d\n", rc);
      return -1;
    }
    return 0;
  };
  calls.secure = [&](int session) {
    secure::sdsc_lockout_policy policy{};
    int rc = secure::sdsc_GetLockoutPolicy(session, &policy);
    // All five entries are overwritten whatever the result. The record starts zeroed, so fields
    // the call does not fill read as 0.
    out[0] = policy.enable_lockout ? 1 : 0;
    out[1] = policy.max_retry_times;
    out[2] = policy.lockout_time;
    out[3] = policy.enable_reset_counter ? 1 : 0;
    out[4] = policy.reset_failure_period;
    if (rc != secure::kOk) {
      Log("sdsc_GetLockoutPolicy fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

int setAccountLockout(const DeviceKey& key, const char* user, const char* password, std::int32_t enabled,
                      std::int32_t retries, std::int32_t lockout_time, std::int32_t reset_enabled,
                      std::int32_t reset_period) {
  OperationCalls calls;
  // The reset switch and period have no place in this call, so for a legacy device they are
  // dropped without an error. The login mode keeps the default of OperationCalls, unlike in
  // getAccountLockout.
  calls.legacy = [&](int handle) {
    int rc = legacy::dsc_SetAccountLockout(handle, static_cast<std::uint16_t>(enabled),
                                           static_cast<std::uint32_t>(retries),
                                           static_cast<std::uint32_t>(lockout_time));
    if (rc != legacy::kOk) {
      Log("dsc_SetAccountLockout = %d\n", rc);
      return -1;
    }
    return 0;
  };
  calls.secure = [&](int session) {
    secure::sdsc_lockout_policy policy{};
    // Both switches are reduced to 0 or 1, while the counts and times go out as given.
    policy.enable_lockout = enabled != 0 ? 1 : 0;
    policy.max_retry_times = retries;
    policy.enable_reset_counter = reset_enabled != 0 ? 1 : 0;
    policy.reset_failure_period = reset_period;
    policy.lockout_time = lockout_time;
    secure::sdsc_lockout_policy reply{};
    int rc = secure::sdsc_SetLockoutPolicy(session, policy, &reply);
    if (rc != secure::kOk) {
      Log("sdsc_SetLockoutPolicy fail = %d\n", rc);
      return -1;
    }
    return 0;
  };
  return RunOperation(key, user, password, calls);
}

}  // namespace plugins::tessvo
