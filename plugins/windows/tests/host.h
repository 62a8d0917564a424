/* What the Windows hosts of the DLL checks share: the DLL loaded and its
   exports found, or the host ends at once with the reason on standard error
   (a comparison then shows it rather than a crash through a null pointer). */
#ifndef PLUGINS_WINDOWS_TESTS_HOST_H
#define PLUGINS_WINDOWS_TESTS_HOST_H

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static HMODULE HostLoad(const char* path) {
  HMODULE library = LoadLibraryA(path);
  if (!library) {
    fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", path, (unsigned long)GetLastError());
    exit(1);
  }
  return library;
}

static FARPROC HostFind(HMODULE library, const char* name) {
  FARPROC f = GetProcAddress(library, name);
  if (!f) {
    fprintf(stderr, "no export %s\n", name);
    exit(1);
  }
  return f;
}

/* An export as a function of the given pointer type. */
#define HOST_EXPORT(type, library, name) ((type)(void (*)(void))HostFind((library), (name)))

#endif
