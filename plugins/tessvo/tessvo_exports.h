/* The plain C exports of TessvoJni that find devices, tell about them and
 * probe addresses. Texts are NUL-terminated single-byte texts owned by the
 * caller; texts handed to callbacks are valid only during the call. */
#ifndef TESSVO_EXPORTS_H
#define TESSVO_EXPORTS_H

#include <stdint.h>

#include "plugins/platform/export.hpp"

#ifdef __cplusplus
#define TESSVO_API extern "C" PLUGINS_EXPORT
#else
#define TESSVO_API PLUGINS_EXPORT
#endif

/* One PELQ_DEV record, its length without the terminator, and 1 for the
 * broadcast search or 0 for the unicast searches. */
typedef void (*tessvo_search_cb)(const char* record, int32_t length, int32_t broadcast);
typedef void (*tessvo_text_cb)(const char* text);
/* A text and its length without the terminator. */
typedef void (*tessvo_text_length_cb)(const char* text, int32_t length);
/* A firmware progress report: MAC text, percentage, phase code, phase text. */
typedef void (*tessvo_progress_cb)(const char* mac, int32_t percent, int32_t phase, const char* text);

TESSVO_API int32_t dll_initialize(void);
TESSVO_API void dll_finished(void);
TESSVO_API int32_t dll_search_device(tessvo_search_cb callback, int32_t timeout_ms);
TESSVO_API int32_t dll_unicast_search(tessvo_search_cb callback, const char* first, const char* last,
                                      int32_t rounds, int32_t wait_ms);
TESSVO_API int32_t dll_unicast_search_by_list(tessvo_search_cb callback, const char** addresses,
                                              int32_t count, int32_t rounds, int32_t wait_ms);
TESSVO_API int32_t dll_device_get_info(tessvo_text_cb callback, const char* ip, const char* mac,
                                       const char* ignored, int32_t timeout_ms, const char* user,
                                       const char* password);
TESSVO_API int32_t dll_cleardevice(void);
TESSVO_API int32_t dll_cleardevice_by_mac(const char* mac);
TESSVO_API int32_t dll_ping_multiple_times(const char* ip, int32_t interval_ms, int32_t count);

/* Configuration files and firmware: 0, or -1 on failure. */
TESSVO_API int32_t dll_config_export(const char* ip, const char* mac, const char* ignored, const char* user,
                                     const char* password, const char* path, int32_t timeout_ms);
TESSVO_API int32_t dll_config_import(const char* ip, const char* mac, const char* model, const char* ignored,
                                     const char* user, const char* password, const char* path, int32_t update,
                                     int32_t timeout_ms);
TESSVO_API int32_t dll_firmware_upgrade(tessvo_progress_cb progress, const char* ip, const char* mac,
                                        const char* ignored, const char* user, const char* password,
                                        const char* path, int32_t timeout_ms);
TESSVO_API int32_t dll_copy_config(const char* ip, const char* mac, const char* ignored, const char* user,
                                   const char* password, int32_t ignored_value, const char* new_ip,
                                   const char* ignored2, const char* ignored3, const char* ignored4,
                                   const char* ignored5, const char* path, int32_t timeout_ms);

/* The first LAN's IPv4 settings; address texts of at most 15 characters. */
TESSVO_API int32_t dll_modify_network(const char* ip, const char* mac, const char* ignored, const char* user,
                                      const char* password, int32_t mode, const char* new_ip,
                                      const char* netmask, const char* gateway, const char* dns1,
                                      const char* dns2, int32_t timeout_ms);
/* "IP:%s:Netmask:%s:Gateway:%s:Dns1:%s:Dns2:%s:flag:%d::", on success only. */
TESSVO_API int32_t dll_get_network_config(tessvo_text_length_cb callback, const char* ip, const char* mac,
                                          const char* user, const char* password);

/* Credentials: 0 when they open a login (or the change succeeded), else -1. */
TESSVO_API int32_t dll_verify_password(const char* ip, const char* mac, const char* ignored, const char* user,
                                       const char* password);
TESSVO_API int32_t dll_verify_password_ex(const char* ip, const char* mac, const char* ignored,
                                          const char* user, const char* password);
TESSVO_API int32_t dll_change_password(const char* ip, const char* mac, const char* user,
                                       const char* password, const char* fresh);

/* The static neighbour entry and host route of a listed legacy device. */
TESSVO_API int32_t dll_set_arp_route_table(const char* ip, const char* mac);
TESSVO_API int32_t dll_delete_arp_table(const char* ip, const char* mac);


/* Login notification and password policy (legacy devices) and account
 * lockout (both kinds). Getters call back once, also after a failure, with
 * empty texts and zero values then. */
typedef void (*tessvo_two_texts_cb)(const char* first, const char* second);
typedef void (*tessvo_two_values_cb)(int32_t first, int32_t second);
/* Lockout enabled, retry limit, lockout time, reset-counter enabled, reset
 * period; legacy devices have no last two (the fifth is then 10). */
typedef void (*tessvo_lockout_cb)(int32_t enabled, int32_t retries, int32_t lockout_time, int32_t reset_enabled,
                                  int32_t reset_period);
TESSVO_API int32_t dll_setLoginNotification(const char* ip, const char* mac, const char* user,
                                            const char* password, const char* first, const char* second);
/* Texts of at most 250 characters. */
TESSVO_API int32_t dll_getLoginNotification(tessvo_two_texts_cb callback, const char* ip, const char* mac,
                                            const char* user, const char* password);
/* 0, or 1 on failure. Flags: bit k is the policy switch k + 1 (k = 0 to 3). */
TESSVO_API int32_t dll_setPasswordPolicy(const char* ip, const char* mac, const char* user, const char* password,
                                         int32_t minimum_length, int32_t flags);
/* fn(minimum length, flags). */
TESSVO_API int32_t dll_getPasswordPolicy(tessvo_two_values_cb callback, const char* ip, const char* mac,
                                         const char* user, const char* password);
/* 0, or 1 on failure. */
TESSVO_API int32_t dll_setAccountLockout(const char* ip, const char* mac, const char* user, const char* password,
                                         int32_t enabled, int32_t retries, int32_t lockout_time,
                                         int32_t reset_enabled, int32_t reset_period);
TESSVO_API int32_t dll_getAccountLockout(tessvo_lockout_cb callback, const char* ip, const char* mac,
                                         const char* user, const char* password);

#endif
