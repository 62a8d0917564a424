// The JNI natives of com.zorv.rambeth.pelq.cmd.processes.DllProcessor for
// discovery: the same operations as the plain exports, records handed over
// as byte arrays.
#include <jni.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/platform/export.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/tessvo/discovery.hpp"
#include "plugins/tessvo/jni_binding.hpp"
#include "plugins/tessvo/jni_support.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/network.hpp"
#include "plugins/tessvo/passwords.hpp"
#include "plugins/tessvo/settings_account.hpp"
#include "plugins/tessvo/transfer.hpp"

using namespace plugins::tessvo;
using namespace plugins::tessvo::jni;

namespace {

// Records to search_callback on the calling object; an exception raised by
// the host stops the walk and is left pending for it.
RecordSink ToSearchCallback(JNIEnv* env, jobject self, jmethodID method, bool broadcast) {
  // Everything is captured by value, yet env is valid only on the thread that entered the native
  // and self only until that native returns. The sink must therefore run on the calling thread and
  // must not be kept after the search ends.
  return [=](const std::string& record) {
    jbyteArray array = Bytes(env, record);
    if (!array) return false;
    // The flag tells the host which search a record came from: true for dll_search_device, false
    // for both unicast natives.
    env->CallVoidMethod(self, method, array, static_cast<jboolean>(broadcast ? JNI_TRUE : JNI_FALSE));
    // The outcome is stored first so that the array is released on both paths; DeleteLocalRef is
    // one of the few JNI calls permitted while an exception is pending.
    bool failed = env->ExceptionCheck();
    // One native call can deliver many records, and local references would otherwise pile up until
    // it returns.
    env->DeleteLocalRef(array);
    return !failed;
  };
}

// Progress reports of a firmware upgrade as FW_XML records to the host's
// firmware_upgrade_callback. A report while the host has an exception
// pending is dropped; the exception stays for the host.
void ReportFirmware(const char* mac, int percent, int phase, const char* text) {
  // The upgrade routine passes no context to this function, so the method, the machine and the
  // host object come from the shared binding. If one of the three is missing, the report is
  // dropped.
  jmethodID method = ProgressMethod();
  JavaVM* vm = HostMachine();
  jobject host = HostObject();
  if (!method || !vm || !host) return;
  JNIEnv* env = nullptr;
  // Attaching a thread that is already attached just hands back its env, so this works on the
  // thread of the native as well as on another one.
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK || !env) return;
  // With an exception pending, JNI allows neither the creation of the array nor the callback
  // below.
  if (env->ExceptionCheck()) return;
  char mac_field[20] = {};
  char text_field[128] = {};
  CopyText(mac_field, mac ? mac : "");
  CopyText(text_field, text ? text : "");
  char record[256];
  // The markup takes 81 characters, the two texts at most 19 and 127, and each number at most 11,
  // so the longest record has 249 characters and fits with its terminator. Growing a field or
  // adding a tag means recalculating the 256.
  int length =
      std::snprintf(record, sizeof record,
                    "<FW_XML><mac>%s</mac><status>%d</status><progress>%d</progress><descr>%s</descr>"
                    "</FW_XML>",
                    mac_field, percent, phase, text_field);
  if (length < 0) return;
  // snprintf returns the length the full text would have had, not what it stored. A result of 300
  // would be cut to 255, the last position before the terminator, so the string below never reads
  // past the buffer.
  if (static_cast<std::size_t>(length) >= sizeof record) length = sizeof record - 1;
  jbyteArray array = Bytes(env, std::string(record, static_cast<std::size_t>(length)));
  if (!array) return;
  env->CallVoidMethod(host, method, array);
  env->DeleteLocalRef(array);
}

}  // namespace

// In a JNI export name _1 stands for an underscore, so Java sees dll_initialize. The host is bound
// before the clients start, and a failed bind returns -1 with no client started.
TESSVO_JNI(jint, dll_1initialize)(JNIEnv* env, jobject self) {
  if (BindHost(env, self) != 0) return -1;
  StartClients();
  return 0;
}

TESSVO_JNI(jint, dll_1search_1device)(JNIEnv* env, jobject self, jint timeout_ms) {
  // The signature asks for a void method taking a byte array and a boolean, matching the two
  // arguments that ToSearchCallback passes. A host without it gets -1 and no search is sent.
  jmethodID method = ObjectMethod(env, self, "search_callback", "([BZ)V");
  if (!method) return -1;
  return SearchBroadcast(timeout_ms, ToSearchCallback(env, self, method, true));
}

