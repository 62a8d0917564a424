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

/* Locate, management console and SSL switches, save and restart, server
 * name, device clock (legacy devices; locate and restart also secure ones),
 * and the reset to factory settings. Setters return 0, or 1 on failure;
 * getters return 0 or -1 and call back once, also after a failure, with
 * zero values and an empty text then. */
typedef void (*tessvo_ssl_config_cb)(int32_t value);
TESSVO_API int32_t dll_device_locate(const char* ip, const char* mac, const char* user, const char* password,
                                     int32_t option, int32_t duration);
/* Keeps the device's first console value and sets the second. */
TESSVO_API int32_t dll_setConsoleEx(const char* ip, const char* mac, const char* user, const char* password,
                                    int32_t value);
TESSVO_API int32_t dll_getConsoleEx(tessvo_two_values_cb callback, const char* ip, const char* mac);
TESSVO_API int32_t dll_setSSLConfig(const char* ip, const char* mac, const char* user, const char* password,
                                    int32_t value);
TESSVO_API int32_t dll_getSSLConfig(tessvo_ssl_config_cb callback, const char* ip, const char* mac);
TESSVO_API int32_t dll_saveAndRestart(const char* ip, const char* mac, const char* user, const char* password,
                                      int32_t mode);
/* A name of at most 40 characters. */
TESSVO_API int32_t dll_setSystemName(const char* ip, const char* mac, const char* user, const char* password,
                                     const char* name);
TESSVO_API int32_t dll_getSystemName(tessvo_text_cb callback, const char* ip, const char* mac);
/* "year/month/day hour:minute:second", e.g. "2024/3/1 8:05:09". */
TESSVO_API int32_t dll_setSystemDateTime(const char* ip, const char* mac, const char* user,
                                         const char* password, const char* date_time);
/* Secure devices keep their IP settings unless reset_all is 1. */
TESSVO_API int32_t dll_setToFactoryDefault(const char* ip, const char* mac, const char* user,
                                           const char* password, int32_t reset_all);

/* Clock, time zone and time server. Legacy devices: a date text
 * "year/month/day hour:minute:second:", a time-zone index 0 to 62 (the
 * getter gives the device's own index), a server of at most 40 characters.
 * Getters call back once, also after a failure (empty text, 0). */
typedef void (*tessvo_zone_index_cb)(int32_t value);
TESSVO_API int32_t dll_getSystemDateTime(tessvo_text_cb callback, const char* ip, const char* mac);
/* 0, or 1 on failure (the setters below too unless marked). */
TESSVO_API int32_t dll_setSystemTimeZone(const char* ip, const char* mac, const char* user, const char* password,
                                         int32_t zone_index);
TESSVO_API int32_t dll_getSystemTimeZone(tessvo_zone_index_cb callback, const char* ip, const char* mac);
TESSVO_API int32_t dll_setSystemTimeServer(const char* ip, const char* mac, const char* user,
                                           const char* password, const char* server);
TESSVO_API int32_t dll_getSystemTimeServer(tessvo_text_cb callback, const char* ip, const char* mac);
/* Secure devices: "year/month/day hour:minute:second", a zone identifier
 * (at most 32 characters are sent) and a time server (empty: none). */
TESSVO_API int32_t dll_setSystemDateTime_G2(const char* ip, const char* mac, const char* user,
                                            const char* password, const char* datetime, const char* zone_id,
                                            const char* server);
/* fn(date text, zone index, the server as the device holds it). */
typedef void (*tessvo_date_zone_server_cb)(const char* first, int32_t value, const char* second);
TESSVO_API int32_t dll_getSystemDateTime_G2(tessvo_date_zone_server_cb callback, const char* ip, const char* mac,
                                            const char* user, const char* password);

/* Accessible-IP lists of 16 rules; addresses and netmasks as dotted IPv4
 * texts. More than 16 rules, or a missing text, gives -1 with nothing sent.
 * Getters call back once per rule, 0 to 15, also after a failure. */
TESSVO_API int32_t dll_setIPFilter(const char* ip, const char* mac, const char* user, const char* password,
                                   int32_t enable, int32_t second_flag, const int32_t* modes,
                                   const char** addresses, const char** netmasks, int32_t count);
typedef void (*tessvo_filter_cb)(int32_t enable, int32_t second_flag, int32_t index, int32_t mode,
                                 const char* address, const char* netmask);
TESSVO_API int32_t dll_getIPFilter(tessvo_filter_cb callback, const char* ip, const char* mac);
TESSVO_API int32_t dll_setIPFilter_G2(const char* ip, const char* mac, const char* user, const char* password,
                                      int32_t enable, const int32_t* modes, const char** addresses,
                                      const char** netmasks, int32_t count);
typedef void (*tessvo_filter_g2_cb)(int32_t enable, int32_t index, int32_t mode, const char* address,
                                    const char* netmask);
TESSVO_API int32_t dll_getIPFilter_G2(tessvo_filter_g2_cb callback, const char* ip, const char* mac,
                                      const char* user, const char* password);

