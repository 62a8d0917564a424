/* A Windows host of Ulvat_Dravel_64.dll for the comparison with its Linux
   twin:
   ulvat_host <dll> <gateway ip> <its mac> <password>
   starts the DLL (dll_initialize), searches the gateway by list, logs in
   with the password and with a wrong one, and reads its system settings.
   Prints one line per call and per text handed back ("initialize", "text",
   "search", "verify", "setting"). */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

typedef void (*text_cb)(const char* text, int length);
typedef int (*initialize_fn)(void);
typedef const char* (*last_error_fn)(void);
typedef int (*search_list_fn)(text_cb callback, const char** ips, int count, int retry, int timeout_ms);
typedef int (*verify_fn)(const char* ip, const char* mac, const char* unused, const char* user,
                         const char* password);
typedef int (*system_fn)(text_cb callback, char* ip_out, const char* mac, const char* user, const char* password);

static void OnText(const char* text, int length) {
  printf("text %d %.*s\n", length, length, text);
  fflush(stdout);
}

static FARPROC Find(HMODULE library, const char* name) {
  FARPROC f = GetProcAddress(library, name);
  if (!f) {
    fprintf(stderr, "no export %s\n", name);
    exit(1);
  }
  return f;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: ulvat_host <dll> <ip> <mac> <password>\n");
    return 2;
  }
  HMODULE library = LoadLibraryA(argv[1]);
  if (!library) {
    fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", argv[1], (unsigned long)GetLastError());
    return 1;
  }
  initialize_fn initialize = (initialize_fn)(void (*)(void))Find(library, "dll_initialize");
  last_error_fn last_error = (last_error_fn)(void (*)(void))Find(library, "getLastError");
  search_list_fn search = (search_list_fn)(void (*)(void))Find(library, "dll_unicast_search_list");
  verify_fn verify = (verify_fn)(void (*)(void))Find(library, "dll_verify_password");
  system_fn system_setting = (system_fn)(void (*)(void))Find(library, "dll_get_system_setting");
  const char* list[] = {argv[2]};
  printf("initialize %d\n", initialize());
  printf("search %d\n", search(OnText, list, 1, 1, 200));
  printf("verify 0 %d\n", verify(argv[2], argv[3], NULL, "admin", argv[4]));
  int wrong = verify(argv[2], argv[3], NULL, "admin", "Wr0ngPass!");
  printf("verify 1 %d %s\n", wrong, last_error());
  char ip[16] = {0};
  int read = system_setting(OnText, ip, argv[3], "admin", argv[4]);
  printf("setting %d %s\n", read, ip);
  fflush(stdout);
  return 0;
}
