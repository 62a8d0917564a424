// The plain exports: each converts its texts into a device record of its own,
// runs one operation and returns 0, -1 or the operation's own code.
#include "plugins/switch-command/exports.hpp"

#include <cstring>
#include <string>

#include "plugins/platform/sockets.hpp"
#include "plugins/switch-command/args.hpp"
#include "plugins/switch-command/commands.hpp"
#include "plugins/switch-command/config.hpp"
#include "plugins/switch-command/firmware.hpp"
#include "plugins/switch-command/routes.hpp"
#include "plugins/switch-command/search.hpp"
#include "plugins/switch-command/session.hpp"
#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

// Turns the platform's bool into the 0 or -1 that both initialize entry points work with.
int StartPlugin() {
  // Windows Sockets 2.0 on the desktop.
  return platform::StartSockets(2, 0) ? 0 : -1;
}

// A null text is never too long, and a text of exactly limit characters passes: with a limit of 4,
// "abcd" gives false and "abcde" gives true. Callers that need the text to be present test for
// null themselves.
bool TooLong(const char* text, std::size_t limit) { return text && std::strlen(text) > limit; }

// Writes the MAC into the record itself, so the caller only has to set ip and host first. The
// result is that of tcp_get_info; a route that could not be added does not stop the query.
int RunGetInfo(zorv_odsk_dev* record, const char* mac) {
  // Clearing the whole field and then copying at most one byte less than its size keeps the text
  // zero-terminated; a longer MAC is cut.
  std::memset(record->mac, 0, sizeof record->mac);
  std::memcpy(record->mac, mac, strnlen(mac, sizeof record->mac - 1));
  bool pinned = arp_route_add(record->host, record->mac, record->ip) == 0;
  int result = tcp_get_info(record, 0);
  // Only a route that this call added is taken back, so a failed add is not followed by a removal.
  if (pinned) arp_route_remove(record->ip);
  return result;
}

}  // namespace plugins::zorv

using namespace plugins::zorv;

namespace {
// The settings are read once, when the library is loaded.
[[maybe_unused]] const bool settings_loaded = (LoadPluginSettings(), true);

// The error text is read at the moment of the call, so this runs directly after the operation
// whose code is being judged.
void PrintLastError(const char* label) { Log("%s: %s\n", label, get_last_error_text().c_str()); }
}  // namespace

int dll_initialize() {
  // The guard's tree is made before the sockets start and stays if that start fails; a repeated
  // call reuses it.
  upgrade_guard_init();
  return StartPlugin();
}

