// The plain C exports: argument checks, then the shared steps of the
// plug-in.
#include "plugins/ulvat/exports.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/gateway-protocol/session.hpp"
#include "plugins/platform/crypto.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/ulvat/access.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/operations.hpp"
#include "plugins/ulvat/search.hpp"
#include "plugins/ulvat/state.hpp"
#include "plugins/ulvat/snmp_agent.hpp"
#include "plugins/ulvat/syslog.hpp"
#include "plugins/ulvat/system.hpp"
#include "plugins/platform/sinks.hpp"

using namespace plugins::ulvat;

namespace {

// The gateway client starts when the library is loaded, as the desktop tool
// expects; a machine without an address leaves it refusing every call.
[[maybe_unused]] const bool gateway_started = plugins::gateway::dsc_Startup();

// The callback pointer is captured by value, so the returned function stays usable after this call
// ends. The text belongs to the code that delivers it, so a callback that wants to keep it must
// copy it. The length leaves out the terminator, and a null callback just drops the text.
DeliverRecord ToCallback(ulvat_text_cb callback) {
  return [callback](const std::string& text) {
    if (callback != nullptr) callback(text.c_str(), static_cast<int>(text.size()));
  };
}

}  // namespace

int dll_initialize() {
  debug_print("dll_initialize");
  return initialize_plugin();
}

// The context goes last, so the lists and chains are released while it is still there.
void dll_destroy() {
  ResetLists();
  FreeAllChains();
  destroy_context();
}

// The pointer from LastErrorBuffer is handed on as it is; no copy is made for the caller.
const char* getLastError() { return LastErrorBuffer(); }

char* dll_getVersion(char* buffer) {
  ensure_context();
  // "2.0" and its terminator fill exactly 4 bytes, so the caller's buffer must hold at least that
  // many. A longer version text would be cut unless this size and the callers' buffers grow with
  // it.
  if (buffer != nullptr) std::snprintf(buffer, 4, "%s", "2.0");
  return buffer;
}

// Builds a fresh array with one slot per row of the model table, and each name in its own 40-byte
// block. The memory comes from calloc and nothing here keeps a pointer to it, so ownership passes
// to the caller.
char** dll_getSupportedSeriesList() {
  ensure_context();
  auto table = ModelTable();
  auto** names = static_cast<char**>(std::calloc(table.size(), sizeof(char*)));
  if (names == nullptr) return nullptr;
  for (std::size_t i = 0; i < table.size(); ++i) {
    names[i] = static_cast<char*>(std::calloc(40, 1));
    // At most 39 characters are copied into the zeroed block, so byte 40 stays zero and ends the
    // name. A slot whose block could not be allocated stays null, and the loop goes on with the
    // next name.
    if (names[i] != nullptr) std::memcpy(names[i], table[i].name, strnlen(table[i].name, 39));
  }
  return names;
}

// The result is -1 on every path, so a caller learns which check failed from the last error text.
// The checks form one chain and only the first failure is recorded: null pointers, then a negative
// timeout, then a mode outside 0 to 2. The null check must stay first because the mode is read
// through settings.
int network_config_mac_set(const char* first, const char* second, const char* third,
                           const ulvat_network_config* settings, int timeout) {
  // Validation only: no device is changed through this export.
  if (first == nullptr || second == nullptr || third == nullptr || settings == nullptr) {
    SetLastError("Input invalid");
  } else if (timeout < 0) {
    SetLastError("Timeout invalid");
  } else if (settings->mode < 0 || settings->mode > 2) {
    SetLastError("Over range");
  }
  return -1;
}

int dll_reset_device_list() {
  ensure_context();
  ResetLists();
  return 0;
}

// Reports 0 whether or not an entry with this address was in the list.
int dll_reset_device_list_by_mac(const char* mac) {
  ensure_context();
  RemoveByMac(mac);
  return 0;
}

// The answer is delivered through the callback as text, and the return value is whatever
// BroadcastSearch reports. A null callback is allowed: the search still runs and its records are
// dropped.
int dll_search_device(ulvat_text_cb callback, int timeout_ms) {
  debug_print("dll_search_device");
  return BroadcastSearch(timeout_ms, ToCallback(callback));
}

