/* The machine-dependent part of jni.h for the Windows x64 builds made with
   mingw-w64: the JDK installed here is Linux's, whose jni_md.h speaks of
   ELF visibility. Natives are exported from the DLL, and x64 has a single
   calling convention. jint is int, of the same 32 bits as the long that
   Windows JDKs name, so that the natives' code reads the same on both
   systems. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* !_JAVASOFT_JNI_MD_H_ */
