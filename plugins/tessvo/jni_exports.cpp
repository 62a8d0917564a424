// The JNI natives of com.zorv.rambeth.pelq.cmd.processes.DllProcessor for
// discovery: the same operations as the plain exports, records handed over
// as byte arrays.
#include <jni.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/platform/sockets.hpp"
#include "plugins/tessvo/discovery.hpp"
#include "plugins/tessvo/jni_binding.hpp"
#include "plugins/tessvo/lists.hpp"

#define TESSVO_JNI(type, name) \
  extern "C" __attribute__((visibility("default"))) JNIEXPORT type JNICALL \
      Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_##name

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
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(text.size()), reinterpret_cast<const jbyte*>(text.data()));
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

TESSVO_JNI(jint, dll_1unicast_1search)(JNIEnv* env, jobject self, jstring first, jstring last, jint rounds,
                                        jint wait_ms) {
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

TESSVO_JNI(jint, dll_1unicast_1search_1by_1list)(JNIEnv* env, jobject self, jobjectArray texts, jint rounds,
                                                  jint wait_ms) {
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

TESSVO_JNI(jstring, dll_1device_1get_1info)(JNIEnv* env, jobject, jstring ip, jstring mac, jstring ignored,
                                             jint timeout_ms, jstring user, jstring password) {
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

TESSVO_JNI(jbyte, dll_1ping_1multiple_1times)(JNIEnv* env, jobject, jstring ip, jint interval_ms, jint count) {
  JavaText text(env, ip);
  if (!text.ok()) return static_cast<jbyte>(-1);
  return static_cast<jbyte>(PingAddress(text.get(), interval_ms, count));
}