/* Log destinations and events. The legacy syslog server text has at most
 * 127 characters, each secure one at most 40. */
TESSVO_API int32_t dll_setSyslogServer(const char* ip, const char* mac, const char* user, const char* password,
                                       const char* server, int32_t first, int32_t second);
TESSVO_API int32_t dll_getSyslogServer(tessvo_text_cb callback, const char* ip, const char* mac,
                                       const char* user, const char* password);
/* Four arrays of `count` (at most 2) entries, one per serial port: an entry
 * 1 sets flag bit 0x1, 0x2, 0x4 or 0x8 of that port. */
TESSVO_API int32_t dll_setSystemLog(const char* ip, const char* mac, const char* user, const char* password,
                                    const int32_t* first, const int32_t* second, const int32_t* third,
                                    const int32_t* fourth, int32_t count);
/* Four arrays of two entries: flag bits 0x1, 0x2, 0x4 and 0x8 of each port. */
typedef void (*tessvo_system_log_cb)(const int32_t* first, const int32_t* second, const int32_t* third,
                                     const int32_t* fourth);
TESSVO_API int32_t dll_getSystemLog(tessvo_system_log_cb callback, const char* ip, const char* mac,
                                    const char* user, const char* password);
/* System, network, security, maintenance and serial event switches, then
 * the two servers and their ports (an empty first server: none). */
TESSVO_API int32_t dll_setSyslogG2(const char* ip, const char* mac, const char* user, const char* password,
                                   int32_t system, int32_t network, int32_t security, int32_t maintenance,
                                   int32_t serial, const char* server1, int32_t port1, const char* server2,
                                   int32_t port2);
typedef void (*tessvo_syslog_g2_cb)(int32_t system, int32_t network, int32_t security, int32_t maintenance,
                                    int32_t serial, const char* server1, int32_t port1, const char* server2,
                                    int32_t port2);
TESSVO_API int32_t dll_getSyslogG2(tessvo_syslog_g2_cb callback, const char* ip, const char* mac,
                                   const char* user, const char* password);

/* Console access (legacy devices) and services (secure devices). */
TESSVO_API int32_t dll_setConsole(const char* ip, const char* mac, const char* user, const char* password,
                                  int32_t web, int32_t secure_web, int32_t telnet);
typedef void (*tessvo_console_cb)(int32_t first, int32_t second, int32_t third);
/* fn(web, secure web, telnet). */
TESSVO_API int32_t dll_getConsole(tessvo_console_cb callback, const char* ip, const char* mac);
/* https, serial_console, snmp_agent, zorv_command, wins. */
TESSVO_API int32_t dll_setSystemService(const char* ip, const char* mac, const char* user, const char* password,
                                        int32_t https, int32_t serial_console, int32_t snmp_agent,
                                        int32_t zorv_command, int32_t wins);
typedef void (*tessvo_services_cb)(int32_t first, int32_t second, int32_t third, int32_t fourth,
                                      int32_t fifth);
TESSVO_API int32_t dll_getSystemService(tessvo_services_cb callback, const char* ip, const char* mac,
                                        const char* user, const char* password);

/* SNMP settings of legacy devices. The setters read the device's record
 * first and change only what they name; a failed read writes nothing. */
/* fn(enable byte, community, contact, location). */
typedef void (*tessvo_snmp_cb)(int32_t enable, const char* community, const char* contact, const char* location);
/* Version, two communities, contact, location, then per account: user name,
 * password, authentication mode, privacy mode, privacy key. */
typedef void (*tessvo_snmp_agent_cb)(uint16_t version, const char* community1, const char* community2,
                                     const char* contact, const char* location, const char* user1,
                                     const char* password1, uint8_t auth_mode1, uint8_t priv_mode1,
                                     const char* privacy1, const char* user2, const char* password2,
                                     uint8_t auth_mode2, uint8_t priv_mode2, const char* privacy2);
/* 0, or 1 on failure. Enable 0 switches the agent on. Texts of at most 39
 * characters. */
TESSVO_API int32_t dll_setSNMP(const char* ip, const char* mac, const char* user, const char* password,
                               int32_t enable, const char* community, const char* contact, const char* location);
/* 0, or 1 on failure; calls back also after a failure, with zeroes. */
TESSVO_API int32_t dll_getSNMP(tessvo_snmp_cb callback, const char* ip, const char* mac, const char* user,
                               const char* password);
/* 0, or 1 on failure. With keep 0 every field is written (texts of at most
 * 64 bytes), else only the version. */
TESSVO_API int32_t dll_setSNMPAgent(const char* ip, const char* mac, const char* user, const char* password,
                                    uint16_t version, const char* community1, const char* community2,
                                    const char* contact, const char* location, const char* user1,
                                    const char* password1, uint8_t auth_mode1, uint8_t priv_mode1,
                                    const char* privacy1, const char* user2, const char* password2,
                                    uint8_t auth_mode2, uint8_t priv_mode2, const char* privacy2, int32_t keep);
