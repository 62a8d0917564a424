// The plain C exports: argument conversions onto the discovery operations.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plugins/platform/sockets.hpp"
#include "plugins/tessvo/discovery.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/network.hpp"
#include "plugins/tessvo/passwords.hpp"
#include "plugins/tessvo/settings_account.hpp"
#include "plugins/tessvo/tessvo_exports.h"
#include "plugins/tessvo/transfer.hpp"

using namespace plugins::tessvo;

namespace {

// Turns flat C arguments into the operations' own types, runs one operation and hands its outcome
// back as a return code, a callback or both. The searches report through the sink built here: it
// holds the callback by value, drops records when the callback is null and still returns true, so
// the host cannot stop a walk. Settings and transfer functions join ip and mac into a device key
// with MakeKey first. Return rules differ: some functions pass the operation's code through,
// others reduce it to 0 or 1, and -1 can also mean that arguments were refused before the
// operation ran.
RecordSink ToCallback(tessvo_search_cb callback, int broadcast) {
  return [callback, broadcast](const std::string& record) {
    // The length leaves out the closing zero, so "abc" is reported as 3. The last argument is 1
    // for the broadcast search and 0 for both unicast searches, which lets one host callback serve
    // them all.
    if (callback) callback(record.c_str(), static_cast<int32_t>(record.size()), broadcast);
    return true;
  };
}

}  // namespace

int32_t dll_initialize(void) {
  StartClients();
  return 0;
}

void dll_finished(void) {}

// With no device in either list afterwards the result is -1 and the callback is not called;
// otherwise it is 0, even when the callback is null.
int32_t dll_search_device(tessvo_search_cb callback, int32_t timeout_ms) {
  return SearchBroadcast(timeout_ms, ToCallback(callback, 1));
}

int32_t dll_unicast_search(tessvo_search_cb callback, const char* first, const char* last, int32_t rounds,
                           int32_t wait_ms) {
  std::vector<std::uint32_t> addresses;
  // A range of more than 65536 addresses ends here with -1, before any search starts. SearchList
  // can also return -1, so the host cannot tell the two cases apart by the code.
  if (!AddressRange(first, last, &addresses)) return -1;
  return SearchList(addresses, rounds, wait_ms, ToCallback(callback, 0));
}

int32_t dll_unicast_search_by_list(tessvo_search_cb callback, const char** texts, int32_t count,
                                   int32_t rounds, int32_t wait_ms) {
  std::vector<std::uint32_t> addresses;
  // The sign is tested before the cast, because a negative count would become a huge unsigned one.
  // A count of -1 or a null array gives n = 0 and an empty list.
  std::size_t n = texts && count > 0 ? static_cast<std::size_t>(count) : 0;
  // Longer lists are cut, not refused: with a count of 70000 the first 65536 texts are used and
  // the rest are ignored. The range search above refuses instead.
  if (n > kMaxListedAddresses) n = kMaxListedAddresses;
  addresses.reserve(n);
  // A missing text asks no address (0 is skipped by both searches).
  for (std::size_t i = 0; i < n; ++i)
    addresses.push_back(texts[i] ? plugins::platform::ParseDottedAddress(texts[i]) : 0);
  return SearchList(addresses, rounds, wait_ms, ToCallback(callback, 0));
}

// The unnamed text parameter is accepted and ignored; it only keeps its place in the C signature.
int32_t dll_device_get_info(tessvo_text_cb callback, const char* ip, const char* mac, const char*,
                            int32_t timeout_ms, const char* user, const char* password) {
  std::string text;
  // A device found in no list gives -1 without a callback, so the callback runs only with a text
  // that was really produced.
  if (!DeviceInfo(ip, mac, timeout_ms, user, password, &text)) return -1;
  // The pointer belongs to the local string and dies with this call; a host that keeps the text
  // has to copy it inside the callback.
  if (callback) callback(text.c_str());
  return 0;
}

int32_t dll_cleardevice(void) {
  ClearAll();
  return 0;
}

// Takes the mac alone, without MakeKey, and returns the list operation's code unchanged.
int32_t dll_cleardevice_by_mac(const char* mac) { return remove_device_by_mac(mac); }

int32_t dll_ping_multiple_times(const char* ip, int32_t interval_ms, int32_t count) {
  return PingAddress(ip, interval_ms, count);
}

