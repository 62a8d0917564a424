/* A Windows host of TessvoJni.dll for the comparison with its Linux twin:
   tessvo_host <dll> <password> <level-2 ip> <its mac> <level-1 ip> <its mac>
   starts the DLL (dll_initialize), searches both devices by list, tests a
   password login on the first, a wrong one, an account login on the
   second, and reads the second's time zone. Prints one line per call
   ("initialize", "record", "search", "verify", "zone"). */
#include <stdint.h>

#include "host.h"

typedef void (*search_cb)(const char* record, int32_t length, int32_t broadcast);
typedef void (*value_cb)(int32_t value);
typedef int32_t (*initialize_fn)(void);
typedef int32_t (*search_list_fn)(search_cb callback, const char** addresses, int32_t count, int32_t rounds,
                                  int32_t wait_ms);
typedef int32_t (*verify_fn)(const char* ip, const char* mac, const char* ignored, const char* user,
                             const char* password);
typedef int32_t (*zone_fn)(value_cb callback, const char* ip, const char* mac);

static void OnRecord(const char* record, int32_t length, int32_t broadcast) {
  printf("record %d %d %s\n", (int)broadcast, (int)length, record);
  fflush(stdout);
}

static void OnValue(int32_t value) {
  printf("zone value %d\n", (int)value);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: tessvo_host <dll> <password> <ip> <mac> <ip> <mac>\n");
    return 2;
  }
  HMODULE library = HostLoad(argv[1]);
  initialize_fn initialize = HOST_EXPORT(initialize_fn, library, "dll_initialize");
  search_list_fn search = HOST_EXPORT(search_list_fn, library, "dll_unicast_search_by_list");
  verify_fn verify = HOST_EXPORT(verify_fn, library, "dll_verify_password");
  verify_fn verify_ex = HOST_EXPORT(verify_fn, library, "dll_verify_password_ex");
  zone_fn zone = HOST_EXPORT(zone_fn, library, "dll_getSystemTimeZone");
  const char* password = argv[2];
  const char* list[] = {argv[3], argv[5]};
  printf("initialize %d\n", (int)initialize());
  printf("search %d\n", (int)search(OnRecord, list, 2, 1, 300));
  printf("verify 0 %d\n", (int)verify(argv[3], argv[4], "", "anyone", password));
  printf("verify 1 %d\n", (int)verify(argv[3], argv[4], "", "admin", "wrong"));
  printf("verify 2 %d\n", (int)verify_ex(argv[5], argv[6], "", "admin", password));
  printf("zone %d\n", (int)zone(OnValue, argv[5], argv[6]));
  fflush(stdout);
  return 0;
}
