// The plain C exports: argument conversions onto the discovery operations.
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/platform/sockets.hpp"
#include "plugins/tessvo/discovery.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/tessvo_exports.h"

using namespace plugins::tessvo;

namespace {

RecordSink ToCallback(tessvo_search_cb callback, int broadcast) {
  return [callback, broadcast](const std::string& record) {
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

int32_t dll_search_device(tessvo_search_cb callback, int32_t timeout_ms) {
  return SearchBroadcast(timeout_ms, ToCallback(callback, 1));
}

int32_t dll_unicast_search(tessvo_search_cb callback, const char* first, const char* last, int32_t rounds,
                           int32_t wait_ms) {
  std::vector<std::uint32_t> addresses;
  if (!AddressRange(first, last, &addresses)) return -1;
  return SearchList(addresses, rounds, wait_ms, ToCallback(callback, 0));
}

int32_t dll_unicast_search_by_list(tessvo_search_cb callback, const char** texts, int32_t count, int32_t rounds,
                                   int32_t wait_ms) {
  std::vector<std::uint32_t> addresses;
  std::size_t n = texts && count > 0 ? static_cast<std::size_t>(count) : 0;
  if (n > kMaxListedAddresses) n = kMaxListedAddresses;
  addresses.reserve(n);
  // A missing text asks no address (0 is skipped by both searches).
  for (std::size_t i = 0; i < n; ++i) addresses.push_back(texts[i] ? plugins::platform::ParseDottedAddress(texts[i]) : 0);
  return SearchList(addresses, rounds, wait_ms, ToCallback(callback, 0));
}

int32_t dll_device_get_info(tessvo_text_cb callback, const char* ip, const char* mac, const char*,
                            int32_t timeout_ms, const char* user, const char* password) {
  std::string text;
  if (!DeviceInfo(ip, mac, timeout_ms, user, password, &text)) return -1;
  if (callback) callback(text.c_str());
  return 0;
}

int32_t dll_cleardevice(void) {
  ClearAll();
  return 0;
}

int32_t dll_cleardevice_by_mac(const char* mac) { return remove_device_by_mac(mac); }

int32_t dll_ping_multiple_times(const char* ip, int32_t interval_ms, int32_t count) {
  return PingAddress(ip, interval_ms, count);
}

// The JNI natives without arguments of their own are these very functions
// under their JNI names; the environment and object arguments are ignored.
extern "C" __attribute__((visibility("default"), alias("dll_finished"))) void
Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1finished(void);
extern "C" __attribute__((visibility("default"), alias("dll_cleardevice"))) int32_t
Java_com_zorv_rambeth_pelq_cmd_processes_DllProcessor_dll_1cleardevice(void);
