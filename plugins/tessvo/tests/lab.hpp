#pragma once
// The end-to-end network of the serial plug-in: the legacy lab (the host on
// 10.77.0.1/24, stand-in legacy devices in the far namespace), secure
// stand-ins on addresses of the host's own, and the shared library itself,
// loaded with dlopen as the desktop tool loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/tempdir.hpp"
#include "plugins/legacy-protocol/tests/lab.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/tessvo_exports.h"
#include "plugins/tessvo/tests/devices.hpp"
#include "plugins/testing/secure_device_sim.hpp"

namespace plugins::tessvo {

// The test authority that the secure client trusts, for the whole process.
inline plugins::testing::TestCa& Authority() {
  static common::testing::TempDir dir;
  static plugins::testing::TestCa ca(dir.path().string());
  static bool configured = [] {
    std::string settings = dir.path().string() + "/secure.json";
    std::ofstream(settings) << "{\"ca_file\":\"" << ca.anchor_file() << "\",\"request_timeout_ms\":3000}";
    ::chmod(settings.c_str(), 0600);
    ::setenv("TESSVO_SECURE_SETTINGS", settings.c_str(), 1);
    return true;
  }();
  (void)configured;
  return ca;
}

// The library as the desktop tool loads it, with its own symbols kept to
// itself; null when it failed (dlerror() says why). The secure client's
// settings are in place before it loads.
inline void* OpenLibrary() {
  Authority();
  return dlopen(TESSVO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
}

// The export `name` of `library` as the function pointer type `Function`;
// null when the library or the export is missing.
template <typename Function>
Function Export(void* library, const char* name) {
  return library ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
}

// A member of a table of exports: the export that the exports' header
// declares as `function`, with that declaration's type and name, looked up
// in the table's `handle` member (declared before it).
#define TESSVO_EXPORT(member, function) \
  decltype(&function) member = ::plugins::tessvo::Export<decltype(&function)>(handle, #function)

struct Plugin {
  void* handle = OpenLibrary();
  TESSVO_EXPORT(initialize, dll_initialize);
  TESSVO_EXPORT(finished, dll_finished);
  TESSVO_EXPORT(search_device, dll_search_device);
  TESSVO_EXPORT(unicast_search, dll_unicast_search);
  TESSVO_EXPORT(unicast_search_by_list, dll_unicast_search_by_list);
  TESSVO_EXPORT(device_get_info, dll_device_get_info);
  TESSVO_EXPORT(cleardevice, dll_cleardevice);
  TESSVO_EXPORT(cleardevice_by_mac, dll_cleardevice_by_mac);
  TESSVO_EXPORT(ping_multiple_times, dll_ping_multiple_times);
  TESSVO_EXPORT(config_export, dll_config_export);
  TESSVO_EXPORT(config_import, dll_config_import);
  TESSVO_EXPORT(firmware_upgrade, dll_firmware_upgrade);
  TESSVO_EXPORT(copy_config, dll_copy_config);
  TESSVO_EXPORT(modify_network, dll_modify_network);
  TESSVO_EXPORT(get_network_config, dll_get_network_config);
  TESSVO_EXPORT(verify_password, dll_verify_password);
  TESSVO_EXPORT(verify_password_ex, dll_verify_password_ex);
  TESSVO_EXPORT(change_password, dll_change_password);
  TESSVO_EXPORT(set_arp_route_table, dll_set_arp_route_table);
  TESSVO_EXPORT(delete_arp_table, dll_delete_arp_table);
};

// Loaded once for the whole process.
inline Plugin& Loaded() {
  static Plugin p;
  return p;
}

// What the plain callbacks saw.
struct Found {
  std::string record;
  int length = 0;
  int broadcast = -1;
};
struct Seen {
  std::mutex lock;
  std::vector<Found> records;
  std::vector<std::string> texts;
};
inline Seen seen;
inline void OnRecord(const char* record, int32_t length, int32_t broadcast) {
  std::lock_guard l(seen.lock);
  seen.records.push_back({record, length, broadcast});
}
inline void OnText(const char* text) {
  std::lock_guard l(seen.lock);
  seen.texts.emplace_back(text);
}

class TessvoLab : public plugins::legacy::LegacyLab {
 protected:
  void SetUp() override {
    LegacyLab::SetUp();
    {
      std::lock_guard l(seen.lock);
      seen.records.clear();
      seen.texts.clear();
    }
    ASSERT_NE(Loaded().handle, nullptr) << dlerror();
    ASSERT_EQ(plugin().initialize(), 0);
  }
  Plugin& plugin() { return Loaded(); }
  std::vector<Found> Records() {
    std::lock_guard l(seen.lock);
    return seen.records;
  }
  void ClearSeen() {
    std::lock_guard l(seen.lock);
    seen.records.clear();
    seen.texts.clear();
  }
};

}  // namespace plugins::tessvo
