// The JNI natives of DllProcessor for the device settings: clock and time
// zone, the accessible-IP lists, log destinations, console access and
// services. Each runs the operation of its C twin; getters call back on the
// host object of dll_initialize.
#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/tessvo/jni_binding.hpp"
#include "plugins/tessvo/jni_support.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/settings_args.hpp"
#include "plugins/tessvo/settings_console.hpp"
#include "plugins/tessvo/settings_filter.hpp"
#include "plugins/tessvo/settings_logs.hpp"
#include "plugins/tessvo/settings_time.hpp"

using namespace plugins::tessvo;
using namespace plugins::tessvo::jni;

namespace {

constexpr std::size_t kTextBuffer = 256;

// In the setters below 0 is success, 1 a failed operation, and -1 is kept for arguments that could
// not be read, in which case the device was not contacted.
jint Flag(int rc) { return rc != 0 ? 1 : 0; }

// Up to `limit` ints of a host array; false for a null or longer array.
bool ReadInts(JNIEnv* env, jintArray array, jsize limit, std::vector<std::int32_t>* out) {
  out->clear();
  // Null is refused, but an array of length 0 is valid and gives an empty vector.
  if (!array) return false;
  jsize n = env->GetArrayLength(array);
  if (n < 0 || n > limit) return false;
  out->resize(static_cast<std::size_t>(n));
  // The region call copies into the vector, so there is no array to release afterwards. The cast
  // holds because jint is a 32-bit signed integer.
  if (n > 0) env->GetIntArrayRegion(array, 0, n, reinterpret_cast<jint*>(out->data()));
  return !env->ExceptionCheck();
}

// Up to `limit` texts of a host String array, each read and released at
// once; false for a null or longer array or an element that cannot be read.
bool ReadTexts(JNIEnv* env, jobjectArray array, jsize limit, std::vector<std::string>* out) {
  out->clear();
  if (!array) return false;
  jsize n = env->GetArrayLength(array);
  if (n < 0 || n > limit) return false;
  for (jsize i = 0; i < n; ++i) {
    // Each element is a new local reference, deleted at the end of its pass so that they do not
    // pile up over the loop.
    auto element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    if (env->ExceptionCheck()) return false;
    bool ok = false;
    {
      // The inner block ends the life of `text` before the element's reference is deleted. The
      // characters are copied into `out` first, so nothing there depends on the Java string.
      JavaTexts text(env, {element});
      if (text.ok()) {
        out->emplace_back(text[0]);
        ok = true;
      }
    }
    if (element) env->DeleteLocalRef(element);
    // Texts read before the failing element stay in `out`, so a caller must not use it after
    // false.
    if (!ok) return false;
  }
  return true;
}

// The rule tables of the IP-filter setters, as the C twin builds them.
bool FilterFromJava(JNIEnv* env, jintArray modes, jobjectArray addresses, jobjectArray netmasks,
                    FilterRules* rules) {
  std::vector<std::int32_t> mode_values;
  std::vector<std::string> address_texts;
  std::vector<std::string> netmask_texts;
  // The order of the tests matters: the first failure ends the chain, so no further array is read
  // while a Java exception may be pending.
  if (!ReadInts(env, modes, kFilterRules, &mode_values) ||
      !ReadTexts(env, addresses, kFilterRules, &address_texts) ||
      !ReadTexts(env, netmasks, kFilterRules, &netmask_texts))
    return false;
  std::vector<const char*> a;
  std::vector<const char*> m;
  // Pointers are taken only after the string vectors are complete. Growing a vector can move its
  // strings and leave earlier c_str() pointers dangling, so nothing may be added to them until
  // FilterFromHost has returned.
  for (const auto& t : address_texts) a.push_back(t.c_str());
  for (const auto& t : netmask_texts) m.push_back(t.c_str());
  // Each table goes with its own count, since the three Java arrays may differ in length;
  // FilterFromHost decides whether the combination is accepted.
  return FilterFromHost(mode_values.data(), static_cast<std::int32_t>(mode_values.size()), a.data(),
                        static_cast<std::int32_t>(a.size()), m.data(), static_cast<std::int32_t>(m.size()),
                        rules);
}

// A callback on the host object, once per value set; stops at the first
// exception the host raises, which stays pending for it.
struct HostCallback {
  // The method is looked up through `self` but called on the bound host object, so both must be of
  // the same class. Before a host is bound, HostObject() is null and ok() is false.
  HostCallback(JNIEnv* env, jobject self, const char* name, const char* signature)
      : env(env), method(ObjectMethod(env, self, name, signature)), host(HostObject()) {}
  bool ok() const { return method && host; }
  template <typename... Args>
  bool Call(Args... args) {
    // The arguments travel as C varargs that nobody checks: their types and order must match the
    // signature string given to the constructor, which is why callers cast to jint.
    env->CallVoidMethod(host, method, args...);
    return !env->ExceptionCheck();
  }
  JNIEnv* env;
  jmethodID method;
  jobject host;
};

// `values` must hold at least n elements. Returns a local reference that the caller deletes, or
// null with a Java exception pending when the array cannot be allocated.
jintArray Ints(JNIEnv* env, const std::int32_t* values, jsize n) {
  jintArray array = env->NewIntArray(n);
  if (array) env->SetIntArrayRegion(array, 0, n, reinterpret_cast<const jint*>(values));
  return array;
}

}  // namespace

