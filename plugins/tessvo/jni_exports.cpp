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
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/network.hpp"
#include "plugins/tessvo/passwords.hpp"
#include "plugins/tessvo/settings_account.hpp"
#include "plugins/tessvo/transfer.hpp"

#define TESSVO_JNI(type, name) \
  extern "C" PLUGINS_EXPORT JNIEXPORT type JNICALL Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_##name

using namespace plugins::tessvo;

namespace {

// A Java String's modified UTF-8 bytes for the time of one native.
class JavaText {
 public:
  JavaText(JNIEnv* env, jstring s) : env_(env), s_(s) {
    if (s) chars_ = env->GetStringUTFChars(s, nullptr);
  }
  ~JavaText() {
    if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
  }
  JavaText(const JavaText&) = delete;
  JavaText& operator=(const JavaText&) = delete;
  bool ok() const { return chars_ != nullptr; }
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_ = nullptr;
};

// A method of the object's class, or null with the lookup's exception
// cleared: the host learns of it through the result.
jmethodID ObjectMethod(JNIEnv* env, jobject object, const char* name, const char* signature) {
  jclass cls = env->GetObjectClass(object);
  if (!cls) {
    env->ExceptionClear();
    return nullptr;
  }
  jmethodID method = env->GetMethodID(cls, name, signature);
  if (!method) env->ExceptionClear();
  env->DeleteLocalRef(cls);
  return method;
}

jbyteArray Bytes(JNIEnv* env, const std::string& text) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(text.size()));
  if (array)
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(text.size()),
                            reinterpret_cast<const jbyte*>(text.data()));
  return array;
}

// Records to search_callback on the calling object; an exception raised by
// the host stops the walk and is left pending for it.
RecordSink ToSearchCallback(JNIEnv* env, jobject self, jmethodID method, bool broadcast) {
  return [=](const std::string& record) {
    jbyteArray array = Bytes(env, record);
    if (!array) return false;
    env->CallVoidMethod(self, method, array, static_cast<jboolean>(broadcast ? JNI_TRUE : JNI_FALSE));
    bool failed = env->ExceptionCheck();
    env->DeleteLocalRef(array);
    return !failed;
  };
}

// A Java String decoded as UTF-8 from the text's bytes: device texts need
// not be modified UTF-8.
jstring Utf8String(JNIEnv* env, const std::string& text) {
  jclass string_class = env->FindClass("java/lang/String");
  if (!string_class) return nullptr;
  jstring result = nullptr;
  jmethodID init = env->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
  jstring charset = init ? env->NewStringUTF("utf-8") : nullptr;
  jbyteArray bytes = charset ? Bytes(env, text) : nullptr;
  if (bytes) result = static_cast<jstring>(env->NewObject(string_class, init, bytes, charset));
  if (bytes) env->DeleteLocalRef(bytes);
  if (charset) env->DeleteLocalRef(charset);
  env->DeleteLocalRef(string_class);
  return result;
}

// A path String converted from its UTF-16 characters to UTF-8 in a zeroed
// 1024-byte field; one that does not convert or fit prints the error number
// and ends the native with -1.
class JavaPath {
 public:
  JavaPath(JNIEnv* env, jstring s) {
    if (!s) {
      Fail(EINVAL);
      return;
    }
    const jchar* chars = env->GetStringChars(s, nullptr);
    if (!chars) {
      Fail(ENOMEM);
      return;
    }
    jsize n = env->GetStringLength(s);
    int error = Convert(chars, static_cast<std::size_t>(n));
    env->ReleaseStringChars(s, chars);
    if (error) Fail(error);
  }
  bool ok() const { return ok_; }
  const char* get() const { return path_; }