/* 0, or -1 on failure; calls back only on success. */
TESSVO_API int32_t dll_getSNMPAgent(tessvo_snmp_agent_cb callback, const char* ip, const char* mac,
                                    const char* user, const char* password);

/* The SNMP agent of secure devices with one SNMP v3 agent user. Texts of at
 * most 255 (contact, location), 32 (communities, account) or 16 (passwords)
 * bytes. 0, or 1 on failure. */
TESSVO_API int32_t dll_setSNMPAgent_G2(const char* ip, const char* mac, const char* user, const char* password,
                                       int32_t version, const char* contact, const char* location,
                                       const char* read_community, const char* write_community,
                                       const char* account, int32_t authority, int32_t auth_enabled,
                                       int32_t auth_type, const char* auth_password, int32_t privacy_enabled,
                                       int32_t privacy_type, const char* privacy_password,
                                       int32_t min_password_length);
/* The settings and the first agent user, then the minimum password length
 * six times. */
typedef void (*tessvo_snmp_agent_g2_cb)(int32_t version, const char* contact, const char* location,
                                        const char* read_community, const char* write_community,
                                        const char* account, int32_t authority, int32_t auth_enabled,
                                        int32_t auth_type, const char* auth_password, int32_t privacy_enabled,
                                        int32_t privacy_type, const char* privacy_password, int32_t min1,
                                        int32_t min2, int32_t min3, int32_t min4, int32_t min5, int32_t min6);
/* 0, or 1 on failure; calls back also after a failure, with zeroes. */
TESSVO_API int32_t dll_getSNMPAgent_G2(tessvo_snmp_agent_g2_cb callback, const char* ip, const char* mac,
                                       const char* user, const char* password);

/* Account and identity settings of secure devices. Setters give 0, or 1 on
 * failure; getters call back also after a failure, with zeroes and empty
 * texts. */
typedef void (*tessvo_six_values_cb)(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f);
/* Minimum length, digit, mixed case, special character, lifetime enabled,
 * lifetime. */
TESSVO_API int32_t dll_setPasswordPolicyG2(const char* ip, const char* mac, const char* user, const char* password,
                                           int32_t minimum_length, int32_t digit, int32_t mixed_case,
                                           int32_t special, int32_t lifetime_enabled, int32_t lifetime);
TESSVO_API int32_t dll_getPasswordPolicyG2(tessvo_six_values_cb callback, const char* ip, const char* mac,
                                           const char* user, const char* password);
/* Login message and login failure message, at most 256 characters each. */
TESSVO_API int32_t dll_setLoginNotification_G2(const char* ip, const char* mac, const char* user,
                                               const char* password, const char* message,
                                               const char* failure_message);
TESSVO_API int32_t dll_getLoginNotification_G2(tessvo_two_texts_cb callback, const char* ip, const char* mac,
                                               const char* user, const char* password);
/* Name (at most 40 characters) and description (at most 128). */
TESSVO_API int32_t dll_setSystemInfo_G2(const char* ip, const char* mac, const char* user, const char* password,
                                        const char* name, const char* description);
TESSVO_API int32_t dll_getSystemInfo_G2(tessvo_two_texts_cb callback, const char* ip, const char* mac,
                                        const char* user, const char* password);
/* Maximum logged-in users, automatic logout time. */
TESSVO_API int32_t dll_setSessionControl_G2(const char* ip, const char* mac, const char* user,
                                            const char* password, int32_t max_users, int32_t logout_time);
/* 0, or -1 on failure. */
TESSVO_API int32_t dll_getSessionControl_G2(tessvo_two_values_cb callback, const char* ip, const char* mac,
                                            const char* user, const char* password);

/* Both LANs' IP settings. The LAN number 1 names the first LAN, any other
 * the second; IPv4 texts of at most 15 characters, IPv6 texts of at most
 * 39. Devices without a second LAN take only the first. */
TESSVO_API int32_t dll_set_network(const char* ip, const char* mac, const char* ignored, const char* user,
                                   const char* password, int32_t lan, int32_t mode, const char* new_ip,
                                   const char* netmask, const char* gateway, const char* dns1, const char* dns2,
                                   int32_t ipv6_flag, const char* ipv6, int32_t ipv6_prefix,
                                   const char* ipv6_gateway);
/* The first LAN's mode, IP, netmask and gateway, the two DNS servers, its
 * IPv6 flag, address, prefix length and gateway, then the same for the
 * second LAN without the DNS servers; on success only. */
typedef void (*tessvo_two_lan_cb)(int32_t mode1, const char* ip1, const char* netmask1, const char* gateway1,
                                  const char* dns1, const char* dns2, int32_t ipv6_flag1, const char* ipv6_1,
                                  int32_t ipv6_prefix1, const char* ipv6_gateway1, int32_t mode2, const char* ip2,
                                  const char* netmask2, const char* gateway2, int32_t ipv6_flag2,
                                  const char* ipv6_2, int32_t ipv6_prefix2, const char* ipv6_gateway2);
TESSVO_API int32_t dll_get_network_KELD(tessvo_two_lan_cb callback, const char* ip, const char* mac,
                                        const char* user, const char* password);

#endif
