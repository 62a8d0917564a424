/*
 * Declares the C entry points for managing switches, the callback types they report through, and
 * three helpers that the JNI binding uses too. dll_initialize comes first, since it starts the
 * sockets the operations need. The device operations take texts and return a code; searches hand
 * each device to a callback as a record, while an upgrade reports its progress and an information
 * query its text through callbacks of their own.
 */
#pragma once
// The plain C exports of zorvcommand, named dll_ plus the operation.
#include <cstdint>

#include "plugins/platform/export.hpp"
#include "plugins/switch-command/device.hpp"

// C linkage keeps the names unmangled, so a host program can look them up by their plain text.
#define ZORV_EXPORT extern "C" PLUGINS_EXPORT

using zorv_device_cb = void (*)(plugins::zorv::zorv_odsk_dev* record);
using zorv_info_cb = void (*)(const char* text, int zero);
using zorv_progress_cb = void (*)(const char* mac, int status, int progress, const char* description);

ZORV_EXPORT int dll_initialize();
// Both passwords are held to the same length limit, and a longer one gives -1.
ZORV_EXPORT int dll_change_password(const char* ip, const char* mac, const char* host, const char* serial,
                                    const char* user, const char* password, const char* new_password, int reserved);
// The ignored pointer keeps a place in the argument list; its value is never read.
ZORV_EXPORT int dll_config_export(const char* ip, const char* mac, const void* ignored, const char* user,
                                  const char* password, const char* path, int reserved);
ZORV_EXPORT int dll_config_import(const char* ip, const char* mac, const char* model, const char* host,
                                  const char* user, const char* password, const char* path, int reserved);
ZORV_EXPORT int dll_partial_config_import(const char* ip, const char* mac, const void* ignored, const char* host,
                                          const char* user, const char* password, const char* path, int reserved);
// Returns 0 also when the connection is aborted or reset during the change.
ZORV_EXPORT int dll_modify_network(const char* ip, const char* mac, const char* host, const char* user,
                                   const char* password, int ipflag, const char* new_ip, const char* netmask,
                                   const char* gateway, const char* dns1, const char* dns2, int reserved);
ZORV_EXPORT int dll_verify_password(const char* ip, const char* mac, const char* host, const char* user,
                                    const char* password);
// The path is zero-terminated UTF-16.
ZORV_EXPORT int dll_firmware_upgrade(const char* ip, const char* mac, const char* host, const char* user,
                                     const char* password, const std::uint16_t* path, zorv_progress_cb progress,
                                     int reserved);
// The route stays until dll_delete_arp_table is called for the same ip.
ZORV_EXPORT int dll_set_arp_table(const char* ip, const char* mac, const char* host);
ZORV_EXPORT int dll_delete_arp_table(const char* ip);
ZORV_EXPORT int dll_switch_locate(const void*, const void*, const void*, const void*);
ZORV_EXPORT int dll_device_get_info(zorv_info_cb callback, const char* ip, const char* mac, const char* host,
                                    int timeout);
ZORV_EXPORT int dll_search_device(zorv_device_cb callback, int timeout_ms);
// A null addresses is treated as an empty list, whatever count says.
ZORV_EXPORT int dll_search_device_by_network_interfaces(zorv_device_cb callback, const std::uint32_t* addresses,
                                                        int count, int timeout_ms);
ZORV_EXPORT int dll_unicast_search(zorv_device_cb callback, const char* start_ip, const char* end_ip, int passes,
                                   int timeout);
// ips must hold at least count entries; a null ips gives an empty list.
ZORV_EXPORT int dll_unicast_search_by_list(zorv_device_cb callback, const char** ips, int count, int passes,
                                           int icmp_timeout_ms);

namespace plugins::zorv {
// Shared by both bindings.
int StartPlugin();
// False for null, so it does not replace a null check.
bool TooLong(const char* text, std::size_t limit);
// mac must not be null, and record needs its ip and host set beforehand.
int RunGetInfo(zorv_odsk_dev* record, const char* mac);
}  // namespace plugins::zorv
