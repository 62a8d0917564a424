/*
 * Lets a host search for devices, read and change their settings, and move configuration and
 * firmware files through plain functions. The lookups in files.cpp find a device by its MAC text,
 * trying the legacy devices first and then the secure ones, and end in -1 when neither has it. No
 * session handle crosses this boundary; operations that need a login take the user and password
 * anew. Reads hand results to a function the host passes in, and its type fixes the order of the
 * values. With C linkage nothing checks parameter types across the library boundary, so a
 * reordered parameter or struct field must be changed on the host's side too.
 */
#pragma once
// The plain C exports of Ulvat_Dravel_64. Each operation names its device by
// MAC text and returns 0 or -1 with the reason in getLastError(); texts for
// the host go to the result function as (text, length).
#include <cstdint>

#include "plugins/platform/export.hpp"
#include "plugins/ulvat/record.hpp"

// C linkage keeps the parameter types out of the symbol name, so a host can look a function up by
// its plain name. It also rules out overloads: two exports may not share a name and differ only in
// parameters, so a new variant needs a name of its own.
#define ULVAT_EXPORT extern "C" PLUGINS_EXPORT

using ulvat_text_cb = void (*)(const char* text, int length);

// Five 16-byte address texts and the IP configuration mode.
struct ulvat_network_config {
  // Sixteen bytes are just enough for the longest dotted IPv4 text, fifteen characters, and its
  // terminating zero.
  char ip[16];
  char netmask[16];
  char gateway[16];
  char dns1[16];
  char dns2[16];
  // Starts at offset 80, after five arrays of 16 bytes, so no padding comes before it and the
  // struct takes 84 bytes. A host that declares the struct in another language has to reproduce
  // this layout, since only a pointer is passed and no size goes with it.
  std::int32_t mode;
};

ULVAT_EXPORT int dll_initialize();
ULVAT_EXPORT void dll_destroy();
ULVAT_EXPORT const char* getLastError();
// No buffer size is passed, so the caller alone is responsible for giving enough room for the text
// and its terminator.
ULVAT_EXPORT char* dll_getVersion(char* buffer);
ULVAT_EXPORT char** dll_getSupportedSeriesList();
// Takes the addresses in one struct, where dll_modify_network takes them as separate texts. The
// order differs too: the mode comes last in the struct but before the addresses in that parameter
// list.
ULVAT_EXPORT int network_config_mac_set(const char* first, const char* second, const char* third,
                                        const ulvat_network_config* settings, int timeout);

ULVAT_EXPORT int dll_reset_device_list();
// Once a device is gone from the lists, an operation such as ConfigExport no longer finds its MAC
// and returns -1 before it starts any session work.
ULVAT_EXPORT int dll_reset_device_list_by_mac(const char* mac);

ULVAT_EXPORT int dll_search_device(ulvat_text_cb callback, int timeout_ms);
ULVAT_EXPORT int dll_unicast_search(ulvat_text_cb callback, const char* start_ip, const char* end_ip, int retry,
                                    int timeout_ms);
// The addresses are separate pointers, not one joined text, and the array does not carry its own
// length. count must therefore not be larger than the number of pointers the host has filled in.
ULVAT_EXPORT int dll_unicast_search_list(ulvat_text_cb callback, const char** ips, int count, int retry,
                                         int timeout_ms);
// Differs from the searches above in both directions: the address goes in as a 32-bit number
// instead of text, and the result comes back as a pointer to a struct instead of through a
// callback. The host must therefore know the layout of DeviceSummary from record.hpp.
ULVAT_EXPORT plugins::ulvat::DeviceSummary* search_device_ex(std::uint32_t address, int timeout_ms);
ULVAT_EXPORT void search_device_done();

// Device capability queries.
ULVAT_EXPORT int dll_get_isDeviceSupportWizard(const char* ip, const char* mac);
ULVAT_EXPORT int dll_get_isDeviceSupportHttps(const char* ip, const char* mac);

// Information and network settings. `ip_out` receives a legacy device's
// address (at least 16 bytes, may be null).
ULVAT_EXPORT int dll_get_device_info(ulvat_text_cb callback, char* ip_out, const char* mac, const char* unused,
                                     const char* user, const char* password);