// Clock, time zone and time server.

TESSVO_JNI(jint, dll_1getSystemDateTime)(JNIEnv* env, jobject self, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  char text[kTextBuffer] = {};
  // A failed read does not end the method: the callback still gets the buffer, which is empty if
  // the operation wrote nothing, and the code is returned afterwards.
  int rc = getSystemDateTime(MakeKey(t[0], t[1]), text);
  if (rc != 0) Log("getSystemDateTime error\n");
  jbyteArray bytes = Bytes(env, text);
  bool called = bytes && CallBack(env, self, "getSystemDateTime_callback", "([B)V", bytes);
  if (bytes) env->DeleteLocalRef(bytes);
  // The operation's own code is returned only when the callback was delivered. A missing byte
  // array or a failed callback gives -1 even if the device answered.
  return called ? rc : -1;
}

// The _1 in these names is how JNI spells an underscore, so this native belongs to the Java method
// dll_setSystemTimeZone. Renaming either side alone breaks the binding at run time, not at build
// time.
TESSVO_JNI(jint, dll_1setSystemTimeZone)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint index) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = setSystemTimeZone(c.key(), c.user(), c.password(), index);
  if (rc != 0) Log("setSystemTimeZone error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSystemTimeZone)(JNIEnv* env, jobject self, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  // Index 0 also reaches the host when the read fails without writing it, so Java must look at the
  // return value before it takes 0 as the device's zone.
  std::int32_t index = 0;
  int rc = getSystemTimeZone(MakeKey(t[0], t[1]), &index);
  if (rc != 0) Log("getSystemTimeZone error\n");
  if (!CallBack(env, self, "getSystemTimeZone_callback", "(I)V", static_cast<jint>(index))) return -1;
  return rc;
}

