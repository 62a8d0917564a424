#pragma once
// The plain C exports of Ulvat_Dravel_64. Each operation names its device by
// MAC text and returns 0 or -1 with the reason in getLastError(); texts for
// the host go to the result function as (text, length).
#include <cstdint>

#include "plugins/ulvat/record.hpp"

#define ULVAT_EXPORT extern "C" __attribute__((visibility("default")))

using ulvat_text_cb = void (*)(const char* text, int length);

// Five 16-byte address texts and the IP configuration mode.
struct ulvat_network_config {
  char ip[16];
  char netmask[16];
  char gateway[16];
  char dns1[16];
  char dns2[16];
  std::int32_t mode;
};

ULVAT_EXPORT int dll_initialize();
ULVAT_EXPORT void dll_destroy();
ULVAT_EXPORT const char* getLastError();
ULVAT_EXPORT char* dll_getVersion(char* buffer);
ULVAT_EXPORT char** dll_getSupportedSeriesList();
ULVAT_EXPORT int network_config_mac_set(const char* first, const char* second, const char* third,
                                        const ulvat_network_config* settings, int timeout);

ULVAT_EXPORT int dll_reset_device_list();
ULVAT_EXPORT int dll_reset_device_list_by_mac(const char* mac);

ULVAT_EXPORT int dll_search_device(ulvat_text_cb callback, int timeout_ms);
ULVAT_EXPORT int dll_unicast_search(ulvat_text_cb callback, const char* start_ip, const char* end_ip, int retry,
                                    int timeout_ms);
ULVAT_EXPORT int dll_unicast_search_list(ulvat_text_cb callback, const char** ips, int count, int retry,
                                         int timeout_ms);
ULVAT_EXPORT plugins::ulvat::DeviceSummary* search_device_ex(std::uint32_t address, int timeout_ms);
ULVAT_EXPORT void search_device_done();