// The addresses, retry count and timeout are passed on unchecked, so judging them is left to
// RangeSearch. The list variant below does the same with ListSearch.
int dll_unicast_search(ulvat_text_cb callback, const char* start_ip, const char* end_ip, int retry, int timeout_ms) {
  return RangeSearch(start_ip, end_ip, retry, timeout_ms, true, ToCallback(callback));
}

int dll_unicast_search_list(ulvat_text_cb callback, const char** ips, int count, int retry, int timeout_ms) {
  return ListSearch(ips, count, retry, timeout_ms, true, ToCallback(callback));
}

DeviceSummary* search_device_ex(std::uint32_t address, int timeout_ms) { return SearchEx(address, timeout_ms); }

void search_device_done() { SearchDone(); }

namespace {

// Has the same body as ToCallback but returns the type that the device operations take, while the
// searches take DeliverRecord.
DeliverText ToText(ulvat_text_cb callback) {
  return [callback](const std::string& text) {
    if (callback != nullptr) callback(text.c_str(), static_cast<int>(text.size()));
  };
}

// "Input invalid" for the first null text.
bool Missing(std::initializer_list<const char*> texts) {
  // Stops at the first null, so one call records at most one error. Callers join two calls with
  // ||, which keeps that true for long argument lists as well.
  for (const char* t : texts) {
    if (check_text_arg(t) != 0) return true;
  }
  return false;
}

// Fills only the IPv4 part and leaves the other members at their defaults; dll_set_network adds
// those afterwards. The mode is cast without a check, so CheckNetworkArgs must have passed first,
// or a negative mode would turn into a huge number.
NetworkChange Change(int mode, const char* new_ip, const char* netmask, const char* gateway, const char* dns1,
                     const char* dns2) {
  NetworkChange c;
  c.mode = static_cast<std::uint32_t>(mode);
  c.ip = new_ip;
  c.netmask = netmask;
  c.gateway = gateway;
  c.dns1 = dns1;
  c.dns2 = dns2;
  return c;
}

// Returns 0 when the arguments can be used and -1 with the error text set otherwise. The user name
// is not among the checked texts, so a null user gets past this point.
int CheckNetworkArgs(const char* ip, const char* mac, const char* password, const char* new_ip, const char* netmask,
                     const char* gateway, const char* dns1, const char* dns2, int mode) {
  if (Missing({ip, mac, password, new_ip}) || Missing({netmask, gateway, dns1, dns2})) return -1;
  // The cast catches negative modes with the same comparison: -1 becomes 4294967295, which is
  // above 2. Modes 0, 1 and 2 pass.
  if (static_cast<unsigned>(mode) > 2) {
    SetLastError("Over range");
    return -1;
  }
  return 0;
}

}  // namespace

// The unnamed parameters here and below keep the C signature as callers know it, but their values
// are not used. The device is picked by its mac.
int dll_get_isDeviceSupportWizard(const char*, const char* mac) { return WizardLevel(mac, true); }

int dll_get_isDeviceSupportHttps(const char*, const char* mac) { return HttpsCapable(mac); }

// Here ip_out is a writable buffer passed on to GetDeviceInfo, not an input address as in most of
// the other exports. No argument is checked for null at this level.
int dll_get_device_info(ulvat_text_cb callback, char* ip_out, const char* mac, const char*, const char* user,
                        const char* password) {
  return GetDeviceInfo(ip_out, mac, user, password, ToText(callback));
}

int dll_set_arp_table(ulvat_text_cb callback, char* ip_out, const char* mac, const char*, const char* user,
                      const char* password) {
  return SetArpTable(ip_out, mac, user, password, ToText(callback));
}

int dll_device_get_info(ulvat_text_cb callback, const char*, const char* mac, const char*, const char*,
                        const char* user, const char* password) {
  return DeviceGetInfo(mac, user, password, true, ToText(callback));
}

// Touches no device and reports success for whatever it is given.
int dll_delete_arp_table(const char*) { return 0; }

int dll_modify_network(const char* ip, const char* mac, const char*, const char* user, const char* password,
                       int mode, const char* new_ip, const char* netmask, const char* gateway, const char* dns1,
                       const char* dns2, int timeout) {
  debug_print("dll_modify_network");
  // These texts are checked again in CheckNetworkArgs, but testing them here first fixes which
  // error wins: a null text before a bad timeout, and a bad timeout before a bad mode. With a bad
  // timeout and mode 5, for example, the caller reads the timeout error.
  if (Missing({ip, mac, password, new_ip}) || Missing({netmask, gateway, dns1, dns2})) return -1;
  if (check_timeout_arg(timeout) != 0) return -1;
  if (CheckNetworkArgs(ip, mac, password, new_ip, netmask, gateway, dns1, dns2, mode) != 0) return -1;
  return ModifyNetwork(mac, user, password, Change(mode, new_ip, netmask, gateway, dns1, dns2));
}

