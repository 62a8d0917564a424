// The C exports of the secure devices' account and identity settings.
#include <cstdint>

#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/secure_account.hpp"
#include "plugins/tessvo/tessvo_exports.h"

using namespace plugins::tessvo;

// Passes account and identity settings of a device between separate C arguments and the arrays or
// text buffers that the operations take. Each function makes a key from ip and mac, runs one
// operation and logs a nonzero code. The getters call the callback after a failure too, from
// storage that starts zeroed, so the return code alone shows whether the values are real. Results
// are reduced to 0 or 1, except in the session-control getter. Here the order in the six-value
// array is what gives each number its meaning.
int32_t dll_setPasswordPolicyG2(const char* ip, const char* mac, const char* user, const char* password,
                                int32_t minimum_length, int32_t digit, int32_t mixed_case, int32_t special,
                                int32_t lifetime_enabled, int32_t lifetime) {
  const std::int32_t values[6] = {minimum_length, digit, mixed_case, special, lifetime_enabled, lifetime};
  int rc = setPasswordPolicyG2(MakeKey(ip, mac), user, password, values);
  if (rc != 0) Log("setPasswordPolicyG2 error\n");
  return rc != 0 ? 1 : 0;
}

int32_t dll_getPasswordPolicyG2(tessvo_six_values_cb callback, const char* ip, const char* mac,
                                const char* user, const char* password) {
  // Same six positions as in the setter: v[0] is the minimum length and v[5] the lifetime. They
  // stay 0 if the read stores nothing.
  std::int32_t v[6] = {};
  int rc = getPasswordPolicyG2(MakeKey(ip, mac), user, password, v);
  if (rc != 0) Log("getPasswordPolicyG2 error\n");
  if (callback) callback(v[0], v[1], v[2], v[3], v[4], v[5]);
  return rc != 0 ? 1 : 0;
}

// Both messages go out in one operation, so the host supplies the pair even when it means to
// change only one. Lengths are not checked at this level.
int32_t dll_setLoginNotification_G2(const char* ip, const char* mac, const char* user, const char* password,
                                    const char* message, const char* failure_message) {
  int rc = setLoginNotification_G2(MakeKey(ip, mac), user, password, message, failure_message);
  if (rc != 0) Log("setLoginNotification_G2 error\n");
  return rc != 0 ? 1 : 0;
}

int32_t dll_getLoginNotification_G2(tessvo_two_texts_cb callback, const char* ip, const char* mac,
                                    const char* user, const char* password) {
  // One byte beyond the field stays zero: a text of full length still ends.
  char message[kLoginMessageMax + 1] = {};
  // Has the same spare byte as the buffer above, since both messages share one limit.
  char failure[kLoginMessageMax + 1] = {};
  int rc = getLoginNotification_G2(MakeKey(ip, mac), user, password, message, failure);
  if (rc != 0) Log("getLoginNotification_G2 error\n");
  // Both pointers refer to this function's stack, so the host must copy the texts before its
  // callback returns.
  if (callback) callback(message, failure);
  return rc != 0 ? 1 : 0;
}

int32_t dll_setSystemInfo_G2(const char* ip, const char* mac, const char* user, const char* password,
                             const char* name, const char* description) {
  int rc = setSystemInfo_G2(MakeKey(ip, mac), user, password, name, description);
  if (rc != 0) Log("setSystemInfo_G2 error\n");
  return rc != 0 ? 1 : 0;
}

int32_t dll_getSystemInfo_G2(tessvo_two_texts_cb callback, const char* ip, const char* mac, const char* user,
                             const char* password) {
  // Name and description have separate limits, each with one extra byte that stays zero, so a text
  // that fills its whole field is still terminated.
  char name[kSystemNameMax + 1] = {};
  char description[kDescriptionMax + 1] = {};
  int rc = getSystemInfo_G2(MakeKey(ip, mac), user, password, name, description);
  if (rc != 0) Log("getSystemInfo_G2 error\n");
  if (callback) callback(name, description);
  return rc != 0 ? 1 : 0;
}

// Both numbers are forwarded as given, without a range check here.
int32_t dll_setSessionControl_G2(const char* ip, const char* mac, const char* user, const char* password,
                                 int32_t max_users, int32_t logout_time) {
  int rc = setSessionControl_G2(MakeKey(ip, mac), user, password, max_users, logout_time);
  if (rc != 0) Log("setSessionControl_G2 error\n");
  return rc != 0 ? 1 : 0;
}

int32_t dll_getSessionControl_G2(tessvo_two_values_cb callback, const char* ip, const char* mac,
                                 const char* user, const char* password) {
  std::int32_t max_users = 0;
  std::int32_t logout_time = 0;
  int rc = getSessionControl_G2(MakeKey(ip, mac), user, password, &max_users, &logout_time);
  if (rc != 0) Log("getSessionControl_G2 error\n");
  if (callback) callback(max_users, logout_time);
  // The operation's code goes out unchanged, while the matching setter reduces it to 0 or 1. A
  // host should test for nonzero rather than for 1.
  return rc;
}