TESSVO_JNI(jint, dll_1setSystemTimeServer)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring server) {
  // Texts in the braces are read together with the four credentials, and more(0) is the first of
  // them. One unreadable text fails the whole set.
  Credentials c(env, ip, mac, user, password, {server});
  if (!c.ok()) return -1;
  int rc = setSystemTimeServer(c.key(), c.user(), c.password(), c.more(0));
  if (rc != 0) Log("setSystemTimeServer error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSystemTimeServer)(JNIEnv* env, jobject self, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  char text[kTextBuffer] = {};
  int rc = getSystemTimeServer(MakeKey(t[0], t[1]), text);
  if (rc != 0) Log("getSystemTimeServer error\n");
  jbyteArray bytes = Bytes(env, text);
  bool called = bytes && CallBack(env, self, "getSystemTimeServer_callback", "([B)V", bytes);
  if (bytes) env->DeleteLocalRef(bytes);
  return called ? rc : -1;
}

TESSVO_JNI(jint, dll_1setSystemDateTime_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring datetime,
 jstring zone_id, jstring server) {
  Credentials c(env, ip, mac, user, password, {datetime, zone_id, server});
  if (!c.ok()) return -1;
  Log("jsys_date_time: %s\n", c.more(0));
  // The more() indexes follow the braces above: 0 is the date and time, 1 the zone id, 2 the
  // server. Reordering one list means reordering the other.
  int rc = setSystemDateTime_G2(c.key(), c.user(), c.password(), c.more(0), c.more(1), c.more(2));
  if (rc != 0) Log("setSystemDateTime error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSystemDateTime_1G2)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  char datetime[kTextBuffer] = {};
  char server[kSecureServerSize] = {};
  // The zone comes back as a number, while the matching setter takes it as a text; the host cannot
  // hand this value straight back.
  std::int32_t zone_index = 0;
  int rc = getSystemDateTime_G2(c.key(), c.user(), c.password(), datetime, &zone_index, server);
  if (rc != 0) Log("getSystemDateTime error\n");
  jbyteArray a = Bytes(env, datetime);
  // The second array is tried only if the first was made, because a failed allocation leaves an
  // exception pending and no more objects may be created then.
  jbyteArray b = a ? Bytes(env, server) : nullptr;
  // The signature reads: byte array, int, byte array, nothing returned. It must agree with the
  // Java method and with the arguments that follow, here date and time, zone index, server.
  bool called = b && CallBack(env, self, "getSystemDateTime_G2_callback", "([BI[B)V", a,
                              static_cast<jint>(zone_index), b);
  if (b) env->DeleteLocalRef(b);
  if (a) env->DeleteLocalRef(a);
  return called ? rc : -1;
}

// Accessible-IP lists.

TESSVO_JNI(jint, dll_1setIPFilter)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint enable, jint second,
 jintArray modes, jobjectArray addresses, jobjectArray netmasks) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  FilterRules rules;
  // The rules are checked as a whole before the operation runs, so a bad table changes nothing on
  // the device.
  if (!FilterFromJava(env, modes, addresses, netmasks, &rules)) return -1;
  int rc = setIPFilter(c.key(), c.user(), c.password(), enable, second, rules);
  if (rc != 0) Log("setIPfilter error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getIPFilter)(JNIEnv* env, jobject self, jstring ip, jstring mac) {
  Log("get IP Filter in JNICall\n");
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  FilterRules rules;
  std::int32_t enable = 0;
  std::int32_t second = 0;
  int rc = getIPFilter(MakeKey(t[0], t[1]), &enable, &second, &rules);
  if (rc != 0) Log("getIPFilter error\n");
  // Looked up after the device was read, so a host without this method gets -1 even if the read
  // succeeded.
  HostCallback callback(env, self, "getIPFilter_callback", "(IIII[B[B)V");
  if (!callback.ok()) return -1;
  // The host gets one call per rule slot, with j counting from 0 to kFilterRules - 1; `enable` and
  // `second` are repeated unchanged in each call.
  for (int j = 0; j < kFilterRules; ++j) {
    char address[kFilterTextSize];
    char netmask[kFilterTextSize];
    // The stored address and netmask become text in buffers that are overwritten on the next pass,
    // so Java gets its own byte arrays.
    FilterText(rules.addresses[j], address);
    FilterText(rules.netmasks[j], netmask);
    jbyteArray a = Bytes(env, address);
    jbyteArray m = a ? Bytes(env, netmask) : nullptr;
    bool went = m && callback.Call(static_cast<jint>(enable), static_cast<jint>(second), static_cast<jint>(j),
                                   static_cast<jint>(rules.flags[j]), a, m);
    // Deleting the arrays on each pass keeps the number of live local references at two or fewer
    // for the arrays. It is allowed while a host exception is pending.
    if (m) env->DeleteLocalRef(m);
    if (a) env->DeleteLocalRef(a);
    // An early stop still ends in `return rc`, unlike the single-call getters, which return -1.
    // The host then sees fewer than kFilterRules calls, so it should count them.
    if (!went) break;
  }
  return rc;
}

TESSVO_JNI(jint, dll_1setIPFilter_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint enable, jintArray modes,
 jobjectArray addresses, jobjectArray netmasks) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  FilterRules rules;
  if (!FilterFromJava(env, modes, addresses, netmasks, &rules)) return -1;
  // This variant has one switch, `enable`, and no second value; the rule tables are built the same
  // way as for dll_setIPFilter.
  int rc = setIPFilter_G2(c.key(), c.user(), c.password(), enable, rules);
  if (rc != 0) Log("setIPfilter error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getIPFilter_1G2)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Log("get IP Filter in JNICall\n");
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  std::int32_t enable = 0;
  std::int32_t flags[kFilterRules] = {};
  // Here the operation delivers addresses as text, so no FilterText step is needed. The zero fill
  // makes slots it leaves untouched arrive in Java as empty texts.
  char addresses[kFilterRules][kFilterTextSize] = {};
  char netmasks[kFilterRules][kFilterTextSize] = {};
  int rc = getIPFilter_G2(c.key(), c.user(), c.password(), &enable, flags, addresses, netmasks);
  if (rc != 0) Log("getIPFilter error\n");
  HostCallback callback(env, self, "getIPFilter_G2_callback", "(III[B[B)V");
  if (!callback.ok()) return -1;
  for (int j = 0; j < kFilterRules; ++j) {
    jbyteArray a = Bytes(env, addresses[j]);
    jbyteArray m = a ? Bytes(env, netmasks[j]) : nullptr;
    bool went = m && callback.Call(static_cast<jint>(enable), static_cast<jint>(j),
                                   static_cast<jint>(flags[j]), a, m);
    if (m) env->DeleteLocalRef(m);
    if (a) env->DeleteLocalRef(a);
    if (!went) break;
  }
  return rc;
}

// Log destinations and events.

TESSVO_JNI(jint, dll_1setSyslogServer)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring server, jint first,
 jint second) {
  Credentials c(env, ip, mac, user, password, {server});
  if (!c.ok()) return -1;
  // The 1 and the 514 are fixed here and cannot be set from Java. The casts keep the low 16 bits:
  // 65537 becomes 1 and -1 becomes 65535.
  int rc = setSyslogServer(c.key(), c.user(), c.password(), 1, static_cast<std::uint16_t>(first),
                           static_cast<std::uint16_t>(second), 514, c.more(0));
  if (rc != 0) Log("setSyslogServer error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSyslogServer)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  char server[kSyslogServerSize] = {};
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  int rc = getSyslogServer(c.key(), c.user(), c.password(), &first, &second, server);
  if (rc != 0) Log("getSyslogServer error\n");
  jbyteArray bytes = Bytes(env, server);
  bool called = bytes && CallBack(env, self, "getSyslogServer_callback", "(II[B)V", static_cast<jint>(first),
                                  static_cast<jint>(second), bytes);
  if (bytes) env->DeleteLocalRef(bytes);
  // Unlike the clock getters, this one passes the code through Flag. A failed operation therefore
  // gives 1, and -1 means that the arguments or the callback failed.
  return called ? Flag(rc) : -1;
}

TESSVO_JNI(jint, dll_1setSystemLog)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jintArray first,
 jintArray second, jintArray third, jintArray fourth) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // Declared outside the loop because `pointers` refers to the storage of these vectors until
  // SystemLogMasks has run.
  std::vector<std::int32_t> values[4];
  const jintArray arrays[4] = {first, second, third, fourth};
  const std::int32_t* pointers[4] = {};
  std::int32_t counts[4] = {};
  for (int b = 0; b < 4; ++b) {
    if (!ReadInts(env, arrays[b], kSystemLogWords, &values[b])) return -1;
    // For an empty array data() may be null; the count of 0 beside it tells the reader not to
    // touch it.
    pointers[b] = values[b].data();
    counts[b] = static_cast<std::int32_t>(values[b].size());
  }
  std::uint32_t masks[kSystemLogWords];
  // `masks` starts uninitialised and is meant to be filled here, so the setter must not be reached
  // when this returns false.
  if (!SystemLogMasks(pointers, counts, masks)) return -1;
  int rc = setSystemLog(c.key(), c.user(), c.password(), masks);
  if (rc != 0) Log("setSystemLog error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSystemLog)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  std::uint32_t words[kSystemLogWords] = {};
  int rc = getSystemLog(c.key(), c.user(), c.password(), words);
  if (rc != 0) Log("dll_getSystemLog error\n");
  std::int32_t pairs[4][kSystemLogWords];
  // Splits the words into four rows, one for each array of the callback. After a failed read it
  // works on the zeros `words` started with, unless the operation wrote some.
  SystemLogPairs(words, pairs);
  jintArray arrays[4] = {};
  bool made = true;
  // Stops at the first array that cannot be made. The later entries keep their null from the
  // initialiser, which is what lets the cleanup loop below skip them.
  for (int b = 0; b < 4 && made; ++b) {
    arrays[b] = Ints(env, pairs[b], kSystemLogWords);
    made = arrays[b] != nullptr;
  }
  bool called = made && CallBack(env, self, "getSystemLog_callback", "([I[I[I[I)V", arrays[0], arrays[1],
                                 arrays[2], arrays[3]);
  for (jintArray a : arrays) {
    if (a) env->DeleteLocalRef(a);
  }
  return called ? Flag(rc) : -1;
}