int dll_set_network(const char* ip, const char* mac, const char*, const char* user, const char* password, int lan,
                    int mode, const char* new_ip, const char* netmask, const char* gateway, const char* dns1,
                    const char* dns2, int ipv6_mode, const char* ipv6, int ipv6_prefix, const char* ipv6_gateway) {
  debug_print("dll_set_network");
  if (CheckNetworkArgs(ip, mac, password, new_ip, netmask, gateway, dns1, dns2, mode) != 0) return -1;
  NetworkChange c = Change(mode, new_ip, netmask, gateway, dns1, dns2);
  // Together with the lan and IPv6 values below, this flag is what sets the change apart from the
  // one dll_modify_network sends. Those extra values are not range-checked here.
  c.whole = true;
  c.lan = lan;
  c.ipv6_mode = ipv6_mode;
  c.ipv6 = ipv6;
  c.ipv6_prefix = ipv6_prefix;
  // The IPv6 gateway may be null and is then treated as an empty text. The IPv4 texts have no such
  // fallback because a null there was already refused above.
  c.ipv6_gateway = ipv6_gateway ? ipv6_gateway : "";
  return ModifyNetwork(mac, user, password, c);
}

int dll_get_network(ulvat_network_cb callback, const char*, const char* mac, const char* user, const char* password) {
  return GetNetwork(mac, user, password, [callback](const NetworkValues& v) {
    if (callback == nullptr) return;
    // Index 0 is passed first and index 1 second, each as IPv4 option, address, netmask and
    // gateway, then IPv6 option, address, prefix and gateway. The two DNS servers exist once and
    // sit inside the first group, so the second group is two arguments shorter. The pointers lead
    // into v and hold only while the callback runs.
    callback(v.ipv4_option[0], v.address[0].c_str(), v.netmask[0].c_str(), v.gateway[0].c_str(), v.dns1.c_str(),
             v.dns2.c_str(), v.ipv6_option[0], v.ipv6[0].c_str(), v.ipv6_prefix[0], v.ipv6_gateway[0].c_str(),
             v.ipv4_option[1], v.address[1].c_str(), v.netmask[1].c_str(), v.gateway[1].c_str(), v.ipv6_option[1],
             v.ipv6[1].c_str(), v.ipv6_prefix[1], v.ipv6_gateway[1].c_str());
  });
}

int dll_device_locate(const char* ip, const char* mac, const char* user, const char* password, int option,
                      int duration) {
  // The ip must not be null although only the mac goes on to DeviceLocate.
  if (Missing({ip, mac, user, password})) return -1;
  return DeviceLocate(mac, user, password, option, duration);
}

int dll_change_password(const char*, const char* mac, const char*, const char*, const char* user,
                        const char* password, const char* account, const char* old_password,
                        const char* new_password) {
  // All six texts must be present: user and password log in, while account, old_password and
  // new_password describe the change itself.
  if (Missing({mac, user, password, account, old_password, new_password})) return -1;
  return ChangePassword(mac, user, password, account, old_password, new_password, false);
}

// The ip is handed on to VerifyPassword but is left out of the null check, unlike the mac, user
// and password.
int dll_verify_password(const char* ip, const char* mac, const char*, const char* user, const char* password) {
  if (Missing({mac, user, password})) return -1;
  return VerifyPassword(ip, mac, user, password, true);
}

int dll_config_export(const char* ip, const char* mac, const char*, const char* user, const char* password,
                      const char* path, int timeout) {
  // The || matters for the error text: the timeout is looked at only when no text was null, so the
  // first error is not overwritten. The user name is not checked here.
  if (Missing({ip, mac, password, path}) || check_timeout_arg(timeout) != 0) return -1;
  return ConfigExport(mac, user, password, path);
}

int dll_config_export_gsd(const char* ip, const char* mac, const char*, const char* user, const char* password,
                          const char* path, int timeout) {
  if (Missing({ip, mac, password, path}) || check_timeout_arg(timeout) != 0) return -1;
  return ConfigExportGsd(mac, user, password, path);
}

