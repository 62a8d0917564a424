/* A Windows host of Ulvat_Dravel_64.dll for the comparison with its Linux
   twin:
   ulvat_host <dll> <gateway ip> <its mac> <password>
   starts the DLL (dll_initialize), searches the gateway by list, logs in
   with the password and with a wrong one, and reads its system settings.
   Prints one line per call and per text handed back ("initialize", "text",
   "search", "verify", "setting"). */
#include "host.h"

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

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: ulvat_host <dll> <ip> <mac> <password>\n");
    return 2;
  }
  HMODULE library = HostLoad(argv[1]);
  initialize_fn initialize = HOST_EXPORT(initialize_fn, library, "dll_initialize");
  last_error_fn last_error = HOST_EXPORT(last_error_fn, library, "getLastError");
  search_list_fn search = HOST_EXPORT(search_list_fn, library, "dll_unicast_search_list");
  verify_fn verify = HOST_EXPORT(verify_fn, library, "dll_verify_password");
  system_fn system_setting = HOST_EXPORT(system_fn, library, "dll_get_system_setting");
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
