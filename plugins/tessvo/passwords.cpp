/*
 * Checks credentials against a device and changes an account's password, both through
 * RunOperation. Checking supplies branches that do nothing, so the login alone decides the result;
 * changing picks the legacy call by the listed security level, or makes one secure call.
 */
#include "plugins/tessvo/passwords.hpp"

#include <cstring>

#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/login.hpp"
#include "plugins/secure-client/account.hpp"
#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo {
namespace {

int Verify(const DeviceKey& key, const char* user, const char* password, LegacyLogin login) {
  OperationCalls calls;
  calls.legacy_login = login;
  // Returning 0 adds no failure of its own to that of the login.
  calls.legacy = [](int) { return 0; };
  calls.secure = [](int) { return 0; };
  return RunOperation(key, user, password, calls);
}

}  // namespace

int verify_password(const DeviceKey& key, const char* user, const char* password) {
  return Verify(key, user, password, LegacyLogin::kPassword);
}

int verify_password_ex(const DeviceKey& key, const char* user, const char* password) {
  return Verify(key, user, password, LegacyLogin::kAccount);
}

int change_password(const DeviceKey& key, const char* user, const char* password, const char* fresh) {
  // Null becomes an empty string because strlen and strcpy below need a real one. RunOperation
  // still receives the caller's original pointers.
  const char* u = user ? user : "";
  const char* current = password ? password : "";
  const char* next = fresh ? fresh : "";
  OperationCalls calls;
  calls.legacy = [&](int handle) {
    int i = LegacyIndex(key);
    int level = i >= 0 ? Lists().zorv_device_list[static_cast<std::size_t>(i)].security_level : -1;
    // These levels send the user name and the current password along with the new one; level 2
    // sends the new password alone.
    if (level == 0 || level == 1 || level == 3) {
      int rc = legacy::dsc_SetPassword_Ex(handle, static_cast<std::uint16_t>(std::strlen(u)), u, 0, 0,
                                          current, 0, 0, next);
      if (rc != legacy::kOk) {
        Log("dsc_SetPassword_Ex fail = %d\n", rc);
        return -1;
      }
    } else if (level == 2) {
      int rc = legacy::dsc_SetPassword(handle, next);
      if (rc != legacy::kOk) {
        Log("dsc_SetPassword fail = %d\n", rc);
        return -1;
      }
    }
    return 0;
  };
  calls.secure = [&](int session) {
    secure::sdsc_password_change change{};
    // A password cut to the field would be another password: refused.
    if (std::strlen(current) >= sizeof change.current_password ||
        std::strlen(next) >= sizeof change.new_password) {
      return -1;
    }
    std::strcpy(change.current_password, current);
    std::strcpy(change.new_password, next);
    secure::sdsc_account_info account{};
    int rc = secure::sdsc_ChangePassword(session, change, &account);
    // Wipes both password copies before returning, whether or not the change succeeded.
    std::memset(&change, 0, sizeof change);
    return rc == 1 ? 0 : -1;
  };
  return RunOperation(key, user, password, calls);
}

}  // namespace plugins::tessvo