TESSVO_JNI(jint, dll_1unicast_1search)
(JNIEnv* env, jobject self, jstring first, jstring last, jint rounds, jint wait_ms) {
  jmethodID method = ObjectMethod(env, self, "search_callback", "([BZ)V");
  if (!method) return -1;
  std::vector<std::uint32_t> addresses;
  {
    // The texts are needed only until AddressRange has filled the vector, so their block closes
    // before the search begins its rounds of waiting.
    JavaTexts range(env, {first, last});
    if (!range.ok()) return -1;
    if (!AddressRange(range[0], range[1], &addresses)) return -1;
  }
  return SearchList(addresses, rounds, wait_ms, ToSearchCallback(env, self, method, false));
}

// Converts the whole list before searching: one element that cannot be read fails the call with
// -1, and the addresses gathered so far are dropped. A null array counts as an empty list.
TESSVO_JNI(jint, dll_1unicast_1search_1by_1list)
(JNIEnv* env, jobject self, jobjectArray texts, jint rounds, jint wait_ms) {
  jmethodID method = ObjectMethod(env, self, "search_callback", "([BZ)V");
  if (!method) return -1;
  std::vector<std::uint32_t> addresses;
  jsize n = texts ? env->GetArrayLength(texts) : 0;
  // A longer list is cut to the limit rather than refused; elements past it are not looked at.
  if (static_cast<std::size_t>(n) > kMaxListedAddresses) n = static_cast<jsize>(kMaxListedAddresses);
  addresses.reserve(static_cast<std::size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(texts, i));
    bool ok = false;
    {
      // The inner block ends the text object before the string reference it was built from is
      // deleted below.
      JavaTexts text(env, {element});
      if (text.ok()) {
        // The parsed value is stored without a check here, so the vector keeps one entry per
        // element, in the order of the array.
        addresses.push_back(plugins::platform::ParseDottedAddress(text[0]));
        ok = true;
      }
    }
    // Released in each round, since a long list would otherwise hold one local reference per
    // element until the native returns.
    if (element) env->DeleteLocalRef(element);
    if (!ok) return -1;
  }
  return SearchList(addresses, rounds, wait_ms, ToSearchCallback(env, self, method, false));
}

TESSVO_JNI(jstring, dll_1device_1get_1info)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jint timeout_ms, jstring user,
 jstring password) {
  // The unused third text still takes a slot and must convert for the call to go on, which is why
  // user and password are t[3] and t[4].
  JavaTexts t(env, {ip, mac, ignored, user, password});
  if (!t.ok()) return nullptr;
  std::string text;
  if (!DeviceInfo(t[0], t[1], timeout_ms, t[3], t[4], &text))
    return nullptr;
  return Utf8String(env, text);
}

TESSVO_JNI(void, dll_1cleardevice_1by_1mac)(JNIEnv* env, jobject, jstring mac) {
  JavaTexts text(env, {mac});
  // The native has no result, so a mac that cannot be converted ends the call without any sign to
  // the host.
  if (text.ok()) remove_device_by_mac(text[0]);
}

TESSVO_JNI(jbyte, dll_1ping_1multiple_1times)
(JNIEnv* env, jobject, jstring ip, jint interval_ms, jint count) {
  JavaTexts text(env, {ip});
  if (!text.ok()) return static_cast<jbyte>(-1);
  // The Java result is a signed byte, so only values from -128 to 127 reach the host unchanged. A
  // text that cannot be read shows up as -1.
  return static_cast<jbyte>(PingAddress(text[0], interval_ms, count));
}