// Has exactly the same function type as dll_get_device_info, although one is a read and the other
// a write. A host that binds functions by pointer gets no type error when it mixes them up.
ULVAT_EXPORT int dll_set_arp_table(ulvat_text_cb callback, char* ip_out, const char* mac, const char* unused,
                                   const char* user, const char* password);
// Easily confused with dll_get_device_info, whose second parameter is a writable buffer that
// receives an address. Here the second parameter is const and is input, so an argument list
// written for one function does not suit the other.
ULVAT_EXPORT int dll_device_get_info(ulvat_text_cb callback, const char* ip, const char* mac, const char* unused1,
                                     const char* unused2, const char* user, const char* password);
// Keyed by the IP text alone. It takes neither a MAC nor a login, so the lookup by MAC that other
// operations rely on has nothing to work with here.
ULVAT_EXPORT int dll_delete_arp_table(const char* ip);
// Covers a single IPv4 group only. The LAN choice and the IPv6 values exist only in
// dll_set_network, which in turn has no timeout parameter.
ULVAT_EXPORT int dll_modify_network(const char* ip, const char* mac, const char* unused, const char* user,
                                    const char* password, int mode, const char* new_ip, const char* netmask,
                                    const char* gateway, const char* dns1, const char* dns2, int timeout);
// One call carries one LAN number with one IPv4 and one IPv6 group, while dll_get_network reports
// two LANs at once. A host that wants to write back everything it read therefore needs a call for
// each LAN. The DNS texts appear once in the read, listed with LAN 1.
ULVAT_EXPORT int dll_set_network(const char* ip, const char* mac, const char* unused, const char* user,
                                 const char* password, int lan, int mode, const char* new_ip, const char* netmask,
                                 const char* gateway, const char* dns1, const char* dns2, int ipv6_mode,
                                 const char* ipv6, int ipv6_prefix, const char* ipv6_gateway);
// LAN 1 IPv4 option, address, netmask, gateway, DNS 1, DNS 2, LAN 1 IPv6
// option, address, prefix, gateway, LAN 2 IPv4 option, address, netmask,
// gateway, LAN 2 IPv6 option, address, prefix, gateway.
using ulvat_network_cb = void (*)(int, const char*, const char*, const char*, const char*, const char*, int,
                                  const char*, int, const char*, int, const char*, const char*, const char*, int,
                                  const char*, int, const char*);
// The callback takes eighteen arguments, ten for LAN 1 and eight for LAN 2, which has no DNS pair.
// Its texts come without lengths, so they have to be read up to their terminator, unlike those of
// the (text, length) callbacks further down.
ULVAT_EXPORT int dll_get_network(ulvat_network_cb callback, const char* ip, const char* mac, const char* user,
                                 const char* password);
ULVAT_EXPORT int dll_device_locate(const char* ip, const char* mac, const char* user, const char* password,
                                   int option, int duration);

// Passwords.
ULVAT_EXPORT int dll_change_password(const char* ip, const char* mac, const char* unused1, const char* unused2,
                                     const char* user, const char* password, const char* account,
                                     const char* old_password, const char* new_password);
// The user and password to be verified stand where other calls take their login. There is no
// separate account argument as in dll_change_password, which takes a login and, apart from it, the
// account with its old and new password.
ULVAT_EXPORT int dll_verify_password(const char* ip, const char* mac, const char* unused, const char* user,
                                     const char* password);

// Configuration files and firmware.
ULVAT_EXPORT int dll_config_export(const char* ip, const char* mac, const char* ignored, const char* user,
                                   const char* password, const char* path, int timeout);
// ConfigExportGsd in files.cpp looks among the legacy devices only, so a secure gateway's MAC ends
// in -1 there. ConfigExport, for the plain configuration, handles both kinds.
ULVAT_EXPORT int dll_config_export_gsd(const char* ip, const char* mac, const char* ignored, const char* user,
                                       const char* password, const char* path, int timeout);
// ConfigImport in files.cpp hands update_network to secure gateways only. A legacy device gets the
// file followed by a save and restart whatever the value is.
ULVAT_EXPORT int dll_config_import(const char* ip, const char* mac, const char* ignored1, const char* ignored2,
                                   const char* user, const char* password, const char* path, int update_network,
                                   int timeout);