 private:
  int Convert(const jchar* chars, std::size_t n) {
    std::size_t at = 0;
    auto put = [&](std::uint32_t cp) {
      char bytes[4];
      std::size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      if (len == 1) {
        bytes[0] = static_cast<char>(cp);
      } else {
        for (std::size_t i = len - 1; i > 0; --i, cp >>= 6) bytes[i] = static_cast<char>(0x80 | (cp & 0x3f));
        static const unsigned char kLead[] = {0, 0, 0xc0, 0xe0, 0xf0};
        bytes[0] = static_cast<char>(kLead[len] | cp);
      }
      if (at + len >= sizeof path_) return false;  // the terminator must fit too
      std::memcpy(path_ + at, bytes, len);
      at += len;
      return true;
    };
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t c = chars[i];
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && chars[i + 1] >= 0xdc00 && chars[i + 1] <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (chars[i + 1] - 0xdc00);
        ++i;
      } else if (c >= 0xd800 && c <= 0xdfff) {
        return EILSEQ;
      }
      if (!put(c)) return ENAMETOOLONG;
    }
    ok_ = true;
    return 0;
  }
  void Fail(int error) {
    ok_ = false;
    Log("Last Error: %d\n", error);
  }

  char path_[1024] = {};
  bool ok_ = false;
};

// Progress reports of a firmware upgrade as FW_XML records to the host's
// firmware_upgrade_callback. A report while the host has an exception
// pending is dropped; the exception stays for the host.
void ReportFirmware(const char* mac, int percent, int phase, const char* text) {
  jmethodID method = ProgressMethod();
  JavaVM* vm = HostMachine();
  jobject host = HostObject();
  if (!method || !vm || !host) return;
  JNIEnv* env = nullptr;
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK || !env) return;
  if (env->ExceptionCheck()) return;
  char mac_field[20] = {};
  char text_field[128] = {};
  CopyText(mac_field, mac ? mac : "");
  CopyText(text_field, text ? text : "");
  char record[256];
  int length =
      std::snprintf(record, sizeof record,
                    "<FW_XML><mac>%s</mac><status>%d</status><progress>%d</progress><descr>%s</descr>"
                    "</FW_XML>",
                    mac_field, percent, phase, text_field);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) >= sizeof record) length = sizeof record - 1;
  jbyteArray array = Bytes(env, std::string(record, static_cast<std::size_t>(length)));
  if (!array) return;
  env->CallVoidMethod(host, method, array);
  env->DeleteLocalRef(array);
}

}  // namespace

TESSVO_JNI(jint, dll_1initialize)(JNIEnv* env, jobject self) {
  if (BindHost(env, self) != 0) return -1;
  StartClients();
  return 0;
}

TESSVO_JNI(jint, dll_1search_1device)(JNIEnv* env, jobject self, jint timeout_ms) {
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
    JavaText from(env, first);
    if (!from.ok()) return -1;
    JavaText to(env, last);
    if (!to.ok()) return -1;
    if (!AddressRange(from.get(), to.get(), &addresses)) return -1;
  }
  return SearchList(addresses, rounds, wait_ms, ToSearchCallback(env, self, method, false));
}

TESSVO_JNI(jint, dll_1unicast_1search_1by_1list)
(JNIEnv* env, jobject self, jobjectArray texts, jint rounds, jint wait_ms) {
  jmethodID method = ObjectMethod(env, self, "search_callback", "([BZ)V");
  if (!method) return -1;
  std::vector<std::uint32_t> addresses;
  jsize n = texts ? env->GetArrayLength(texts) : 0;
  if (static_cast<std::size_t>(n) > kMaxListedAddresses) n = static_cast<jsize>(kMaxListedAddresses);
  addresses.reserve(static_cast<std::size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(texts, i));
    bool ok = false;
    {
      JavaText text(env, element);
      if (text.ok()) {
        addresses.push_back(plugins::platform::ParseDottedAddress(text.get()));
        ok = true;
      }
    }
    if (element) env->DeleteLocalRef(element);
    if (!ok) return -1;
  }
  return SearchList(addresses, rounds, wait_ms, ToSearchCallback(env, self, method, false));
}