// The three list texts are not checked for null here, unlike the login texts. Their fields belong
// together by position, so a row without a value has to be written as NULL rather than left empty.
int dll_set_accessibleIP(const char*, const char* mac, const char* user, const char* password, int enable,
                         int extended, const char* enables, const char* addresses, const char* netmasks) {
  if (Missing({mac, user, password})) return -1;
  // The credentials travel in fields of 33 and 17 bytes.
  char u[33], p[17];
  // snprintf cuts longer input and always ends the copy, leaving at most 32 characters of the user
  // name and 16 of the password. A 20-character password is therefore sent as its first 16
  // characters, with no error.
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  int result = SetAccessibleIp(mac, u, p, enable, extended, enables, addresses, netmasks);
  // The result is held in a variable so that the password copy can be wiped after its last use and
  // before the stack frame is given up. The same order is kept in the other exports that copy a
  // password.
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

int dll_get_accessibleIP(ulvat_access_cb callback, const char*, const char* mac, const char* user,
                         const char* password) {
  if (Missing({mac, user, password})) return -1;
  return GetAccessibleIp(mac, user, password, [callback](const AccessTexts& t) {
    if (callback == nullptr) return;
    // Five texts go out as pointer and length pairs, in the order list, extended, states,
    // addresses, netmasks. The lengths do not count the terminator.
    callback(t.list.data(), static_cast<int>(t.list.size()), t.extended.data(), static_cast<int>(t.extended.size()),
             t.states.data(), static_cast<int>(t.states.size()), t.addresses.data(),
             static_cast<int>(t.addresses.size()), t.netmasks.data(), static_cast<int>(t.netmasks.size()));
  });
}

int dll_set_notification_setting(const char*, const char* mac, const char* user, const char* password,
                                 const char* login, const char* failure) {
  // Both message texts must be present; to send an empty message a caller passes "" and not null.
  if (Missing({mac, user, password, login, failure})) return -1;
  char u[33], p[17];
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  int result = SetNotification(mac, u, p, login, failure);
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

int dll_get_notification_setting(ulvat_notification_cb callback, const char*, const char* mac, const char* user,
                                 const char* password) {
  if (Missing({mac, user, password})) return -1;
  return GetNotification(mac, user, password, [callback](const char* login, const char* failure) {
    if (callback != nullptr) {
      // The two lengths are the fixed buffer size and not the length of the text, unlike in the
      // other callbacks here. A receiver has to look for the terminator to find where the text
      // ends.
      callback(login, static_cast<int>(kNotificationBuffer), failure, static_cast<int>(kNotificationBuffer));
    }
  });
}

int dll_set_account_lockout_setting(const char*, const char* mac, const char* user, const char* password, int enable,
                                    int max_retries, int lockout_time, int reset_counter, int reset_period) {
  if (Missing({mac, user, password})) return -1;
  char u[33], p[17];
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  // The braces fill the settings by position, so this order must match the type that
  // SetAccountLockout takes. All five are ints, and the compiler would not notice two of them
  // being swapped.
  int result = SetAccountLockout(mac, u, p, {enable, max_retries, lockout_time, reset_counter, reset_period});
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

int dll_get_account_lockout_setting(ulvat_five_texts_cb callback, const char*, const char* mac, const char* user,
                                    const char* password) {
  if (Missing({mac, user, password})) return -1;
  return GetAccountLockout(mac, user, password, [callback](const std::vector<std::string>& t) {
    // The count is tested before the fixed indexes below are used. When it does not match, the
    // callback is simply not called, and the return value still comes from GetAccountLockout.
    if (callback == nullptr || t.size() != 5) return;
    callback(t[0].data(), static_cast<int>(t[0].size()), t[1].data(), static_cast<int>(t[1].size()), t[2].data(),
             static_cast<int>(t[2].size()), t[3].data(), static_cast<int>(t[3].size()), t[4].data(),
             static_cast<int>(t[4].size()));
  });
}

int dll_set_password_policy_setting(const char*, const char* mac, const char* user, const char* password, int p1,
                                    int p2, int p3, int p4, int p5, int p6, int p7) {
  if (Missing({mac, user, password})) return -1;
  char u[33], p[17];
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  // As with the lockout values, the seven ints are told apart by position alone.
  int result = SetPasswordPolicy(mac, u, p, {p1, p2, p3, p4, p5, p6, p7});
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

int dll_get_password_policy_setting(ulvat_seven_texts_cb callback, const char*, const char* mac, const char* user,
                                    const char* password) {
  if (Missing({mac, user, password})) return -1;
  return GetPasswordPolicy(mac, user, password, [callback](const std::vector<std::string>& t) {
    if (callback == nullptr || t.size() != 7) return;
    // The callback takes int lengths while size() gives size_t, so this helper does the narrowing
    // in one place for the long argument list.
    auto n = [&](std::size_t i) { return static_cast<int>(t[i].size()); };
    callback(t[0].data(), n(0), t[1].data(), n(1), t[2].data(), n(2), t[3].data(), n(3), t[4].data(), n(4),
             t[5].data(), n(5), t[6].data(), n(6));
  });
}

int dll_set_management_interface_setting(const char*, const char* mac, const char* user, const char* password,
                                         int flags, int a, int b) {
  if (Missing({mac, user, password})) return -1;
  char u[33], p[17];
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  // The cast keeps the bit pattern, so a flag in the top bit, which makes the int negative, still
  // arrives as that bit.
  int result = SetManagementInterface(mac, u, p, static_cast<std::uint32_t>(flags), a, b);
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

int dll_get_management_interface_setting(ulvat_thirteen_texts_cb callback, const char*, const char* mac,
                                         const char* user, const char* password) {
  if (Missing({mac, user, password})) return -1;
  return GetManagementInterface(mac, user, password, [callback](const std::vector<std::string>& t) {
    // Thirteen texts are indexed below. If their number changes, this test, the argument list and
    // the callback type must change together, or the callback stops being called.
    if (callback == nullptr || t.size() != 13) return;
    auto n = [&](std::size_t i) { return static_cast<int>(t[i].size()); };
    callback(t[0].data(), n(0), t[1].data(), n(1), t[2].data(), n(2), t[3].data(), n(3), t[4].data(), n(4),
             t[5].data(), n(5), t[6].data(), n(6), t[7].data(), n(7), t[8].data(), n(8), t[9].data(), n(9),
             t[10].data(), n(10), t[11].data(), n(11), t[12].data(), n(12));
  });
}

int dll_set_trap(const char*, const char* mac, const char* user, const char* password, int on, const char* address,
                 const char* community, int version) {
  if (Missing({mac, user, password, address, community})) return -1;
  // The legacy login takes at most 15 characters of each.
  char u[16], p[16];
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  int result = SetTrap(mac, u, p, on, address, community, version);
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

// Takes no user or password: the mac alone goes to GetTrap.
int dll_get_trap(ulvat_four_texts_cb callback, const char*, const char* mac) {
  if (Missing({mac})) return -1;
  return GetTrap(mac, [callback](const std::vector<std::string>& t) {
    if (callback == nullptr || t.size() != 4) return;
    auto n = [&](std::size_t i) { return static_cast<int>(t[i].size()); };
    callback(t[0].data(), n(0), t[1].data(), n(1), t[2].data(), n(2), t[3].data(), n(3));
  });
}

int dll_config_import(const char* ip, const char* mac, const char*, const char*, const char* user,
                      const char* password, const char* path, int update_network, int timeout) {
  // The path and login are checked before ConfigImport is entered, but update_network is passed on
  // as given. The timeout only has to pass its check and is not handed on.
  if (Missing({ip, mac, password, path}) || check_timeout_arg(timeout) != 0) return -1;
  return ConfigImport(mac, user, password, path, update_network, true);
}

int dll_copy_config(const char* ip, const char* mac, const char*, const char* user, const char* password,
                    unsigned lan, const char* new_ip, const char* text1, const char* text2, const char* text3,
                    const char* text4, const char* path, int timeout) {
  if (Missing({path, ip, mac, password}) || Missing({new_ip, text1, text2, text3, text4})) return -1;
  if (check_timeout_arg(timeout) != 0) return -1;
  // lan is unsigned, so one upper bound covers the whole test: a caller's -1 arrives as a very
  // large number and is refused too. This is the last check, so a null text or a bad timeout is
  // reported first.
  if (lan > 2) {
    SetLastError("Over range");
    return -1;
  }
  return CopyConfig(mac, user, password, new_ip, path);
}

int dll_firmware_upgrade(const char* ip, const char* mac, const char*, const char* user, const char* password,
                         const char* path, int timeout) {
  // Tests the same four texts and the timeout as the configuration export, and like it lets a null
  // user through to the shared step.
  if (Missing({ip, mac, password, path}) || check_timeout_arg(timeout) != 0) return -1;
  return FirmwareUpgrade(mac, user, password, path);
}

// ip_out is writable and goes to GetSystemSetting together with the callback. None of the
// arguments is tested here.
int dll_get_system_setting(ulvat_text_cb callback, char* ip_out, const char* mac, const char* user,
                           const char* password) {
  return GetSystemSetting(ip_out, mac, user, password, true, ToText(callback));
}

int dll_set_system_setting(const char*, const char* mac, char* name, const char* contact, const char* location,
                           const char* description, const char* user, const char* password, int name_flag,
                           int contact_flag, int location_flag) {
  // Must come before the copy below, because building a std::string from a null pointer is
  // undefined behaviour. The user and password are not part of the test.
  if (Missing({mac, name, contact, location, description})) return -1;
  SystemTexts t;
  // The name may be replaced in the caller's buffer: written from a copy.
  std::string given = name;
  t.name = given.c_str();
  t.contact = contact;
  t.location = location;
  t.description = description;
  // The three flags travel next to their texts, so a text must be present even when its flag is 0.
  // The description has no flag.
  t.name_flag = name_flag;
  t.contact_flag = contact_flag;
  t.location_flag = location_flag;
  return SetSystemSetting(mac, name, t, user, password, true);
}

int dll_set_time(const char*, const char* mac, const char* time, const char* user, const char* password) {
  if (Missing({mac, time})) return -1;
  return SetTime(mac, time, user, password);
}

int dll_get_time(const char*, const char* mac) { return GetTime(mac); }

int dll_set_default(const char*, const char* mac, const char* user, const char* password, int mode) {
  // Only mode 1 gives up the IP settings. Other values, such as 0, 2 or -1, turn into keep = 1, so
  // an unexpected mode leaves the device reachable at its address.
  const int keep = mode != 1 ? 1 : 0;
  debug_print("keep_ip_setting:%d", keep);
  return SetDefault(mac, user, password, keep);
}

int dll_reboot(const char*, const char* mac, const char* user, const char* password) {
  plugins::platform::DebugOutput("dll_reboot");
  return Reboot(mac, user, password);
}

int dll_setSystemDateTime_G2(const char*, const char* mac, const char* user, const char* password,
                             const char* date_time, const char* zone_id, const char* server) {
  // The zone id and server are required along with the date text; a null in either place ends the
  // call before the device is contacted.
  if (Missing({mac, date_time, zone_id, server})) return -1;
  return SetDateTimeG2(mac, user, password, date_time, zone_id, server);
}

int dll_getSystemDateTime_G2(ulvat_datetime_cb callback, const char*, const char* mac, const char* user,
                             const char* password) {
  return GetDateTimeG2(mac, user, password, [callback](const std::string& text, int zone, const std::string& server) {
    // Both texts are borrowed from the caller of this function and hold only for the length of the
    // callback.
    if (callback != nullptr) callback(text.c_str(), zone, server.c_str());
  });
}

int dll_setSystemService_G2(const char*, const char* mac, const char* user, const char* password, int https,
                            int snmp_agent, int utility, int beeper, int reset_button, int max_login_user,
                            int auto_logout_time) {
  return SetServicesG2(mac, user, password,
                       ServiceSwitches{https, snmp_agent, utility, beeper, reset_button, max_login_user,
                                       auto_logout_time});
}

int dll_getSystemService_G2(ulvat_services_cb callback, const char*, const char* mac, const char* user,
                            const char* password) {
  return GetServicesG2(mac, user, password, [callback](const ServiceSwitches& s) {
    if (callback != nullptr) {
      callback(s.https, s.snmp_agent, s.utility, s.beeper, s.reset_button, s.max_login_user, s.auto_logout_time);
    }
  });
}

int dll_set_syslog(const char*, const char* mac, const char* user, const char* password, int legacy_flags,
                   int syslog_mask, const char* server1, int port1, int trap_mask, const char* server2, int port2,
                   int enable1, int tls1, int enable2, int tls2) {
  if (Missing({mac, user, password, server1, server2})) return -1;
  // The login takes 15 characters of each; the addresses 127.
  char u[16], p[16], s1[128], s2[128];
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  std::snprintf(s1, sizeof s1, "%s", server1);
  std::snprintf(s2, sizeof s2, "%s", server2);
  // The members are set by name because most of them are ints, which would be easy to swap in a
  // positional list.
  SyslogWrite w;
  w.legacy_flags = legacy_flags;
  w.syslog_mask = syslog_mask;
  w.server1 = s1;
  w.port1 = port1;
  w.trap_mask = trap_mask;
  w.server2 = s2;
  w.port2 = port2;
  w.enable1 = enable1;
  w.tls1 = tls1;
  w.enable2 = enable2;
  w.tls2 = tls2;
  int result = SetSyslog(mac, u, p, w);
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

int dll_get_syslog(ulvat_twenty_texts_cb callback, const char*, const char* mac, const char* user,
                   const char* password) {
  // Only the mac is required; a null user or password is left for GetSyslog to deal with.
  if (Missing({mac})) return -1;
  return GetSyslog(mac, user, password, true, [callback](const SyslogTexts& texts) {
    if (callback == nullptr) return;
    // The converted texts are kept in a local so that the twenty data() pointers below stay valid
    // until the callback returns.
    const auto t = SyslogCTexts(texts);
    auto n = [&](std::size_t i) { return static_cast<int>(t[i].size()); };
    callback(t[0].data(), n(0), t[1].data(), n(1), t[2].data(), n(2), t[3].data(), n(3), t[4].data(), n(4),
             t[5].data(), n(5), t[6].data(), n(6), t[7].data(), n(7), t[8].data(), n(8), t[9].data(), n(9),
             t[10].data(), n(10), t[11].data(), n(11), t[12].data(), n(12), t[13].data(), n(13), t[14].data(),
             n(14), t[15].data(), n(15), t[16].data(), n(16), t[17].data(), n(17), t[18].data(), n(18),
             t[19].data(), n(19));
  });
}

int dll_setSyslogG2(const char*, const char* mac, const char* user, const char* password, int system, int network,
                    int security, int maintenance, int serial, const char* server1, int port1, const char* server2,
                    int port2) {
  if (Missing({mac, user, password, server1, server2})) return -1;
  SyslogG2 w;
  // The index decides the meaning: 0 system, 1 network, 2 security, 3 maintenance, 4 serial.
  // dll_getSyslogG2 passes the same indexes back in the same order, so both must change together.
  w.categories[0] = system;
  w.categories[1] = network;
  w.categories[2] = security;
  w.categories[3] = maintenance;
  w.categories[4] = serial;
  w.server1 = std::string(server1).substr(0, 127);
  w.port1 = port1;
  w.server2 = std::string(server2).substr(0, 127);
  w.port2 = port2;
  return SetSyslogG2(mac, user, password, w);
}

int dll_getSyslogG2(ulvat_syslog_g2_cb callback, const char*, const char* mac, const char* user,
                    const char* password) {
  if (Missing({mac})) return -1;
  return GetSyslogG2(mac, user, password, [callback](const SyslogG2& s) {
    if (callback == nullptr) return;
    callback(s.categories[0], s.categories[1], s.categories[2], s.categories[3], s.categories[4],
             s.server1.c_str(), s.port1, s.server2.c_str(), s.port2);
  });
}

int dll_set_snmp_agent_setting(const char*, const char* mac, const char* user, const char* password, int enable,
                               int version, int skip1, int skip2, int authority1, int authority2,
                               const char* read_community, const char* write_community, int min_password_length,
                               const char* contact, const char* location, const char* name1,
                               const char* auth_password1, const char* priv_password1, int auth_mode1,
                               int priv_mode1, const char* name2, const char* auth_password2,
                               const char* priv_password2, int auth_mode2, int priv_mode2) {
  // The thirteen texts are tested in two groups, and the second is reached only if the first is
  // complete. The texts of both users are needed even when one of them is to be skipped.
  if (Missing({mac, user, password, read_community, write_community, contact, location}) ||
      Missing({name1, auth_password1, priv_password1, name2, auth_password2, priv_password2})) {
    return -1;
  }
  char u[33], p[17];
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  SnmpAgentWrite w;
  w.enable = enable;
  w.version = version;
  w.read_community = read_community;
  w.write_community = write_community;
  w.min_password_length = min_password_length;
  w.contact = contact;
  w.location = location;
  // The order inside the braces differs from the parameter list: authority and skip come early in
  // the call but last here. A non-zero skip counts as true, so 2 works like 1.
  w.users[0] = {name1, auth_password1, priv_password1, auth_mode1, priv_mode1, authority1, skip1 != 0};
  w.users[1] = {name2, auth_password2, priv_password2, auth_mode2, priv_mode2, authority2, skip2 != 0};
  int result = SetSnmpAgent(mac, u, p, w);
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

int dll_get_snmp_agent_setting(ulvat_fifteen_texts_cb callback, const char*, const char* mac, const char* user,
                               const char* password) {
  if (Missing({mac})) return -1;
  return GetSnmpAgent(mac, user, password, true, [callback](const std::vector<std::string>& t) {
    // Exactly fifteen texts are expected; with another count the callback stays silent and the
    // caller sees only the return value.
    if (callback == nullptr || t.size() != 15) return;
    auto n = [&](std::size_t i) { return static_cast<int>(t[i].size()); };
    callback(t[0].data(), n(0), t[1].data(), n(1), t[2].data(), n(2), t[3].data(), n(3), t[4].data(), n(4),
             t[5].data(), n(5), t[6].data(), n(6), t[7].data(), n(7), t[8].data(), n(8), t[9].data(), n(9),
             t[10].data(), n(10), t[11].data(), n(11), t[12].data(), n(12), t[13].data(), n(13), t[14].data(),
             n(14));
  });
}

int dll_set_snmp_setting_rk4000(const char*, const char* mac, const char* user, const char* password, int flag,
                                const char* community, const char* contact, const char* location) {
  // The login and all three SNMP texts are required. The login is then cut to 15 characters each,
  // as for the trap setting, while the community, contact and location are passed at full length.
  if (Missing({mac, user, password, community, contact, location})) return -1;
  char u[16], p[16];
  std::snprintf(u, sizeof u, "%s", user);
  std::snprintf(p, sizeof p, "%s", password);
  int result = SetSnmpRk4000(mac, u, p, flag, community, contact, location);
  plugins::platform::Wipe(p, sizeof p);
  return result;
}

int dll_setSNMPAgent_G2(const char*, const char* mac, const char* user, const char* password, int version,
                        const char* contact, const char* location, const char* read_community,
                        const char* write_community, const char* name, int authority, int auth_on, int auth_type,
                        const char* auth_password, int priv_on, int priv_type, const char* priv_password) {
  // Both passwords must be non-null even when auth_on or priv_on is 0; an empty text will do. The
  // login is passed on directly here, without the shortened copies that the older SNMP exports
  // make.
  if (Missing({mac, user, password, contact, location, read_community, write_community}) ||
      Missing({name, auth_password, priv_password})) {
    return -1;
  }
  SnmpAgentG2 w;
  w.version = version;
  w.contact = contact;
  w.location = location;
  w.read_community = read_community;
  w.write_community = write_community;
  w.user_name = name;
  w.authority = authority;
  w.auth_on = auth_on;
  w.auth_type = auth_type;
  w.auth_password = auth_password;
  w.priv_on = priv_on;
  w.priv_type = priv_type;
  w.priv_password = priv_password;
  return SetSnmpAgentG2(mac, user, password, w);
}

int dll_getSNMPAgent_G2(ulvat_snmp_g2_cb callback, const char*, const char* mac, const char* user,
                        const char* password) {
  if (Missing({mac})) return -1;
  return GetSnmpAgentG2(mac, user, password, [callback](const SnmpAgentG2& a) {
    if (callback == nullptr) return;
    // The values follow the order of the dll_setSNMPAgent_G2 parameters, then the minimum password
    // length, which that setter does not take. The five closing arguments are constant zeros that
    // fill up the callback's signature and carry nothing from the device.
    callback(a.version, a.contact.c_str(), a.location.c_str(), a.read_community.c_str(), a.write_community.c_str(),
             a.user_name.c_str(), a.authority, a.auth_on, a.auth_type, a.auth_password.c_str(), a.priv_on,
             a.priv_type, a.priv_password.c_str(), a.min_password_length, 0, 0, 0, 0, 0);
  });
}
