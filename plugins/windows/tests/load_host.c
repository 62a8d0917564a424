/* A minimal Windows host for the plug-in DLLs, run under Wine by the checks:
   load_host <dll> <export> <expected result>
   loads the DLL with LoadLibrary, calls the named initialising export (no
   arguments, int result) and exits 0 when it returns the expected value. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*init_fn)(void);

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: load_host <dll> <export> <expected result>\n");
    return 2;
  }
  HMODULE library = LoadLibraryA(argv[1]);
  if (!library) {
    fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  init_fn init = (init_fn)(void (*)(void))GetProcAddress(library, argv[2]);
  if (!init) {
    fprintf(stderr, "%s has no export %s\n", argv[1], argv[2]);
    return 1;
  }
  int result = init();
  int expected = atoi(argv[3]);
  printf("%s: %s() = %d\n", argv[1], argv[2], result);
  FreeLibrary(library);
  return result == expected ? 0 : 1;
}