TESSVO_JNI(jint, dll_1setSyslog_1G2)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint system, jint network,
 jint security, jint maintenance, jint serial, jstring server1, jint port1, jstring server2, jint port2) {
  Credentials c(env, ip, mac, user, password, {server1, server2});
  if (!c.ok()) return -1;
  // The position in this array is the meaning: system, network, security, maintenance, serial.
  // dll_getSyslog_G2 hands its flags to Java by the same positions.
  const std::int32_t flags[kEventCategories] = {system, network, security, maintenance, serial};
  // Each server goes with its port, and the ports are passed as full 32-bit values without
  // narrowing.
  int rc = setSyslogG2(c.key(), c.user(), c.password(), flags, c.more(0), port1, c.more(1), port2);
  if (rc != 0) Log("setSyslogG2 error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSyslog_1G2)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  std::int32_t flags[kEventCategories] = {};
  char server1[kRemoteServerTextSize] = {};
  char server2[kRemoteServerTextSize] = {};
  std::int32_t port1 = 0;
  std::int32_t port2 = 0;
  int rc = getSyslogG2(c.key(), c.user(), c.password(), flags, server1, &port1, server2, &port2);
  if (rc != 0) Log("getSyslogG2 error\n");
  Log("SystemLog: %d, NetworkLog: %d, SecurityLog:%d\n", flags[0], flags[1], flags[2]);
  Log("LogPort1: %d, LogPort2: %d, LogServer1:%s, LogServer2:%s\n", port1, port2, server1, server2);
  jbyteArray a = Bytes(env, server1);
  jbyteArray b = a ? Bytes(env, server2) : nullptr;
  // Java receives the five flags first, then server1, port1, server2, port2. The operation above
  // takes the addresses of the ports, but the values are what goes into the varargs.
  bool called =
      b && CallBack(env, self, "getSystemLogG2_callback", "(IIIII[BI[BI)V", static_cast<jint>(flags[0]),
                    static_cast<jint>(flags[1]), static_cast<jint>(flags[2]), static_cast<jint>(flags[3]),
                    static_cast<jint>(flags[4]), a, static_cast<jint>(port1), b, static_cast<jint>(port2));
  if (b) env->DeleteLocalRef(b);
  if (a) env->DeleteLocalRef(a);
  return called ? Flag(rc) : -1;
}

// Console access and services.

TESSVO_JNI(jint, dll_1setConsole)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint web, jint secure_web,
 jint telnet) {
  // Logged before the credentials are read, so the line appears even when the call then returns
  // -1.
  Log("console enable: h%d,hs%d,t%d\n", web, secure_web, telnet);
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // The three switches are folded by ConsoleValue into the single value that the operation takes.
  int rc = setConsole(c.key(), c.user(), c.password(), ConsoleValue(web, secure_web, telnet));
  if (rc != 0) Log("setConsole error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getConsole)(JNIEnv* env, jobject self, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  std::int32_t web = 0;
  std::int32_t telnet = 0;
  std::int32_t secure_web = 0;
  // Mind the order: the operation fills web, telnet, secure_web, while the callback below passes
  // web, secure_web, telnet. All three are ints, so a mix-up would compile and simply swap two
  // switches.
  int rc = getConsole(MakeKey(t[0], t[1]), &web, &telnet, &secure_web);
  if (rc != 0) Log("dll_getConsole error\n");
  Log("http_enable: %d, telnet_enable: %d, https_enable:%d\n", web, telnet, secure_web);
  if (!CallBack(env, self, "getConsole_callback", "(III)V", static_cast<jint>(web),
                static_cast<jint>(secure_web), static_cast<jint>(telnet)))
    return -1;
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1setSystemService)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint https,
 jint serial_console, jint snmp_agent, jint zorv_command, jint wins) {
  Log("SystemService enable: h%d,hs%d,t%d\n", https, serial_console, snmp_agent);
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // The order is the contract with the operation, and the getter below returns its switches to
  // Java from the same five slots, 0 for https up to 4 for wins.
  const std::int32_t switches[kServiceSwitches] = {https, serial_console, snmp_agent, zorv_command, wins};
  int rc = setSystemService(c.key(), c.user(), c.password(), switches);
  if (rc != 0) Log("setSystemService error\n");
  return Flag(rc);
}

TESSVO_JNI(jint, dll_1getSystemService)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  std::int32_t s[kServiceSwitches] = {};
  int rc = getSystemService(c.key(), c.user(), c.password(), s);
  if (rc != 0) Log("dll_getSystemService error\n");
  // Called even after a failed read, with zeros for the slots the operation did not fill; a result
  // of 1 tells the host not to take them as switched off.
  if (!CallBack(env, self, "getSystemService_callback", "(IIIII)V", static_cast<jint>(s[0]),
                static_cast<jint>(s[1]), static_cast<jint>(s[2]), static_cast<jint>(s[3]),
                static_cast<jint>(s[4])))
    return -1;
  return Flag(rc);
}