// CopyConfig in files.cpp has no LAN parameter. For a secure gateway it takes the LAN that
// receives new_ip from the device's stored record, and for a legacy device it sets the one
// address.
ULVAT_EXPORT int dll_copy_config(const char* ip, const char* mac, const char* ignored, const char* user,
                                 const char* password, unsigned lan, const char* new_ip, const char* text1,
                                 const char* text2, const char* text3, const char* text4, const char* path,
                                 int timeout);
ULVAT_EXPORT int dll_firmware_upgrade(const char* ip, const char* mac, const char* ignored, const char* user,
                                      const char* password, const char* path, int timeout);

// The accessible-IP list. The row texts hold comma-separated fields, one a
// row; the read delivers five (text, length) pairs, not terminated: list
// state, extended-filter state, row states, addresses and netmasks.
using ulvat_access_cb = void (*)(const char* list, int list_length, const char* extended, int extended_length,
                                 const char* states, int states_length, const char* addresses, int addresses_length,
                                 const char* netmasks, int netmasks_length);
// The three texts are columns of one table, matched by position: the third field of enables, of
// addresses and of netmasks together describe row three. A field left out of one text moves the
// later values of that text up a row, so the columns must stay in step.
ULVAT_EXPORT int dll_set_accessibleIP(const char* ip, const char* mac, const char* user, const char* password,
                                      int enable, int extended, const char* enables, const char* addresses,
                                      const char* netmasks);
// The last three pairs are the same columns the write takes. Since the texts are not terminated, a
// host has to copy exactly the given number of bytes and add its own zero before it treats them as
// C strings.
ULVAT_EXPORT int dll_get_accessibleIP(ulvat_access_cb callback, const char* ip, const char* mac, const char* user,
                                      const char* password);

// The login notification; the read delivers both messages as zero-filled
// 241-byte buffers with the buffer size as length.
using ulvat_notification_cb = void (*)(const char* login, int login_length, const char* failure, int failure_length);
ULVAT_EXPORT int dll_set_notification_setting(const char* ip, const char* mac, const char* user, const char* password,
                                              const char* login, const char* failure);
// The length is that of the buffer, not of the message: a message of 12 characters still arrives
// with length 241, the rest being zeros. The host has to find the end at the first zero instead of
// trusting the length.
ULVAT_EXPORT int dll_get_notification_setting(ulvat_notification_cb callback, const char* ip, const char* mac,
                                              const char* user, const char* password);

// The account lockout; the read delivers five (text, length) pairs, not
// terminated: lockout, retries, lockout time, reset counter, its period.
using ulvat_five_texts_cb = void (*)(const char* first, int first_length, const char* second, int second_length,
                                     const char* third, int third_length, const char* fourth, int fourth_length,
                                     const char* fifth, int fifth_length);
ULVAT_EXPORT int dll_set_account_lockout_setting(const char* ip, const char* mac, const char* user,
                                                 const char* password, int enable, int max_retries, int lockout_time,
                                                 int reset_counter, int reset_period);
// The callback type here and ulvat_access_cb are aliases of the same type, five pairs of text and
// length. The compiler accepts either function in place of the other, so it is up to the host to
// pass the right one.
ULVAT_EXPORT int dll_get_account_lockout_setting(ulvat_five_texts_cb callback, const char* ip, const char* mac,
                                                 const char* user, const char* password);

// The password policy (P1 to P7); the read delivers seven (text, length)
// pairs, not terminated.
using ulvat_seven_texts_cb = void (*)(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3,
                                      const char* t4, int l4, const char* t5, int l5, const char* t6, int l6,
                                      const char* t7, int l7);
// The seven values are positional and share one type, so two swapped arguments compile unnoticed.
// None can be left out: to change a single value the host has to supply the other six as well,
// converting them from the texts that the read delivers.
ULVAT_EXPORT int dll_set_password_policy_setting(const char* ip, const char* mac, const char* user,
                                                 const char* password, int p1, int p2, int p3, int p4, int p5, int p6,
                                                 int p7);
ULVAT_EXPORT int dll_get_password_policy_setting(ulvat_seven_texts_cb callback, const char* ip, const char* mac,
                                                 const char* user, const char* password);

// The management interface; the read delivers thirteen (text, length)
// pairs, not terminated.
using ulvat_thirteen_texts_cb = void (*)(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3,
                                         const char* t4, int l4, const char* t5, int l5, const char* t6, int l6,
                                         const char* t7, int l7, const char* t8, int l8, const char* t9, int l9,
                                         const char* t10, int l10, const char* t11, int l11, const char* t12,
                                         int l12, const char* t13, int l13);
