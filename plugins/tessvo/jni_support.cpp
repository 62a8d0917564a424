/*
 * Turns the arguments of JNI natives into C++ texts, and C++ results into Java arrays and Strings.
 * The constructors do all the reading and record success, so a native tests ok() before it uses a
 * text. JavaTexts keeps the JVM's buffers until its destructor releases them, while JavaPath
 * copies into its own field and gives the characters back at once.
 */
#include "plugins/tessvo/jni_support.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "plugins/tessvo/lists.hpp"

namespace plugins::tessvo::jni {

JavaTexts::JavaTexts(JNIEnv* env, std::initializer_list<jstring> strings, std::initializer_list<jstring> then)
    : env_(env) {
  // Tested before any reading, because the arrays hold kMaxTexts entries. Below, a failure in the
  // first list keeps the second from being read.
  if (strings.size() + then.size() > kMaxTexts) return;
  ok_ = Read(strings) && Read(then);
}

bool JavaTexts::Read(std::initializer_list<jstring> strings) {
  for (jstring s : strings) {
    const char* chars = s ? env_->GetStringUTFChars(s, nullptr) : nullptr;
    if (!chars) return false;
    // Only a text really obtained is counted, so after a failure halfway the destructor releases
    // exactly the ones before it.
    strings_[read_] = s;
    chars_[read_] = chars;
    ++read_;
  }
  return true;
}

JavaTexts::~JavaTexts() {
  for (std::size_t i = 0; i < read_; ++i) env_->ReleaseStringUTFChars(strings_[i], chars_[i]);
}

// This order fixes the indexes the accessors use: 0 and 1 for the key, 2 and 3 for user and
// password, further texts from 4, of which 12 fit.
Credentials::Credentials(JNIEnv* env, jstring ip, jstring mac, jstring user, jstring password,
                         std::initializer_list<jstring> more)
    : texts_(env, {ip, mac, user, password}, more) {}

JavaPath::JavaPath(JNIEnv* env, jstring s) {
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

int JavaPath::Convert(const jchar* chars, std::size_t n) {
  std::size_t at = 0;
  auto put = [&](std::uint32_t cp) {
    char bytes[4];
    std::size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (len == 1) {
      bytes[0] = static_cast<char>(cp);
    } else {
      // Fills the trailing bytes from last to first, six bits each, and leaves the lead byte's
      // bits in cp: 0x20AC gives AC, then 82, then the lead E2.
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
      // Joins a surrogate pair into one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. A surrogate without its partner is refused below.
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

void JavaPath::Fail(int error) {
  ok_ = false;
  Log("Last Error: %d\n", error);
}

jmethodID ObjectMethod(JNIEnv* env, jobject object, const char* name, const char* signature) {
  jclass cls = env->GetObjectClass(object);
  if (!cls) {
    env->ExceptionClear();
    return nullptr;
  }
  jmethodID method = env->GetMethodID(cls, name, signature);
  if (!method) env->ExceptionClear();
  // The method ID is no reference and outlives this one; the object keeps its class loaded.
  env->DeleteLocalRef(cls);
  return method;
}

jbyteArray Bytes(JNIEnv* env, const std::string& text) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(text.size()));
  if (array)
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(text.size()), reinterpret_cast<const jbyte*>(text.data()));
  return array;
}

jstring Utf8String(JNIEnv* env, const std::string& text) {
  jclass string_class = env->FindClass("java/lang/String");
  if (!string_class) return nullptr;
  jstring result = nullptr;
  // Each step runs only if the one before succeeded, since these calls must not be made with an
  // exception pending. On failure the exception stays pending for the caller.
  jmethodID init = env->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
  jstring charset = init ? env->NewStringUTF("utf-8") : nullptr;
  jbyteArray bytes = charset ? Bytes(env, text) : nullptr;
  if (bytes) result = static_cast<jstring>(env->NewObject(string_class, init, bytes, charset));
  if (bytes) env->DeleteLocalRef(bytes);
  if (charset) env->DeleteLocalRef(charset);
  env->DeleteLocalRef(string_class);
  return result;
}

}  // namespace plugins::tessvo::jni
