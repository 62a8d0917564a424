// The account lockout (lock an account after repeated failed logins) and
// the password policy, on both gateway generations.
#include <string>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/family.hpp"
#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/login_settings.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

// The callers compare with zero first, so any non-zero device value reads as "Enable".
const char* Switch(bool on) { return on ? "Enable" : "Disable"; }

// Policy values are shown as the 16-bit numbers the devices keep.
std::string Short(std::int64_t value) { return std::to_string(static_cast<std::uint16_t>(value)); }

}  // namespace

// Looks in the legacy list first, so a MAC present in both lists is handled as a legacy device.
// The device call runs inside the frame, which passes it the session. The result is -1 when
// neither list has the MAC.
int SetAccountLockout(const char* mac, const char* user, const char* password, const AccountLockout& lockout) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    // A legacy device keeps no reset counter.
    return LegacyFrame(*e, user, password, true, [&](int session) {
      // The values go out as unsigned 32-bit numbers without a range check, so a negative one
      // wraps: -1 becomes 4294967295. The enable value is also passed as given, unlike on the
      // secure path, which reduces it to 0 or 1.
      return check_result(gw::dsc_SetAccountLockout(session, static_cast<std::uint32_t>(lockout.enable),
                                                    static_cast<std::uint32_t>(lockout.max_retries),
                                                    static_cast<std::uint32_t>(lockout.lockout_time)));
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_lockout_policy in{}, out{};
    // Both switches are reduced to 0 or 1, so an argument of 5 is sent as 1; the counts and times
    // go unchanged.
    in.enable_lockout = lockout.enable != 0 ? 1 : 0;
    in.max_retry_times = lockout.max_retries;
    in.enable_reset_counter = lockout.reset_counter != 0 ? 1 : 0;
    in.reset_failure_period = lockout.reset_period;
    in.lockout_time = lockout.lockout_time;
    return check_result(sc::sdsc_SetLockoutPolicy(session, in, &out));
  });
}

// Reads into locals inside the frame and builds the texts after it has returned. Both generations
// yield five texts in the order of the AccountLockout fields, so the receiver needs no knowledge
// of the device kind. Any failure returns -1 before the delivery, which means the receiver never
// sees partial results.
int GetAccountLockout(const char* mac, const char* user, const char* password, const DeliverTexts& deliver) {
  std::vector<std::string> texts;
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    std::uint16_t enable = 0;
    std::uint32_t retries = 0, time = 0;
    if (LegacyFrame(*e, user, password, false, [&](int session) {
          return check_result(gw::dsc_GetAccountLockout(session, &enable, &retries, &time));
        }) != 0) {
      return -1;
    }
    // The last two texts are fixed, since a legacy device has no reset counter to report; they
    // keep the list at five.
    texts = {Switch(enable != 0), std::to_string(retries), std::to_string(time), "Disable", "0"};
  } else if (SecureDeviceEntry* se = find_secure_device_by_mac(mac)) {
    sc::sdsc_lockout_policy policy{};
    if (SecureFrame(*se, user, password, [&](int session) {
          return check_result(sc::sdsc_GetLockoutPolicy(session, &policy));
        }) != 0) {
      return -1;
    }
    texts = {Switch(policy.enable_lockout != 0), std::to_string(policy.max_retry_times),
             std::to_string(policy.lockout_time), Switch(policy.enable_reset_counter != 0),
             std::to_string(policy.reset_failure_period)};
  } else {
    return -1;
  }
  deliver(texts);
  return 0;
}

// Writes the policy in the form each generation takes: an array whose meaning lies in the
// positions for a legacy device, a record with named fields for a secure one. A legacy device is
// not sent the two lifetime values, and a secure one is not sent legacy_switch.
int SetPasswordPolicy(const char* mac, const char* user, const char* password, const PasswordPolicy& policy) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    // The order is the protocol's and must match the one GetPasswordPolicy reads back. Each value
    // keeps its low 16 bits only, so 65544 would be sent as 8.
    const std::uint16_t values[5] = {
        static_cast<std::uint16_t>(policy.min_length), static_cast<std::uint16_t>(policy.legacy_switch),
        static_cast<std::uint16_t>(policy.digit), static_cast<std::uint16_t>(policy.mixed_case),
        static_cast<std::uint16_t>(policy.special)};
    return LegacyFrame(*e, user, password, true,
                       [&](int session) { return check_result(gw::dsc_SetPasswordPolicy(session, 5, values)); });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_password_policy in{}, out{};
    in.min_length = policy.min_length;
    in.one_digit = policy.digit != 0 ? 1 : 0;
    in.mixed_case = policy.mixed_case != 0 ? 1 : 0;
    in.special_character = policy.special != 0 ? 1 : 0;
    in.lifetime_enabled = policy.lifetime != 0 ? 1 : 0;
    in.lifetime_timeout = policy.lifetime_timeout;
    return check_result(sc::sdsc_SetPasswordPolicy(session, &in, &out));
  });
}

// Delivers seven texts in the order of the PasswordPolicy fields, filling the places a generation
// lacks with fixed ones. As in GetAccountLockout, nothing is delivered unless the read succeeded.
int GetPasswordPolicy(const char* mac, const char* user, const char* password, const DeliverTexts& deliver) {
  std::vector<std::string> texts;
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    // Room for six values, one more than the write sends. The array starts at zero, so a position
    // the call leaves unwritten shows as "Disable", or as "0" for the minimum length.
    std::uint16_t count = 0, values[6] = {};
    if (LegacyFrame(*e, user, password, false, [&](int session) {
          return check_result(gw::dsc_GetPasswordPolicy(session, 6, &count, values));
        }) != 0) {
      return -1;
    }
    texts = {Short(values[0]),       Switch(values[1] != 0), Switch(values[2] != 0), Switch(values[3] != 0),
             Switch(values[4] != 0), Switch(values[5] != 0), "0"};
  } else if (SecureDeviceEntry* se = find_secure_device_by_mac(mac)) {
    sc::sdsc_password_policy policy{};
    if (SecureFrame(*se, user, password, [&](int session) {
          return check_result(sc::sdsc_GetPasswordPolicy(session, &policy));
        }) != 0) {
      return -1;
    }
    // The second text is fixed because the secure record has no counterpart of the legacy switch;
    // leaving it out would shift every later text by one place.
    texts = {Short(policy.min_length),
             "Disable",
             Switch(policy.one_digit != 0),
             Switch(policy.mixed_case != 0),
             Switch(policy.special_character != 0),
             Switch(policy.lifetime_enabled != 0),
             Short(policy.lifetime_timeout)};
  } else {
    return -1;
  }
  deliver(texts);
  return 0;
}

}  // namespace plugins::ulvat