// The write takes three integers while the read delivers thirteen texts. What was read cannot be
// passed back as it came; the host has to form the integers itself.
ULVAT_EXPORT int dll_set_management_interface_setting(const char* ip, const char* mac, const char* user,
                                                      const char* password, int flags, int a, int b);
ULVAT_EXPORT int dll_get_management_interface_setting(ulvat_thirteen_texts_cb callback, const char* ip,
                                                      const char* mac, const char* user, const char* password);

// The SNMP trap destination of a legacy gateway; the read delivers four
// (text, length) pairs, not terminated: switch, address, version, community.
using ulvat_four_texts_cb = void (*)(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3,
                                     const char* t4, int l4);
// The order is switch, address, community, version, but the read delivers version before
// community. Copying values from the read by position would exchange the last two.
ULVAT_EXPORT int dll_set_trap(const char* ip, const char* mac, const char* user, const char* password, int on,
                              const char* address, const char* community, int version);
// Takes no user or password, unlike dll_set_trap, so a host can call it without having a login for
// the device.
ULVAT_EXPORT int dll_get_trap(ulvat_four_texts_cb callback, const char* ip, const char* mac);

// System settings and time.
ULVAT_EXPORT int dll_get_system_setting(ulvat_text_cb callback, char* ip_out, const char* mac, const char* user,
                                        const char* password);
// `name` has room for 41 bytes: with nameFlag 0 it receives the device's
// current name.
ULVAT_EXPORT int dll_set_system_setting(const char* ip, const char* mac, char* name, const char* contact,
                                        const char* location, const char* description, const char* user,
                                        const char* password, int name_flag, int contact_flag, int location_flag);
ULVAT_EXPORT int dll_set_time(const char* ip, const char* mac, const char* time, const char* user,
                              const char* password);
ULVAT_EXPORT int dll_get_time(const char* ip, const char* mac);
ULVAT_EXPORT int dll_set_default(const char* ip, const char* mac, const char* user, const char* password, int mode);
ULVAT_EXPORT int dll_reboot(const char* ip, const char* mac, const char* user, const char* password);
ULVAT_EXPORT int dll_setSystemDateTime_G2(const char* ip, const char* mac, const char* user, const char* password,
                                          const char* date_time, const char* zone_id, const char* server);
using ulvat_datetime_cb = void (*)(const char* date_time, int zone_index, const char* server);
// The callback reports the time zone as an integer index, whereas dll_setSystemDateTime_G2 takes a
// zone text. A host needs its own mapping between the two before it can write back what it read.
ULVAT_EXPORT int dll_getSystemDateTime_G2(ulvat_datetime_cb callback, const char* ip, const char* mac,
                                          const char* user, const char* password);
ULVAT_EXPORT int dll_setSystemService_G2(const char* ip, const char* mac, const char* user, const char* password,
                                         int https, int snmp_agent, int utility, int beeper, int reset_button,
                                         int max_login_user, int auto_logout_time);
using ulvat_services_cb = void (*)(int https, int snmp_agent, int utility, int beeper, int reset_button,
                                   int max_login_user, int auto_logout_time);
// The callback's seven integers come in the same order as the settings of dll_setSystemService_G2.
// As that call takes all seven at once, changing one means reading them first and passing the
// other six back in their places.
ULVAT_EXPORT int dll_getSystemService_G2(ulvat_services_cb callback, const char* ip, const char* mac,
                                         const char* user, const char* password);

// Syslog servers and logged event categories. The read delivers twenty
// (text, length) pairs, not terminated; places the device's generation does
// not have hold "Disable", an empty address or port "0".
ULVAT_EXPORT int dll_set_syslog(const char* ip, const char* mac, const char* user, const char* password,
                                int legacy_flags, int syslog_mask, const char* server1, int port1, int trap_mask,
                                const char* server2, int port2, int enable1, int tls1, int enable2, int tls2);
