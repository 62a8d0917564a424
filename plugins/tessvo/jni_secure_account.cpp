// JNI natives of the secure devices' account and identity settings.
#include <cstdint>

#include "plugins/tessvo/jni_support.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/secure_account.hpp"

using namespace plugins::tessvo;
using namespace plugins::tessvo::jni;

namespace {

// Two texts to a ([B[B)V callback on the host object; false when an array
// or the callback is missing.
bool TwoTexts(JNIEnv* env, jobject self, const char* name, const char* first, const char* second) {
  // The second array is tried only when the first exists, and the callback only when both do, so
  // no JNI call that forbids a pending exception follows a failed allocation.
  jbyteArray a = Bytes(env, first);
  jbyteArray b = a ? Bytes(env, second) : nullptr;
  bool called = b && CallBack(env, self, name, "([B[B)V", a, b);
  // Runs after success and failure alike; local references may be deleted even while an exception
  // from the callback is pending.
  if (b) env->DeleteLocalRef(b);
  if (a) env->DeleteLocalRef(a);
  return called;
}

}  // namespace

TESSVO_JNI(jint, dll_1setPasswordPolicy_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint minimum, jint digit,
 jint mixed_case, jint special, jint lifetime_enabled, jint lifetime) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // The position in the array is the only link between a parameter and its meaning.
  // dll_getPasswordPolicy_G2 hands its six values to the host in this same order, so the two must
  // be changed together.
  const std::int32_t values[6] = {minimum, digit, mixed_case, special, lifetime_enabled, lifetime};
  int rc = setPasswordPolicyG2(c.key(), c.user(), c.password(), values);
  if (rc != 0) Log("setPasswordPolicyG2 error\n");
  // The host sees three results: -1 for arguments that could not be read, 1 for any failure of the
  // operation and 0 for success.
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1getPasswordPolicy_1G2)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // Zeroed because the log lines and the callback use all six values even after a failed read.
  std::int32_t v[6] = {};
  int rc = getPasswordPolicyG2(c.key(), c.user(), c.password(), v);
  if (rc != 0) Log("getPasswordPolicyG2 error\n");
  Log("pass_len: %d, one_digi: %d, mix_case:%d\n", v[0], v[1], v[2]);
  Log("special: %d, lifetiem_en: %d, lifetime:%d\n", v[3], v[4], v[5]);
  if (!CallBack(env, self, "getPasswordPolicy_G2_callback", "(IIIIII)V", static_cast<jint>(v[0]),
                static_cast<jint>(v[1]), static_cast<jint>(v[2]), static_cast<jint>(v[3]),
                static_cast<jint>(v[4]), static_cast<jint>(v[5])))
    return -1;
  // A failed read still reaches the host through the callback, so this 1 is what tells its values
  // apart from real settings.
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1setLoginNotification_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring message,
 jstring failure_message) {
  Credentials c(env, ip, mac, user, password, {message, failure_message});
  if (!c.ok()) return -1;
  // message is c.more(0) and failure_message is c.more(1), following the list given to
  // Credentials. Swapping them there would swap the two texts without any compile error.
  int rc = setLoginNotification_G2(c.key(), c.user(), c.password(), c.more(0), c.more(1));
  if (rc != 0) Log("setLoginNotification_G2 error\n");
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1getLoginNotification_1G2)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // One byte beyond the limit, zeroed, leaves a terminator after a text of the full
  // kLoginMessageMax length.
  char message[kLoginMessageMax + 1] = {};
  char failure[kLoginMessageMax + 1] = {};
  int rc = getLoginNotification_G2(c.key(), c.user(), c.password(), message, failure);
  if (rc != 0) Log("getLoginNotification_G2 error\n");
  // -1 here means that the texts did not get to the host, whatever the read returned; a failed
  // read with a completed callback gives 1 instead.
  if (!TwoTexts(env, self, "getLoginNotification_G2_callback", message, failure)) return -1;
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1setSystemInfo_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring name,
 jstring description) {
  Credentials c(env, ip, mac, user, password, {name, description});
  if (!c.ok()) return -1;
  // name and description travel as the first and second extra text, the order in which
  // dll_getSystemInfo_G2 hands them back.
  int rc = setSystemInfo_G2(c.key(), c.user(), c.password(), c.more(0), c.more(1));
  if (rc != 0) Log("setSystemInfo_G2 error\n");
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1getSystemInfo_1G2)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // The two buffers have different limits, so each is sized by its own constant; both start empty,
  // because TwoTexts sends them even after a failed read.
  char name[kSystemNameMax + 1] = {};
  char description[kDescriptionMax + 1] = {};
  int rc = getSystemInfo_G2(c.key(), c.user(), c.password(), name, description);
  if (rc != 0) Log("getSystemInfo_G2 error\n");
  if (!TwoTexts(env, self, "getSystemInfo_G2_callback", name, description)) return -1;
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1setSessionControl_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint max_users,
 jint logout_time) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = setSessionControl_G2(c.key(), c.user(), c.password(), max_users, logout_time);
  if (rc != 0) Log("set SessionControl_G2 error\n");
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1getSessionControl_1G2)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // Defined starting values for the callback, which also follows a failed read.
  std::int32_t max_users = 0;
  std::int32_t logout_time = 0;
  int rc = getSessionControl_G2(c.key(), c.user(), c.password(), &max_users, &logout_time);
  if (rc != 0) Log("get SessionControl_G2 error\n");
  if (!CallBack(env, self, "getSessionControl_G2_callback", "(II)V", static_cast<jint>(max_users),
                static_cast<jint>(logout_time)))
    return -1;
  // The code of the read goes back unchanged here, while the other G2 getters turn any failure
  // into 1.
  return rc;
}
