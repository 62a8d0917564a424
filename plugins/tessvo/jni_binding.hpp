#pragma once
// What dll_initialize binds of the Java host: its virtual machine, a global
// reference to the DllProcessor object and its firmware progress method.
// Written by dll_initialize before any operation runs, read afterwards.
#include <jni.h>

namespace plugins::tessvo {

// 0, or -1 when a binding step fails (nothing is replaced then).
int BindHost(JNIEnv* env, jobject self);
// The host object for getter callbacks; null before dll_initialize, and a
// getter then returns -1 rather than call back on no object.
jobject HostObject();
jmethodID ProgressMethod();
JavaVM* HostMachine();

}  // namespace plugins::tessvo