int32_t dll_config_export(const char* ip, const char* mac, const char*, const char* user,
                          const char* password, const char* path, int32_t timeout_ms) {
  // A null path is refused before the log lines and the device key, so this -1 leaves no trace in
  // the log.
  if (!path) return -1;
  // A null pointer must not reach a %s conversion, so missing texts are logged as empty ones. The
  // path needs no such test, having passed the check above. The password is left out of the log.
  Log("ip=%s\r\n", ip ? ip : "");
  Log("mac=%s\r\n", mac ? mac : "");
  Log("username=%s\r\n", user ? user : "");
  Log("filepath_multibyte=%s\r\n", path);
  int rc = config_export(MakeKey(ip, mac), user, password, path, timeout_ms);
  // Only -1 is logged here; another nonzero code reaches the host without a log line. The import
  // below logs each nonzero code.
  if (rc == -1) Log("cfgExport error\n");
  return rc;
}

// Two text parameters, between mac and user, are ignored; update is handed to config_import as it
// came.
int32_t dll_config_import(const char* ip, const char* mac, const char*, const char*, const char* user,
                          const char* password, const char* path, int32_t update, int32_t timeout_ms) {
  if (!path) return -1;
  int rc = config_import(MakeKey(ip, mac), user, password, path, update, timeout_ms);
  if (rc != 0) Log("cfgImport error\n");
  return rc;
}

int32_t dll_firmware_upgrade(tessvo_progress_cb progress, const char* ip, const char* mac, const char*,
                             const char* user, const char* password, const char* path, int32_t timeout_ms) {
  if (!path) return -1;
  // Stays an empty std::function when the host gives no progress callback; firmware_upgrade
  // receives it in that state.
  FirmwareProgress report;
  if (progress) {
    // The raw function pointer is captured by value, so the stored function does not refer to this
    // call's parameters. The four values are forwarded unchanged.
    report = [progress](const char* m, int percent, int phase, const char* text) {
      progress(m, percent, phase, text);
    };
  }
  int rc = firmware_upgrade(MakeKey(ip, mac), user, password, path, report, timeout_ms);
  if (rc == -1) Log("fwUpgrade error\n");
  return rc;
}

// Of the texts and numbers after password only new_ip, path and timeout_ms are used; the unnamed
// ones are dropped. The new address goes last in the call to copy_config, after the timeout,
// unlike its place in this signature.
int32_t dll_copy_config(const char* ip, const char* mac, const char*, const char* user, const char* password,
                        int32_t, const char* new_ip, const char*, const char*, const char*, const char*,
                        const char* path, int32_t timeout_ms) {
  if (!path) return -1;
  int rc = copy_config(MakeKey(ip, mac), user, password, path, timeout_ms, new_ip);
  if (rc != 0) Log("copy_config error\n");
  return rc;
}

int32_t dll_modify_network(const char* ip, const char* mac, const char*, const char* user,
                           const char* password, int32_t mode, const char* new_ip, const char* netmask,
                           const char* gateway, const char* dns1, const char* dns2, int32_t timeout_ms) {
  network_record record{};
  // The network texts are converted before the device is addressed. If MakeNetworkRecord rejects
  // them the result is -1 with no log line, and modify_network is not called.
  if (!MakeNetworkRecord(mode, new_ip, netmask, gateway, dns1, dns2, &record)) return -1;
  int rc = modify_network(MakeKey(ip, mac), user, password, record, timeout_ms);
  if (rc != 0) Log("network_config_set Error\n");
  return rc;
}

int32_t dll_get_network_config(tessvo_text_length_cb callback, const char* ip, const char* mac,
                               const char* user, const char* password) {
  network_record record{};
  int rc = get_network_config(MakeKey(ip, mac), user, password, &record);
  // A failed read returns its code at once, without a log line or a callback, so the host never
  // sees text built from the zeroed record.
  if (rc != 0) return rc;
  std::string text = NetworkText(record);
  if (callback) callback(text.c_str(), static_cast<int32_t>(text.size()));
  return 0;
}

// The operation's code is returned as it is, so the host may see values other than 0 and 1; any
// nonzero one is logged.
int32_t dll_verify_password(const char* ip, const char* mac, const char*, const char* user,
                            const char* password) {
  int rc = verify_password(MakeKey(ip, mac), user, password);
  if (rc != 0) Log("verify_password error\n");
  return rc;
}

int32_t dll_verify_password_ex(const char* ip, const char* mac, const char*, const char* user,
                               const char* password) {
  int rc = verify_password_ex(MakeKey(ip, mac), user, password);
  if (rc != 0) Log("verify_password_ex error\n");
  return rc;
}

