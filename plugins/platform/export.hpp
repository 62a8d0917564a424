#pragma once
// Marks a function as one of a plug-in library's exports: a DLL export on
// Windows, default visibility in a shared object built with hidden ones.
#ifdef _WIN32
#define PLUGINS_EXPORT __declspec(dllexport)
#else
#define PLUGINS_EXPORT __attribute__((visibility("default")))
#endif
