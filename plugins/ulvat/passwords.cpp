// Password change and verification. No password reaches any output.
#include <chrono>
#include <cstring>
#include <thread>

#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/writes.hpp"
#include "plugins/platform/tick.hpp"
#include "plugins/secure-client/account.hpp"
#include "plugins/secure-client/codes.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/ulvat/frame.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/settings.hpp"
#include "plugins/ulvat/state.hpp"

namespace plugins::ulvat {

namespace {

namespace gw = plugins::gateway;
namespace sc = plugins::secure;

constexpr const char* kJniChange = "Java_com_zorv_rambeth_ulvat_cmd_Ulvat_dll_1change_1password";

// Logs in with the account and its new password until the restarted device
// accepts it, paced and within the settings' bound.
int WaitForRestartedDevice(LegacyDeviceEntry& e, const char* account, const char* new_password) {
  const std::uint32_t start = platform::TickMs();
  while (true) {
    int session = -1;
    // Both results are compared directly instead of going through check_result, because a failure
    // here only means that another try follows.
    if (AttachLegacy(e, &session) == gw::kOk) {
      if (login_device(session, e, account, new_password) == gw::kOk) {
        // The login has proved the new password, so there is no further try; a failed logout or
        // detach still makes the result non-zero.
        int result = check_result(gw::dsc_Logout(session));
        if (check_result(gw::dsc_Detach(session)) != 0) result = -1;
        return result;
      }
      gw::dsc_Detach(session);
    }
    // The bound is tested after a try, so there is at least one even with a wait of 0. With a wait
    // of 5000 and a pause of 1000, a try that fails at 4900 ms is followed by one more at about
    // 5900.
    if (platform::TickMs() - start >= Settings().restart_wait_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(Settings().restart_pause_ms));
  }
  SetLastError("Timeout");
  return -1;
}

// Logs in with the old password alone; the account matters only afterwards, when
// WaitForRestartedDevice logs in with it to prove the change.
int PasswordOnlyChange(LegacyDeviceEntry& e, const char* account, const char* old_password,
                       const char* new_password) {
  int session = -1;
  if (check_result(AttachLegacy(e, &session)) != 0) return -1;
  // Each call runs only if the one before it succeeded, so the device is never restarted without
  // the new password having been set.
  if (check_result(gw::dsc_Login(session, old_password)) != 0 ||
      check_result(gw::dsc_SetPassword(session, new_password)) != 0 ||
      check_result(gw::dsc_SaveAndRestart(session)) != 0) {
    check_result(gw::dsc_Logout(session));
    check_result(gw::dsc_Detach(session));
    return -1;
  }
  // The restart has been requested, so these results are ignored and the later login decides.
  gw::dsc_Logout(session);
  gw::dsc_Detach(session);
  return WaitForRestartedDevice(e, account, new_password);
}

}  // namespace

int ChangePassword(const char* mac, const char* user, const char* password, const char* account,
                   const char* old_password, const char* new_password, bool jni) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    if (jni) debug_print("%s setPassword_ex start", kJniChange);
    // Version 2 gives selector 2 and every other version gives 0; the same selector goes with both
    // the old and the new password.
    const std::uint16_t selector = e->encryption_version == 2 ? 2 : 0;
    int result = LegacyFrame(*e, user, password, true, [&](int session) {
      // The length is capped before the cast, so it cannot wrap: 70000 characters give 65535, not
      // 4464.
      return check_result(gw::dsc_SetPassword_Ex(session, static_cast<std::uint16_t>(strnlen(account, 0xffff)),
                                                 account, selector, 0, old_password, selector, 0, new_password));
    });
    if (jni) debug_print("%s setPassword_ex ret = %d", kJniChange, result);
    // Any non-zero result, whichever step of the frame it came from, leads to the second way
    // through PasswordOnlyChange.
    if (result == 0) return 0;
    if (jni) debug_print("%s setPassword start", kJniChange);
    result = PasswordOnlyChange(*e, account, old_password, new_password);
    if (jni) debug_print("%s setPassword ret = %d", kJniChange, result);
    return result;
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  return SecureFrame(*se, user, password, [&](int session) {
    sc::sdsc_password_change change{};
    std::snprintf(change.current_password, sizeof change.current_password, "%s", old_password);
    std::snprintf(change.new_password, sizeof change.new_password, "%s", new_password);
    sc::sdsc_account_info account_info{};
    int result = check_result(sc::sdsc_ChangePassword(session, change, &account_info));
    std::memset(&change, 0, sizeof change);
    return result;
  });
}

// Returns 0 on the legacy path only if the login, the logout and the detach all succeed. The ip is
// used for the trace alone and may be null.
int VerifyPassword(const char* ip, const char* mac, const char* user, const char* password, bool c_form) {
  if (LegacyDeviceEntry* e = find_device_by_mac(mac)) {
    int session = -1;
    if (check_result(AttachLegacy(*e, &session)) != 0) return -1;
    int result = 0;
    if (check_result(login_device(session, *e, user, password)) != 0) {
      debug_print("verify password failed: ip %s hwid %x user %s", ip ? ip : "", e->device.hwid, user);
      result = -1;
    }
    bool closed = check_result(gw::dsc_Logout(session)) == 0;
    // The detach stands left of the && so that it runs even after a failed logout; the other way
    // round the session would stay attached.
    closed = check_result(gw::dsc_Detach(session)) == 0 && closed;
    if (!closed) {
      result = -1;
      if (c_form) debug_print("verify password release failed: ip %s hwid %x user %s", ip ? ip : "", e->device.hwid, user);
    }
    return result;
  }
  SecureDeviceEntry* se = find_secure_device_by_mac(mac);
  if (se == nullptr) return -1;
  if (c_form) debug_print("dll_verify_password");
  // The body has nothing to do, because the answer comes from what SecureFrame itself does with
  // the user and password.
  return SecureFrame(*se, user, password, [](int) { return 0; });
}

}  // namespace plugins::ulvat
