// The JNI natives of the short device operations: locate, console and SSL
// switches, restart, name, clock, and the reset to factory settings.
#include <jni.h>

#include <cstdint>

#include "plugins/tessvo/device_utilities.hpp"
#include "plugins/tessvo/jni_support.hpp"
#include "plugins/tessvo/lists.hpp"

using namespace plugins::tessvo;
using namespace plugins::tessvo::jni;

namespace {

// Folds every failure code into 1, so that a setter's result of -1 means only that its texts could
// not be read. The detail of the code is lost to the host.
jint Flag(int rc) { return rc != 0 ? 1 : 0; }

}  // namespace

TESSVO_JNI(jint, dll_1device_1locate)
(JNIEnv* env, jobject, jstring ip, jstring mac, jint option, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // The key is kept in a local because its texts are used twice, for the debug line and for the
  // operation.
  const DeviceKey key = c.key();
  debug_print("jlocator ip = %s, mac = %s", key.ip, key.mac);
  // The host's option is one byte; the Java face asks for no duration.
  int rc = device_locate(key, c.user(), c.password(), option & 0xFF, 0);
  // Unlike the setters below, this native hands the operation's own code to the host, without
  // Flag.
  if (rc != 0) Log("locate error ret = %d\n", rc);
  return rc;
}

TESSVO_JNI(jint, dll_1setConsoleEx)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint value) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = setConsoleEx(c.key(), c.user(), c.password(), value);
  if (rc != 0) Log("set ConsoleEx error\n");
  return Flag(rc);
}

// Reads only address and MAC, as the operation takes no login. The values reach the host through
// the callback, the status through the return value.
TESSVO_JNI(jint, dll_1getConsoleEx)(JNIEnv* env, jobject self, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  // Zeroed because the callback is made even when the operation fails; the host then gets zeros
  // unless the call stored something.
  std::int32_t first = 0;
  std::int32_t second = 0;
  int rc = getConsoleEx(MakeKey(t[0], t[1]), &first, &second);
  if (rc != 0) Log("get console ex error\n");
  // The signature must match the arguments, here two jints for (II)V, as the variadic JNI call
  // does not check them. A callback that cannot be made turns even a successful read into -1.
  if (!CallBack(env, self, "getConsoleEx_callback", "(II)V", static_cast<jint>(first),
                static_cast<jint>(second)))
    return -1;
  return rc;
}

TESSVO_JNI(jint, dll_1setSSLConfig)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint value) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = setSSLConfig(c.key(), c.user(), c.password(), value);
  if (rc != 0) Log("set SSL Config error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSSLConfig)(JNIEnv* env, jobject self, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  // Starts at zero for the same reason as in the console getter: a failed read still leads to a
  // callback, and the host has to look at the result to tell the two apart.
  std::int32_t value = 0;
  int rc = getSSLConfig(MakeKey(t[0], t[1]), &value);
  if (rc != 0) Log("get SSL Config error\n");
  if (!CallBack(env, self, "getSSLConfig_callback", "(I)V", static_cast<jint>(value))) return -1;
  return rc;
}

TESSVO_JNI(jint, dll_1saveAndRestart)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint mode) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = saveAndRestart(c.key(), c.user(), c.password(), mode);
  if (rc != 0) Log("saveAndRestart error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1setSystemName)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring name) {
  // The name is read as a further text after the four credentials, so more(0) returns it. A null
  // name makes ok() false, and the device is not contacted.
  Credentials c(env, ip, mac, user, password, {name});
  if (!c.ok()) return -1;
  int rc = setSystemName(c.key(), c.user(), c.password(), c.more(0));
  if (rc != 0) Log("setSystemInfo error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSystemName)(JNIEnv* env, jobject self, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  // Zeroed so that the text is terminated, and empty, if the operation writes nothing.
  char name[kSystemNameSize] = {};
  int rc = getSystemName(MakeKey(t[0], t[1]), name);
  if (rc != 0) Log("getSystemName error\n");
  // The name travels as raw bytes, not as a String, because NewStringUTF would expect modified
  // UTF-8 and a device's text need not be that.
  jbyteArray bytes = Bytes(env, name);
  // Without an array the callback is skipped, which also avoids further JNI calls while the
  // allocation's exception is pending.
  bool called = bytes && CallBack(env, self, "getSystemName_callback", "([B)V", bytes);
  if (bytes) env->DeleteLocalRef(bytes);
  return called ? rc : -1;
}

TESSVO_JNI(jint, dll_1setSystemDateTime)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring date_time) {
  Credentials c(env, ip, mac, user, password, {date_time});
  if (!c.ok()) return -1;
  // The text is logged and passed on as the host gave it; no format is checked here.
  Log("jsys_date_time: %s\n", c.more(0));
  int rc = setSystemDateTime(c.key(), c.user(), c.password(), c.more(0));
  if (rc != 0) Log("setSystemDateTime error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1setToFactoryDefault)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // The Java face has no reset-all argument: secure devices keep their IP
  // settings.
  int rc = setToFactoryDefault(c.key(), c.user(), c.password(), 0);
  if (rc != 0) Log("setToFactoryDefault error\n");
  return Flag(rc);
}
