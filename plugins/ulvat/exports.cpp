// The plain C exports: argument checks, then the shared steps of the
// plug-in.
#include "plugins/ulvat/exports.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/gateway-protocol/session.hpp"
#include "plugins/platform/sockets.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/search.hpp"
#include "plugins/ulvat/state.hpp"

using namespace plugins::ulvat;

namespace {

// The gateway client starts when the library is loaded, as the desktop tool
// expects; a machine without an address leaves it refusing every call.
[[maybe_unused]] const bool gateway_started = plugins::gateway::dsc_Startup();

DeliverRecord ToCallback(ulvat_text_cb callback) {
  return [callback](const std::string& text) {
    if (callback != nullptr) callback(text.c_str(), static_cast<int>(text.size()));
  };
}

}  // namespace

int dll_initialize() {
  debug_print("dll_initialize");
  if (!plugins::platform::StartSockets(1, 1)) {
    SetLastError("init WSAStartup failed");
    return -1;
  }
  if (check_result(plugins::secure::sdsc_Init()) != 0) return -1;
  secure_devices().clear();
  plugins::secure::sdsc_SetSearchTimeout(500, 3);
  return 0;
}

void dll_destroy() {
  ResetLists();
  FreeAllChains();
  destroy_context();
}

const char* getLastError() { return LastErrorBuffer(); }

char* dll_getVersion(char* buffer) {
  ensure_context();
  if (buffer != nullptr) std::snprintf(buffer, 4, "%s", "2.0");
  return buffer;
}

char** dll_getSupportedSeriesList() {
  ensure_context();
  auto table = ModelTable();
  auto** names = static_cast<char**>(std::calloc(table.size(), sizeof(char*)));
  if (names == nullptr) return nullptr;
  for (std::size_t i = 0; i < table.size(); ++i) {
    names[i] = static_cast<char*>(std::calloc(40, 1));
    if (names[i] != nullptr) std::memcpy(names[i], table[i].name, strnlen(table[i].name, 39));
  }
  return names;
}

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

int dll_reset_device_list_by_mac(const char* mac) {
  ensure_context();
  RemoveByMac(mac);
  return 0;
}

int dll_search_device(ulvat_text_cb callback, int timeout_ms) {
  debug_print("dll_search_device");
  return BroadcastSearch(timeout_ms, ToCallback(callback));
}

int dll_unicast_search(ulvat_text_cb callback, const char* start_ip, const char* end_ip, int retry, int timeout_ms) {
  return RangeSearch(start_ip, end_ip, retry, timeout_ms, true, ToCallback(callback));
}

int dll_unicast_search_list(ulvat_text_cb callback, const char** ips, int count, int retry, int timeout_ms) {
  return ListSearch(ips, count, retry, timeout_ms, true, ToCallback(callback));
}

DeviceSummary* search_device_ex(std::uint32_t address, int timeout_ms) { return SearchEx(address, timeout_ms); }

void search_device_done() { SearchDone(); }
