/* A Windows host of zorvcommand.dll for the comparison with its Linux twin:
   zorv_host <dll> <search time-out ms>
   loads the DLL, starts it (dll_initialize) and runs the broadcast search
   (dll_search_device). Prints "initialize <result>", one "device ..." line
   per record (address, MAC, model, serial, status, host interface, server
   flag, get-info text length) and "search <result>". The record is the
   1240-byte layout of the C interface, declared here on its own. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"

#pragma pack(push, 1)
typedef struct {
  uint32_t ip;
  char modelname[40];
  char mac[20];
  uint32_t host;
  uint16_t serial;
  uint16_t status;
  uint32_t netmask;
  uint32_t gateway;
  uint32_t dns1;
  uint32_t dns2;
  uint8_t svrflag;
  uint8_t reserved1[3];
  uint32_t ipflag;
  char name[31];
  char location[81];
  char info_text[1024];
  uint8_t reserved2[8];
} odsk_dev;
#pragma pack(pop)
_Static_assert(sizeof(odsk_dev) == 1240, "the record of the C interface");
_Static_assert(offsetof(odsk_dev, info_text) == 208, "the record of the C interface");

typedef int (*initialize_fn)(void);
typedef void (*device_cb)(odsk_dev* record);
typedef int (*search_fn)(device_cb callback, int timeout_ms);

static void Dotted(uint32_t address, char* out, size_t size) {
  const unsigned char* b = (const unsigned char*)&address;
  snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

static void OnDevice(odsk_dev* d) {
  char ip[16], host[16];
  Dotted(d->ip, ip, sizeof ip);
  Dotted(d->host, host, sizeof host);
  printf("device %s %.20s %.40s %u %u %s %u %u\n", ip, d->mac, d->modelname, d->serial, d->status, host,
         d->svrflag, (unsigned)strnlen(d->info_text, sizeof d->info_text));
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zorv_host <dll> <search time-out ms>\n");
    return 2;
  }
  HMODULE library = HostLoad(argv[1]);
  initialize_fn initialize = HOST_EXPORT(initialize_fn, library, "dll_initialize");
  search_fn search = HOST_EXPORT(search_fn, library, "dll_search_device");
  printf("initialize %d\n", initialize());
  printf("search %d\n", search(OnDevice, atoi(argv[2])));
  fflush(stdout);
  return 0;
}