// Here fresh is the replacement and password the current credential passed along with user;
// swapping them would compile without complaint, since both are plain text pointers.
int32_t dll_change_password(const char* ip, const char* mac, const char* user, const char* password,
                            const char* fresh) {
  int rc = change_password(MakeKey(ip, mac), user, password, fresh);
  if (rc != 0) Log("change_password error\n");
  return rc;
}

int32_t dll_set_arp_route_table(const char* ip, const char* mac) {
  int rc = set_arp_route_table(MakeKey(ip, mac));
  if (rc != 0) Log("setArpTable error\n");
  // Pushes out whatever the C library still buffers for stdout, on success as well as on failure,
  // so that output does not wait for a full buffer or the end of the process.
  std::fflush(stdout);
  return rc;
}

int32_t dll_delete_arp_table(const char* ip, const char* mac) {
  int rc = delete_arp_table(MakeKey(ip, mac));
  if (rc != 0) Log("deleteArpTable error\n");
  std::fflush(stdout);
  return rc;
}

// The JNI natives without arguments of their own are these very functions
// under their JNI names; the environment and object arguments are ignored.
extern "C" PLUGINS_EXPORT __attribute__((alias("dll_finished"))) void
Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1finished(void) noexcept;
// An alias needs its target defined in this same source file, so dll_cleardevice cannot move
// elsewhere without this declaration. The "_1" in the symbol is how JNI writes an underscore
// within a name.
extern "C" PLUGINS_EXPORT __attribute__((alias("dll_cleardevice"))) int32_t
Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1cleardevice(void) noexcept;

// Account security settings.

int32_t dll_setLoginNotification(const char* ip, const char* mac, const char* user, const char* password,
                                 const char* first, const char* second) {
  int rc = setLoginNotification(MakeKey(ip, mac), user, password, first, second);
  if (rc != 0) Log("set login notification error\n");
  return rc;
}

int32_t dll_getLoginNotification(tessvo_two_texts_cb callback, const char* ip, const char* mac, const char* user,
                                 const char* password) {
  // One byte beyond the capacity stays zero: a text of full length still
  // ends in the buffer.
  char first[kNotificationCapacity + 1] = {};
  // Both buffers start zeroed, so if the read fails without writing to them the callback below
  // gets two empty texts.
  char second[kNotificationCapacity + 1] = {};
  int rc = getLoginNotification(MakeKey(ip, mac), user, password, first, second);
  if (rc != 0) Log("get login notification error\n");
  // Runs after a failure too, so the host must use the return code, not the callback, to learn
  // whether the texts came from the device.
  if (callback) callback(first, second);
  return rc;
}

int32_t dll_setPasswordPolicy(const char* ip, const char* mac, const char* user, const char* password,
                              int32_t minimum_length, int32_t flags) {
  int rc = setPasswordPolicy(MakeKey(ip, mac), user, password, minimum_length, flags);
  if (rc != 0) Log("set password policy error\n");
  // Reduces the code to 0 or 1, while the matching getter returns it unchanged: an operation
  // result of -1 comes out as 1 here and as -1 there.
  return rc != 0 ? 1 : 0;
}

int32_t dll_getPasswordPolicy(tessvo_two_values_cb callback, const char* ip, const char* mac, const char* user,
                              const char* password) {
  int32_t minimum = 0;
  int32_t flags = 0;
  int rc = getPasswordPolicy(MakeKey(ip, mac), user, password, &minimum, &flags);
  if (rc != 0) Log("get passwordpolicy error\n");
  // Called whatever the result was; after a failure that wrote nothing the host is given 0 and 0.
  if (callback) callback(minimum, flags);
  return rc;
}

int32_t dll_setAccountLockout(const char* ip, const char* mac, const char* user, const char* password,
                              int32_t enabled, int32_t retries, int32_t lockout_time, int32_t reset_enabled,
                              int32_t reset_period) {
  int rc = setAccountLockout(MakeKey(ip, mac), user, password, enabled, retries, lockout_time, reset_enabled,
                             reset_period);
  if (rc != 0) Log("set account lockout error\n");
  return rc != 0 ? 1 : 0;
}

int32_t dll_getAccountLockout(tessvo_lockout_cb callback, const char* ip, const char* mac, const char* user,
                              const char* password) {
  // The fifth value starts at 10, not 0. A failed read that leaves the array untouched is
  // therefore reported as 0, 0, 0, 0, 10 along with its nonzero return code.
  int32_t values[5] = {0, 0, 0, 0, 10};
  int rc = getAccountLockout(MakeKey(ip, mac), user, password, values);
  if (rc != 0) Log("get account lockout error\n");
  if (callback) callback(values[0], values[1], values[2], values[3], values[4]);
  return rc;
}
