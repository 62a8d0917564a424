// The account lockout: lock an account after repeated failed logins, on
// both gateway generations.
#include <string>
#include <vector>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/family.hpp"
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

const char* Switch(bool on) { return on ? "Enable" : "Disable"; }

}  // namespace

int SetAccountLockout(const char* mac, const char* user, const char* password, const AccountLockout& lockout) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    // A legacy device keeps no reset counter.
    return LegacyFrame(*e, user, password, true, [&](int session) {
      return check_result(gw::dsc_SetAccountLockout(session, static_cast<std::uint32_t>(lockout.enable),
                                                    static_cast<std::uint32_t>(lockout.max_retries),
                                                    static_cast<std::uint32_t>(lockout.lockout_time)));
    });
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_lockout_policy in{}, out{};
    in.enable_lockout = lockout.enable != 0 ? 1 : 0;
    in.max_retry_times = lockout.max_retries;
    in.enable_reset_counter = lockout.reset_counter != 0 ? 1 : 0;
    in.reset_failure_period = lockout.reset_period;
    in.lockout_time = lockout.lockout_time;
    return check_result(sc::sdsc_SetLockoutPolicy(session, in, &out));
  });
}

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

}  // namespace plugins::ulvat