TESSVO_JNI(jstring, dll_1device_1get_1info)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jint timeout_ms, jstring user,
 jstring password) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return nullptr;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return nullptr;
  JavaText ignored_text(env, ignored);
  if (!ignored_text.ok()) return nullptr;
  JavaText user_text(env, user);
  if (!user_text.ok()) return nullptr;
  JavaText password_text(env, password);
  if (!password_text.ok()) return nullptr;
  std::string text;
  if (!DeviceInfo(ip_text.get(), mac_text.get(), timeout_ms, user_text.get(), password_text.get(), &text))
    return nullptr;
  return Utf8String(env, text);
}

TESSVO_JNI(void, dll_1cleardevice_1by_1mac)(JNIEnv* env, jobject, jstring mac) {
  JavaText text(env, mac);
  if (text.ok()) remove_device_by_mac(text.get());
}

TESSVO_JNI(jbyte, dll_1ping_1multiple_1times)
(JNIEnv* env, jobject, jstring ip, jint interval_ms, jint count) {
  JavaText text(env, ip);
  if (!text.ok()) return static_cast<jbyte>(-1);
  return static_cast<jbyte>(PingAddress(text.get(), interval_ms, count));
}

TESSVO_JNI(jint, dll_1config_1export)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password, jstring path,
 jint timeout_ms) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  JavaText ignored_text(env, ignored);
  if (!ignored_text.ok()) return -1;
  JavaText user_text(env, user);
  if (!user_text.ok()) return -1;
  JavaText password_text(env, password);
  if (!password_text.ok()) return -1;
  JavaPath file(env, path);
  if (!file.ok()) return -1;
  int rc = config_export(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get(),
                         file.get(), timeout_ms);
  if (rc == -1) Log("cfgExport error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1config_1import)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring model, jstring ignored, jstring user,
 jstring password, jstring path, jint timeout_ms) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  JavaText model_text(env, model);
  if (!model_text.ok()) return -1;
  JavaText ignored_text(env, ignored);
  if (!ignored_text.ok()) return -1;
  JavaText user_text(env, user);
  if (!user_text.ok()) return -1;
  JavaText password_text(env, password);
  if (!password_text.ok()) return -1;
  JavaPath file(env, path);
  if (!file.ok()) return -1;
  int rc = config_import(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get(),
                         file.get(), 1, timeout_ms);
  if (rc != 0) Log("cfgImport error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1firmware_1upgrade)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password, jstring path,
 jint timeout_ms) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  JavaText ignored_text(env, ignored);
  if (!ignored_text.ok()) return -1;
  JavaText user_text(env, user);
  if (!user_text.ok()) return -1;
  JavaText password_text(env, password);
  if (!password_text.ok()) return -1;
  JavaPath file(env, path);
  if (!file.ok()) return -1;
  int rc = firmware_upgrade(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get(),
                            file.get(), ReportFirmware, timeout_ms);
  if (rc == -1) Log("fwUpgrade error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1copy_1config)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password, jint,
 jstring new_ip, jstring ignored2, jstring ignored3, jstring ignored4, jstring ignored5, jstring path,
 jint timeout_ms) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  JavaText ignored_text(env, ignored);
  if (!ignored_text.ok()) return -1;
  JavaText user_text(env, user);
  if (!user_text.ok()) return -1;
  JavaText password_text(env, password);
  if (!password_text.ok()) return -1;
  JavaText new_ip_text(env, new_ip);
  if (!new_ip_text.ok()) return -1;
  JavaText t2(env, ignored2);
  if (!t2.ok()) return -1;
  JavaText t3(env, ignored3);
  if (!t3.ok()) return -1;
  JavaText t4(env, ignored4);
  if (!t4.ok()) return -1;
  JavaText t5(env, ignored5);
  if (!t5.ok()) return -1;
  JavaPath file(env, path);
  if (!file.ok()) return -1;
  int rc = copy_config(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get(),
                       file.get(), timeout_ms, new_ip_text.get());
  if (rc != 0) Log("copy_config error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1modify_1network)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored, jstring user, jstring password, jint mode,
 jstring new_ip, jstring netmask, jstring gateway, jstring dns1, jstring dns2, jint timeout_ms) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  JavaText ignored_text(env, ignored);
  if (!ignored_text.ok()) return -1;
  JavaText user_text(env, user);
  if (!user_text.ok()) return -1;
  JavaText password_text(env, password);
  if (!password_text.ok()) return -1;
  JavaText new_ip_text(env, new_ip);
  if (!new_ip_text.ok()) return -1;
  JavaText netmask_text(env, netmask);
  if (!netmask_text.ok()) return -1;
  JavaText gateway_text(env, gateway);
  if (!gateway_text.ok()) return -1;
  JavaText dns1_text(env, dns1);
  if (!dns1_text.ok()) return -1;
  JavaText dns2_text(env, dns2);
  if (!dns2_text.ok()) return -1;
  network_record record{};
  if (!MakeNetworkRecord(mode, new_ip_text.get(), netmask_text.get(), gateway_text.get(), dns1_text.get(),
                         dns2_text.get(), &record)) {
    return -1;
  }
  int rc = modify_network(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get(),
                          record, timeout_ms);
  if (rc != 0) Log("network_config_set Error\n");
  return rc;
}