using ulvat_twenty_texts_cb = void (*)(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3,
                                       const char* t4, int l4, const char* t5, int l5, const char* t6, int l6,
                                       const char* t7, int l7, const char* t8, int l8, const char* t9, int l9,
                                       const char* t10, int l10, const char* t11, int l11, const char* t12,
                                       int l12, const char* t13, int l13, const char* t14, int l14,
                                       const char* t15, int l15, const char* t16, int l16, const char* t17,
                                       int l17, const char* t18, int l18, const char* t19, int l19,
                                       const char* t20, int l20);
ULVAT_EXPORT int dll_get_syslog(ulvat_twenty_texts_cb callback, const char* ip, const char* mac, const char* user,
                                const char* password);
// Secure gateways only: one switch per category and two servers; the
// read's addresses hold at most 15 characters.
ULVAT_EXPORT int dll_setSyslogG2(const char* ip, const char* mac, const char* user, const char* password,
                                 int system, int network, int security, int maintenance, int serial,
                                 const char* server1, int port1, const char* server2, int port2);
using ulvat_syslog_g2_cb = void (*)(int system, int network, int security, int maintenance, int serial,
                                    const char* server1, int port1, const char* server2, int port2);
// Addresses come without a length and ports as integers, unlike in dll_get_syslog. A server name
// longer than 15 characters cannot come back whole, so writing the read value back would not
// restore it.
ULVAT_EXPORT int dll_getSyslogG2(ulvat_syslog_g2_cb callback, const char* ip, const char* mac, const char* user,
                                 const char* password);

// The SNMP agent. The read delivers fifteen (text, length) pairs, not
// terminated; a legacy device's community, contact or user name holding
// bytes outside the printable range reads "**********".
ULVAT_EXPORT int dll_set_snmp_agent_setting(const char* ip, const char* mac, const char* user, const char* password,
                                            int enable, int version, int skip1, int skip2, int authority1,
                                            int authority2, const char* read_community, const char* write_community,
                                            int min_password_length, const char* contact, const char* location,
                                            const char* name1, const char* auth_password1,
                                            const char* priv_password1, int auth_mode1, int priv_mode1,
                                            const char* name2, const char* auth_password2,
                                            const char* priv_password2, int auth_mode2, int priv_mode2);
using ulvat_fifteen_texts_cb = void (*)(const char* t1, int l1, const char* t2, int l2, const char* t3, int l3,
                                        const char* t4, int l4, const char* t5, int l5, const char* t6, int l6,
                                        const char* t7, int l7, const char* t8, int l8, const char* t9, int l9,
                                        const char* t10, int l10, const char* t11, int l11, const char* t12,
                                        int l12, const char* t13, int l13, const char* t14, int l14,
                                        const char* t15, int l15);
// The fifteen texts are no full image of the write, which takes twenty-one settings. A host that
// fills a form from this read must also keep the ten asterisks from going back to the device,
// because they stand for a value that could not be shown.
ULVAT_EXPORT int dll_get_snmp_agent_setting(ulvat_fifteen_texts_cb callback, const char* ip, const char* mac,
                                            const char* user, const char* password);
// A legacy gateway's command-40 SNMP record: flag 1 clears the agent bits
// 0-2, any other value leaves bit 2 set.
ULVAT_EXPORT int dll_set_snmp_setting_rk4000(const char* ip, const char* mac, const char* user, const char* password,
                                             int flag, const char* community, const char* contact,
                                             const char* location);
// Secure gateways only: the agent settings and one v3 user.
ULVAT_EXPORT int dll_setSNMPAgent_G2(const char* ip, const char* mac, const char* user, const char* password,
                                     int version, const char* contact, const char* location,
                                     const char* read_community, const char* write_community, const char* name,
                                     int authority, int auth_on, int auth_type, const char* auth_password,
                                     int priv_on, int priv_type, const char* priv_password);
using ulvat_snmp_g2_cb = void (*)(int version, const char* contact, const char* location, const char* read_community,
                                  const char* write_community, const char* name, int authority, int auth_on,
                                  int auth_type, const char* auth_password, int priv_on, int priv_type,
                                  const char* priv_password, int min_password_length, int spare1, int spare2,
                                  int spare3, int spare4, int spare5);
// The first thirteen callback arguments follow the order in which dll_setSNMPAgent_G2 takes its
// settings. The minimum password length and the five spare integers after them have no counterpart
// in the write.
ULVAT_EXPORT int dll_getSNMPAgent_G2(ulvat_snmp_g2_cb callback, const char* ip, const char* mac, const char* user,
                                     const char* password);
