#pragma once
// The modified UTF-8 text of a Java string, for the plug-ins' JNI natives;
// released with the object on every path. Only the natives' own sources
// include this header (it needs jni.h).
#include <jni.h>

namespace plugins::platform {

class JniText {
 public:
  JniText(JNIEnv* env, jstring s) : env_(env), s_(s) {
    if (s) text_ = env->GetStringUTFChars(s, nullptr);
  }
  ~JniText() {
    if (text_) env_->ReleaseStringUTFChars(s_, text_);
  }
  JniText(const JniText&) = delete;
  JniText& operator=(const JniText&) = delete;
  const char* get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* text_ = nullptr;
};

}  // namespace plugins::platform