TESSVO_JNI(jobject, dll_1get_1network_1config)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return nullptr;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return nullptr;
  JavaText user_text(env, user);
  if (!user_text.ok()) return nullptr;
  JavaText password_text(env, password);
  if (!password_text.ok()) return nullptr;
  jclass cls = env->FindClass("com/zorv/rambeth/platform/data/RAMBETH_NETWORK_SETTING");
  if (!cls) {
    env->ExceptionClear();
    return nullptr;
  }
  jobject result = env->AllocObject(cls);
  if (!result) {
    env->DeleteLocalRef(cls);
    return nullptr;
  }
  const char* names[] = {"IPAddress", "Netmask", "Gateway", "DNS1", "DNS2"};
  jfieldID texts[5] = {};
  bool found = true;
  for (int i = 0; i < 5 && found; ++i) {
    texts[i] = env->GetFieldID(cls, names[i], "Ljava/lang/String;");
    found = texts[i] != nullptr;
  }
  jfieldID flag = found ? env->GetFieldID(cls, "AutoIPFlag", "I") : nullptr;
  env->DeleteLocalRef(cls);
  if (!flag) {
    // A class without the six fields gets its object back unfilled.
    env->ExceptionClear();
    return result;
  }
  network_record record{};
  get_network_config(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get(), &record);
  const char* values[] = {record.ip, record.netmask, record.gateway, record.dns1, record.dns2};
  for (int i = 0; i < 5; ++i) {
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
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  JavaText ignored_text(env, ignored);
  if (!ignored_text.ok()) return -1;
  JavaText user_text(env, user);
  if (!user_text.ok()) return -1;
  JavaText password_text(env, password);
  if (!password_text.ok()) return -1;
  int rc = verify_password(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get());
  if (rc != 0) Log("verify_password error\n");
  return rc;
}

