/* A minimal Windows host for the plug-in DLLs, run under Wine by the checks:
   load_host <dll> <export> <expected result>
   loads the DLL with LoadLibrary, calls the named initialising export (no
   arguments, int result) and exits 0 when it returns the expected value. */
#include "host.h"

typedef int (*init_fn)(void);

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: load_host <dll> <export> <expected result>\n");
    return 2;
  }
  HMODULE library = HostLoad(argv[1]);
  init_fn init = HOST_EXPORT(init_fn, library, argv[2]);
  int result = init();
  int expected = atoi(argv[3]);
  printf("%s: %s() = %d\n", argv[1], argv[2], result);
  FreeLibrary(library);
  return result == expected ? 0 : 1;
}