TESSVO_JNI(jint, dll_1config_1export)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password, jstring path,
 jint timeout_ms) {
  // The ignored text is handed to Credentials with the rest but never reaches config_export. Both
  // c and file must stay alive until the export returns, because it works on the texts they hold.
  Credentials c(env, ip, mac, user, password, {ignored});
  if (!c.ok()) return -1;
  JavaPath file(env, path);
  if (!file.ok()) return -1;
  int rc = config_export(c.key(), c.user(), c.password(), file.get(), timeout_ms);
  // Only -1 is logged here; other codes go back to the host without a log line, whereas the import
  // logs every non-zero code.
  if (rc == -1) Log("cfgExport error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1config_1import)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring model, jstring ignored, jstring user,
 jstring password, jstring path, jint timeout_ms) {
  // Neither model nor ignored is passed on to config_import; they are only converted along with
  // the credentials.
  Credentials c(env, ip, mac, user, password, {model, ignored});
  if (!c.ok()) return -1;
  JavaPath file(env, path);
  if (!file.ok()) return -1;
  int rc = config_import(c.key(), c.user(), c.password(), file.get(), 1, timeout_ms);
  if (rc != 0) Log("cfgImport error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1firmware_1upgrade)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password, jstring path,
 jint timeout_ms) {
  Credentials c(env, ip, mac, user, password, {ignored});
  if (!c.ok()) return -1;
  JavaPath file(env, path);
  if (!file.ok()) return -1;
  // ReportFirmware is a plain function pointer with no user data, so progress goes to the bound
  // host object and not to the object this native was called on.
  int rc = firmware_upgrade(c.key(), c.user(), c.password(), file.get(), ReportFirmware, timeout_ms);
  if (rc == -1) Log("fwUpgrade error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1copy_1config)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password, jint,
 jstring new_ip, jstring ignored2, jstring ignored3, jstring ignored4, jstring ignored5, jstring path,
 jint timeout_ms) {
  // Indexes run on across the two lists: t[0] to t[4] are the first five texts and t[5] is new_ip.
  // The four ignored texts after it are converted but not used, and the unnamed jint is not read.
  JavaTexts t(env, {ip, mac, ignored, user, password}, {new_ip, ignored2, ignored3, ignored4, ignored5});
  if (!t.ok()) return -1;
  JavaPath file(env, path);
  if (!file.ok()) return -1;
  int rc = copy_config(MakeKey(t[0], t[1]), t[3], t[4], file.get(), timeout_ms, t[5]);
  if (rc != 0) Log("copy_config error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1modify_1network)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password, jint mode,
 jstring new_ip, jstring netmask, jstring gateway, jstring dns1, jstring dns2, jint timeout_ms) {
  JavaTexts t(env, {ip, mac, ignored, user, password}, {new_ip, netmask, gateway, dns1, dns2});
  if (!t.ok()) return -1;
  network_record record{};
  // Takes new_ip, netmask, gateway, dns1 and dns2 as t[5] to t[9]. A refused setting returns -1
  // before modify_network is called.
  if (!MakeNetworkRecord(mode, t[5], t[6], t[7], t[8], t[9], &record)) return -1;
  int rc = modify_network(MakeKey(t[0], t[1]), t[3], t[4], record, timeout_ms);
  if (rc != 0) Log("network_config_set Error\n");
  return rc;
}

// Returns null when the credentials, the class or the allocation fail; after that the host gets
// the object back, even if it could be filled only in part or not at all.
TESSVO_JNI(jobject, dll_1get_1network_1config)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return nullptr;
  jclass cls = env->FindClass("com/zorv/rambeth/platform/data/RAMBETH_NETWORK_SETTING");
  if (!cls) {
    env->ExceptionClear();
    return nullptr;
  }
  // AllocObject runs no constructor, so the fields start at Java's defaults, null and 0, and stay
  // so wherever nothing is set below.
  jobject result = env->AllocObject(cls);
  if (!result) {
    env->DeleteLocalRef(cls);
    return nullptr;
  }
  const char* names[] = {"IPAddress", "Netmask", "Gateway", "DNS1", "DNS2"};
  jfieldID texts[5] = {};
  bool found = true;
  // The loop stops at the first missing field, because GetFieldID then leaves an exception pending
  // and no further lookup may be made.
  for (int i = 0; i < 5 && found; ++i) {
    texts[i] = env->GetFieldID(cls, names[i], "Ljava/lang/String;");
    found = texts[i] != nullptr;
  }
  jfieldID flag = found ? env->GetFieldID(cls, "AutoIPFlag", "I") : nullptr;
  // The field IDs stay valid without this reference, since the result object keeps its class
  // loaded.
  env->DeleteLocalRef(cls);
  if (!flag) {
    // A class without the six fields gets its object back unfilled.
    env->ExceptionClear();
    return result;
  }
  // Zeroed because the record is copied into the object whatever get_network_config returns; a
  // field it leaves alone becomes an empty string, and the mode 0.
  network_record record{};
  get_network_config(c.key(), c.user(), c.password(), &record);
  const char* values[] = {record.ip, record.netmask, record.gateway, record.dns1, record.dns2};
  for (int i = 0; i < 5; ++i) {
    // The limit of 16 fits the longest dotted address, 15 characters and a terminator, and stops
    // the read at 16 bytes if a field has no terminator.
    jstring value = Utf8String(env, std::string(values[i], strnlen(values[i], 16)));
    if (!value) return result;
    env->SetObjectField(result, texts[i], value);
    env->DeleteLocalRef(value);
  }
  env->SetIntField(result, flag, record.mode);
  return result;
}

TESSVO_JNI(jint, dll_1verify_1password)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password, {ignored});
  if (!c.ok()) return -1;
  int rc = verify_password(c.key(), c.user(), c.password());
  if (rc != 0) Log("verify_password error\n");
  return rc;
}

// The third parameter is not a text the native reads.
TESSVO_JNI(jint, dll_1verify_1password_1ex)
(JNIEnv* env, jobject, jstring ip, jstring mac, jobject, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = verify_password_ex(c.key(), c.user(), c.password());
  if (rc != 0) Log("verify_password_ex error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1change_1password)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring fresh) {
  Credentials c(env, ip, mac, user, password, {fresh});
  if (!c.ok()) return -1;
  // c.more(0) is the first text of the extra list given to Credentials, here the new password;
  // user and password are the current login.
  int rc = change_password(c.key(), c.user(), c.password(), c.more(0));
  if (rc != 0) Log("change_password error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1set_1arp_1route_1table)(JNIEnv* env, jobject, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  // Only the address pair forms the key; this native and dll_delete_arp_table take no user or
  // password.
  int rc = set_arp_route_table(MakeKey(t[0], t[1]));
  if (rc != 0) Log("setArpTable error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1delete_1arp_1table)(JNIEnv* env, jobject, jstring ip, jstring mac) {
  JavaTexts t(env, {ip, mac});
  if (!t.ok()) return -1;
  int rc = delete_arp_table(MakeKey(t[0], t[1]));
  if (rc != 0) Log("deleteArpTable error\n");
  return rc;
}

// Account security settings.

TESSVO_JNI(jint, dll_1setLoginNotification)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring first, jstring second) {
  Credentials c(env, ip, mac, user, password, {first, second});
  if (!c.ok()) return -1;
  // The extra texts keep the order of the list above, so c.more(0) is first and c.more(1) is
  // second.
  int rc = setLoginNotification(c.key(), c.user(), c.password(), c.more(0), c.more(1));
  if (rc != 0) Log("set login notification error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1getLoginNotification)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // The extra zeroed byte keeps a text of full capacity terminated, and a read that writes nothing
  // gives the host two empty arrays.
  char first[kNotificationCapacity + 1] = {};
  char second[kNotificationCapacity + 1] = {};
  int rc = getLoginNotification(c.key(), c.user(), c.password(), first, second);
  if (rc != 0) Log("get login notification error\n");
  jbyteArray a = Bytes(env, first);
  // Each step runs only if the one before it succeeded, so no array is created and no callback
  // made after a failed allocation.
  jbyteArray b = a ? Bytes(env, second) : nullptr;
  bool called = b && CallBack(env, self, "getLoginNotification_callback", "([B[B)V", a, b);
  if (b) env->DeleteLocalRef(b);
  if (a) env->DeleteLocalRef(a);
  // The callback is made even when the read failed, and rc then tells the host. -1 replaces rc
  // when the callback could not be completed.
  return called ? rc : -1;
}

TESSVO_JNI(jint, dll_1setPasswordPolicy)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint minimum, jint flags) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = setPasswordPolicy(c.key(), c.user(), c.password(), minimum, flags);
  if (rc != 0) Log("set password policy error\n");
  // Any failure of the operation is folded into 1, which keeps -1 for arguments that could not be
  // read. dll_setAccountLockout does the same.
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1getPasswordPolicy)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // Both start at 0 because the callback below also runs after a failed read.
  std::int32_t minimum = 0;
  std::int32_t flags = 0;
  int rc = getPasswordPolicy(c.key(), c.user(), c.password(), &minimum, &flags);
  if (rc != 0) Log("get passwordpolicy error\n");
  if (!CallBack(env, self, "getPasswordPolicy_callback", "(II)V", static_cast<jint>(minimum),
                static_cast<jint>(flags)))
    return -1;
  return rc;
}

TESSVO_JNI(jint, dll_1setAccountLockout)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint enabled, jint retries,
 jint lockout_time, jint reset_enabled, jint reset_period) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = setAccountLockout(c.key(), c.user(), c.password(), enabled, retries, lockout_time, reset_enabled,
                             reset_period);
  if (rc != 0) Log("set account lockout error\n");
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1getAccountLockout)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  // The Java face's fifth value starts at 0, not at the plain export's 10.
  std::int32_t values[5] = {};
  int rc = getAccountLockout(c.key(), c.user(), c.password(), values);
  if (rc != 0) Log("get account lockout error\n");
  // The five values go out in array order, and the five I's of the signature must match them in
  // number, as variadic arguments are not checked against it.
  if (!CallBack(env, self, "getAccountLockout_callback", "(IIIII)V", static_cast<jint>(values[0]),
                static_cast<jint>(values[1]), static_cast<jint>(values[2]), static_cast<jint>(values[3]),
                static_cast<jint>(values[4])))
    return -1;
  return rc;
}
