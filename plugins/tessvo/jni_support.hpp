#pragma once
// What every JNI native of DllProcessor needs: the export macro, the host's
// texts read in order, byte arrays and Strings for it, method lookups and
// callbacks. Only the natives' own sources include this header (it needs
// jni.h).
#include <jni.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

#include "plugins/platform/export.hpp"
#include "plugins/tessvo/frame.hpp"
#include "plugins/tessvo/jni_binding.hpp"

#define TESSVO_JNI(type, name) \
  extern "C" PLUGINS_EXPORT JNIEXPORT type JNICALL Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_##name

namespace plugins::tessvo::jni {

// Java Strings as modified UTF-8 for the time of one native, read in the
// order given. The first one that cannot be read (null, or the JVM out of
// memory) ends the reading, so no further JNI call is made with its
// exception pending; ok() is false then and the native does nothing.
class JavaTexts {
 public:
  static constexpr std::size_t kMaxTexts = 16;
  JavaTexts(JNIEnv* env, std::initializer_list<jstring> strings, std::initializer_list<jstring> then = {});
  ~JavaTexts();
  JavaTexts(const JavaTexts&) = delete;
  JavaTexts& operator=(const JavaTexts&) = delete;
  bool ok() const { return ok_; }
  const char* operator[](std::size_t i) const { return chars_[i]; }

 private:
  JNIEnv* env_;
  std::array<jstring, kMaxTexts> strings_{};
  std::array<const char*, kMaxTexts> chars_{};
  bool Read(std::initializer_list<jstring> strings);

  std::size_t read_ = 0;
  bool ok_ = false;
};

// The four texts that open most operations (address, MAC, user, password),
// then any more the native names, all read through one JavaTexts.
class Credentials {
 public:
  Credentials(JNIEnv* env, jstring ip, jstring mac, jstring user, jstring password,
              std::initializer_list<jstring> more = {});
  bool ok() const { return texts_.ok(); }
  DeviceKey key() const { return MakeKey(texts_[0], texts_[1]); }
  const char* user() const { return texts_[2]; }
  const char* password() const { return texts_[3]; }
  // The i-th of the further texts.
  const char* more(std::size_t i) const { return texts_[4 + i]; }

 private:
  JavaTexts texts_;
};

// A path String converted from its UTF-16 characters to UTF-8 in a zeroed
// 1024-byte field; one that does not convert or fit prints the error number
// ("Last Error: %d\n") and the native ends with -1.
class JavaPath {
 public:
  JavaPath(JNIEnv* env, jstring s);
  bool ok() const { return ok_; }
  const char* get() const { return path_; }

 private:
  int Convert(const jchar* chars, std::size_t n);
  void Fail(int error);

  char path_[1024] = {};
  bool ok_ = false;
};

// A method of the object's class, or null with the lookup's exception
// cleared: the host learns of it through the result.
jmethodID ObjectMethod(JNIEnv* env, jobject object, const char* name, const char* signature);

// A byte array holding the text's bytes; null when the JVM cannot make one.
jbyteArray Bytes(JNIEnv* env, const std::string& text);

// A Java String decoded as UTF-8 from the text's bytes: device texts need
// not be modified UTF-8.
jstring Utf8String(JNIEnv* env, const std::string& text);

// A getter's callback, looked up on the calling object's class and called
// on the host object of dll_initialize; false when either is missing.
template <typename... Args>
bool CallBack(JNIEnv* env, jobject self, const char* name, const char* signature, Args... args) {
  jmethodID method = ObjectMethod(env, self, name, signature);
  jobject host = HostObject();
  if (!method || !host) return false;
  env->CallVoidMethod(host, method, args...);
  return true;
}

}  // namespace plugins::tessvo::jni