// The third parameter is not a text the native reads.
TESSVO_JNI(jint, dll_1verify_1password_1ex)
(JNIEnv* env, jobject, jstring ip, jstring mac, jobject, jstring user, jstring password) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  JavaText user_text(env, user);
  if (!user_text.ok()) return -1;
  JavaText password_text(env, password);
  if (!password_text.ok()) return -1;
  int rc = verify_password_ex(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get());
  if (rc != 0) Log("verify_password_ex error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1change_1password)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring fresh) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  JavaText user_text(env, user);
  if (!user_text.ok()) return -1;
  JavaText password_text(env, password);
  if (!password_text.ok()) return -1;
  JavaText fresh_text(env, fresh);
  if (!fresh_text.ok()) return -1;
  int rc = change_password(MakeKey(ip_text.get(), mac_text.get()), user_text.get(), password_text.get(),
                           fresh_text.get());
  if (rc != 0) Log("change_password error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1set_1arp_1route_1table)(JNIEnv* env, jobject, jstring ip, jstring mac) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  int rc = set_arp_route_table(MakeKey(ip_text.get(), mac_text.get()));
  if (rc != 0) Log("setArpTable error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1delete_1arp_1table)(JNIEnv* env, jobject, jstring ip, jstring mac) {
  JavaText ip_text(env, ip);
  if (!ip_text.ok()) return -1;
  JavaText mac_text(env, mac);
  if (!mac_text.ok()) return -1;
  int rc = delete_arp_table(MakeKey(ip_text.get(), mac_text.get()));
  if (rc != 0) Log("deleteArpTable error\n");
  return rc;
}

// Account security settings.

namespace {

// The four texts that open every settings native; ok() is false when one
// of them cannot be read, and nothing runs then.
struct Credentials {
  Credentials(JNIEnv* env, jstring ip, jstring mac, jstring user, jstring password)
      : ip_text(env, ip), mac_text(env, mac), user_text(env, user), password_text(env, password) {}
  bool ok() const { return ip_text.ok() && mac_text.ok() && user_text.ok() && password_text.ok(); }
  DeviceKey key() const { return MakeKey(ip_text.get(), mac_text.get()); }
  const char* user() const { return user_text.get(); }
  const char* password() const { return password_text.get(); }
  JavaText ip_text, mac_text, user_text, password_text;
};

// The getter's callback, looked up on the calling object's class and called
// on the host object of dll_initialize; false when either is missing.
template <typename... Args>
bool CallBack(JNIEnv* env, jobject self, const char* name, const char* signature, Args... args) {
  jmethodID method = ObjectMethod(env, self, name, signature);
  jobject host = HostObject();
  if (!method || !host) return false;
  env->CallVoidMethod(host, method, args...);
  return true;
}

}  // namespace

TESSVO_JNI(jint, dll_1setLoginNotification)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jstring first, jstring second) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  JavaText first_text(env, first);
  if (!first_text.ok()) return -1;
  JavaText second_text(env, second);
  if (!second_text.ok()) return -1;
  int rc = setLoginNotification(c.key(), c.user(), c.password(), first_text.get(), second_text.get());
  if (rc != 0) Log("set login notification error\n");
  return rc;
}

TESSVO_JNI(jint, dll_1getLoginNotification)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  char first[kNotificationCapacity + 1] = {};
  char second[kNotificationCapacity + 1] = {};
  int rc = getLoginNotification(c.key(), c.user(), c.password(), first, second);
  if (rc != 0) Log("get login notification error\n");
  jbyteArray a = Bytes(env, first);
  jbyteArray b = a ? Bytes(env, second) : nullptr;
  bool called = b && CallBack(env, self, "getLoginNotification_callback", "([B[B)V", a, b);
  if (b) env->DeleteLocalRef(b);
  if (a) env->DeleteLocalRef(a);
  return called ? rc : -1;
}

TESSVO_JNI(jint, dll_1setPasswordPolicy)
(JNIEnv* env, jobject, jstring ip, jstring mac, jstring user, jstring password, jint minimum, jint flags) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
  int rc = setPasswordPolicy(c.key(), c.user(), c.password(), minimum, flags);
  if (rc != 0) Log("set password policy error\n");
  return rc != 0 ? 1 : 0;
}

TESSVO_JNI(jint, dll_1getPasswordPolicy)
(JNIEnv* env, jobject self, jstring ip, jstring mac, jstring user, jstring password) {
  Credentials c(env, ip, mac, user, password);
  if (!c.ok()) return -1;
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
  if (!CallBack(env, self, "getAccountLockout_callback", "(IIIII)V", static_cast<jint>(values[0]),
                static_cast<jint>(values[1]), static_cast<jint>(values[2]), static_cast<jint>(values[3]),
                static_cast<jint>(values[4])))
    return -1;
  return rc;
}
