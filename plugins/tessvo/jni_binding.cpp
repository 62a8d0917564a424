/*
 * Keeps the virtual machine, host reference and progress method as one set, replaced together only
 * after the new method is found.
 */
#include "plugins/tessvo/jni_binding.hpp"

namespace plugins::tessvo {

namespace {
JavaVM* machine = nullptr;
jobject host = nullptr;
jmethodID progress = nullptr;
}  // namespace

int BindHost(JNIEnv* env, jobject self) {
  JavaVM* vm = nullptr;
  jobject object = nullptr;
  if (env->GetJavaVM(&vm) == JNI_OK) {
    object = env->NewGlobalRef(self);
  } else {
    // Falls back to the earlier binding's reference, which the failure branch below must therefore
    // not delete.
    vm = machine;
    object = host;
  }
  if (!object) return -1;
  jclass cls = env->GetObjectClass(self);
  jmethodID method = cls ? env->GetMethodID(cls, "firmware_upgrade_callback", "([B)V") : nullptr;
  if (cls) env->DeleteLocalRef(cls);
  if (!method) {
    // A failed lookup leaves a Java exception pending; clearing it makes -1 the only sign.
    env->ExceptionClear();
    if (object != host) env->DeleteGlobalRef(object);
    return -1;
  }
  // The reference of an earlier binding is released when it is replaced.
  if (host && object != host) env->DeleteGlobalRef(host);
  machine = vm;
  host = object;
  progress = method;
  return 0;
}

jobject HostObject() { return host; }
jmethodID ProgressMethod() { return progress; }
JavaVM* HostMachine() { return machine; }

}  // namespace plugins::tessvo