// A missing text or an overlong password gives -1 before the switch is contacted, and such a
// refusal is not logged. The trailing int is not used.
int dll_change_password(const char* ip, const char* mac, const char* host, const char* serial, const char* user,
                        const char* password, const char* new_password, int) {
  if (!ip || !mac || !host || !serial || !user || !password || !new_password) return -1;
  if (TooLong(password, kPasswordMax) || TooLong(new_password, kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, ip, mac, nullptr, host, serial);
  Log("***************************************\n");
  Log("ip: %s\n", ip);
  Log("mac: %s\n", mac);
  // Logged from the record, not from the argument, so the log shows the number that FillRecord
  // made of the serial text.
  Log("serial: %u\n", static_cast<unsigned>(dev.serial));
  Log("host: %s\n", host);
  Log("***************************************\n");
  int result = device_change_password(&dev, user, password, new_password);
  if (result != 0) PrintLastError("Last Error");
  return result;
}

// The third pointer is ignored and may be null. The operation's code is returned without an error
// line in the log.
int dll_config_export(const char* ip, const char* mac, const void*, const char* user, const char* password,
                      const char* path, int) {
  if (!ip || !mac || !user || !password || !path) return -1;
  if (TooLong(password, kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  // No interface address: the exchange runs over the normal routes.
  FillRecord(&dev, ip, mac, nullptr, nullptr, nullptr);
  return device_config_export(&dev, user, password, path);
}

// Unlike the export above, this needs a model and a host, and both go into the record.
int dll_config_import(const char* ip, const char* mac, const char* model, const char* host, const char* user,
                      const char* password, const char* path, int) {
  if (!ip || !mac || !model || !host || !user || !password || !path) return -1;
  if (TooLong(password, kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, ip, mac, model, host, nullptr);
  return device_config_import(&dev, user, password, path);
}

// The ignored pointer stands where dll_config_import takes the model; the record is filled without
// one.
int dll_partial_config_import(const char* ip, const char* mac, const void*, const char* host, const char* user,
                              const char* password, const char* path, int) {
  if (!ip || !mac || !host || !user || !password || !path) return -1;
  if (TooLong(password, kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, ip, mac, nullptr, host, nullptr);
  int result = device_partial_config_import(&dev, user, password, path);
  // Only -1 prints the error text; other codes go back to the caller unlogged.
  if (result == -1) PrintLastError("Last Error Description");
  return result;
}

// All five address texts must be present, though they may be empty. They are copied into one
// zeroed NetworkSettings before the switch is contacted, so an overlong one stops the call with
// nothing sent.
int dll_modify_network(const char* ip, const char* mac, const char* host, const char* user, const char* password,
                       int ipflag, const char* new_ip, const char* netmask, const char* gateway, const char* dns1,
                       const char* dns2, int) {
  if (!ip || !mac || !host || !user || !password || !new_ip || !netmask || !gateway || !dns1 || !dns2) return -1;
  if (TooLong(password, kPasswordMax)) return -1;
  NetworkSettings settings{};
  // texts and fields run in parallel: entry i of one belongs to entry i of the other, so both
  // lists must keep the same order.
  const char* texts[] = {new_ip, netmask, gateway, dns1, dns2};
  char* fields[] = {settings.ip, settings.netmask, settings.gateway, settings.dns1, settings.dns2};
  for (int i = 0; i < 5; ++i) {
    // strcpy has no bound of its own, so the length test has to come first for each text.
    if (TooLong(texts[i], kAddressTextMax)) return -1;
    std::strcpy(fields[i], texts[i]);
  }
  settings.ipflag = ipflag;
  zorv_odsk_dev dev;
  FillRecord(&dev, ip, mac, nullptr, host, nullptr);
  int result = device_set_network(&dev, user, password, settings);
  // A code of 1 means that the connection was aborted or reset during the change. It is logged and
  // turned into 0, so the caller sees success.
  if (result == 1) {
    Log("CONNECTION ABORT OR RESET: mac=%s\n", mac);
    return 0;
  }
  if (result != 0) PrintLastError("Last Error");
  return result;
}

// The answer is the return value: 0 when the check passed, otherwise the operation's code, with
// the error text logged.
int dll_verify_password(const char* ip, const char* mac, const char* host, const char* user, const char* password) {
  if (!ip || !mac || !host || !user || !password) return -1;
  if (TooLong(password, kPasswordMax)) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, ip, mac, nullptr, host, nullptr);
  int result = verify_device_password(&dev, user, password);
  if (result != 0) PrintLastError("Last Error");
  return result;
}

// Blocks until the upgrade has ended, including any wait for another switch at the same address. A
// null progress is accepted and only means that no reports are made.
int dll_firmware_upgrade(const char* ip, const char* mac, const char* host, const char* user, const char* password,
                         const std::uint16_t* path, zorv_progress_cb progress, int) {
  if (!ip || !mac || !host || !user || !password || !path) return -1;
  if (TooLong(password, kPasswordMax)) return -1;
  std::string converted;
  int error = 0;
  // The -1 stands in place of a length, as the path ends at its zero. A failed conversion is
  // logged and the call goes on with the text left in converted.
  if (!Utf16ToPath(path, -1, &converted, &error)) Log("Last Error: %d\n", error);
  zorv_odsk_dev dev;
  FillRecord(&dev, ip, mac, nullptr, host, nullptr);
  Log("ip: %s\n", ip);
  Log("mac: %s\n", mac);
  Log("host: %s\n", host);
  Log("filepath: %s\n", converted.c_str());
  int result = device_firmware_upgrade(&dev, user, password, converted.c_str(), progress);
  if (result == -1) PrintLastError("Last Error");
  return result;
}

// The route outlives the call, unlike the one RunGetInfo adds for a single query. Pair it with
// dll_delete_arp_table.
int dll_set_arp_table(const char* ip, const char* mac, const char* host) {
  if (!ip || !mac || !host) return -1;
  zorv_odsk_dev dev;
  FillRecord(&dev, ip, mac, nullptr, host, nullptr);
  return arp_route_add(dev.host, dev.mac, dev.ip);
}

// Takes the address alone, because routes are removed by IPv4 address; the MAC and host used for
// adding are not needed.
int dll_delete_arp_table(const char* ip) {
  if (!ip) return -1;
  return arp_route_remove(ParseDotted(ip));
}

// Reports failure whatever it is given; the JNI native of the same name returns 0 instead.
int dll_switch_locate(const void*, const void*, const void*, const void*) { return -1; }

int dll_device_get_info(zorv_info_cb callback, const char* ip, const char* mac, const char* host, int) {
  if (!ip || !mac || !host) return -1;
  zorv_odsk_dev dev;
  // The MAC is left out here because RunGetInfo writes it into the record.
  FillRecord(&dev, ip, nullptr, nullptr, host, nullptr);
  Log("ip: %s\n", ip);
  Log("mac: %s\n", mac);
  Log("host: %s\n", host);
  int result = RunGetInfo(&dev, mac);
  // Called at most once, on this thread and before the return; after a failure the caller gets
  // only the code.
  if (result == 0 && callback) callback(dev.info_text, 0);
  return result;
}

// The 0 says only that the search has returned, not that a device was found.
int dll_search_device(zorv_device_cb callback, int timeout_ms) {
  search_all_interfaces(callback, timeout_ms);
  return 0;
}

int dll_search_device_by_network_interfaces(zorv_device_cb callback, const std::uint32_t* addresses, int count,
                                            int timeout_ms) {
  // A null array is passed with a count of 0, so a caller's wrong count cannot lead to a read
  // through it.
  search_given_interfaces(callback, addresses, addresses ? count : 0, timeout_ms);
  return 0;
}

int dll_unicast_search(zorv_device_cb callback, const char* start_ip, const char* end_ip, int passes, int) {
  if (!callback) {
    Log("miss unicast_search_callback\n");
    return -1;
  }
  if (!start_ip || !end_ip) return -1;
  int result = unicast_search_device(callback, start_ip, end_ip, passes);
  // The finish line is logged after a failure too, and the search's code is what the caller gets.
  if (result != 0) Log("unicast_search_device error return\n");
  Log("finish unicast_search_device\n");
  return result;
}

int dll_unicast_search_by_list(zorv_device_cb callback, const char** ips, int count, int passes,
                               int icmp_timeout_ms) {
  if (!callback) {
    Log("miss unicast_search_by_list_callback\n");
    return -1;
  }
  // The list holds addresses as 32-bit numbers, so each text is parsed before it is appended.
  fifo_list* list = fifo_create(sizeof(std::uint32_t), nullptr);
  if (!list) return -1;
  // A null array, or a count of zero or less, leaves the list empty and the search still runs.
  for (int i = 0; ips && i < count; ++i) {
    std::uint32_t a = ParseDotted(ips[i]);
    fifo_append(list, &a);
  }
  Log("start unicast_search_device_by_IPList\n");
  int result = unicast_search_device_by_IPList(callback, list, passes, icmp_timeout_ms);
  if (result != 0) Log("unicast_search_device_by_IPList error return\n");
  Log("finish unicast_search_device_by_IPList\n");
  // Reached after success and failure alike; the list must live until the search has returned.
  fifo_destroy(&list);
  return result;
}
