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

struct Plugin {
  void* handle = nullptr;
  decltype(&dll_initialize) initialize = nullptr;
  decltype(&dll_finished) finished = nullptr;
  decltype(&dll_search_device) search_device = nullptr;
  decltype(&dll_unicast_search) unicast_search = nullptr;
  decltype(&dll_unicast_search_by_list) unicast_search_by_list = nullptr;
  decltype(&dll_device_get_info) device_get_info = nullptr;
  decltype(&dll_cleardevice) cleardevice = nullptr;
  decltype(&dll_cleardevice_by_mac) cleardevice_by_mac = nullptr;
  decltype(&dll_ping_multiple_times) ping_multiple_times = nullptr;
  decltype(&dll_config_export) config_export = nullptr;
  decltype(&dll_config_import) config_import = nullptr;
  decltype(&dll_firmware_upgrade) firmware_upgrade = nullptr;
  decltype(&dll_copy_config) copy_config = nullptr;
  decltype(&dll_modify_network) modify_network = nullptr;
  decltype(&dll_get_network_config) get_network_config = nullptr;
  decltype(&dll_verify_password) verify_password = nullptr;
  decltype(&dll_verify_password_ex) verify_password_ex = nullptr;
  decltype(&dll_change_password) change_password = nullptr;
  decltype(&dll_set_arp_route_table) set_arp_route_table = nullptr;
  decltype(&dll_delete_arp_table) delete_arp_table = nullptr;
};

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

inline Plugin& Loaded() {
  static Plugin p = [] {
    Authority();
    Plugin q;
    q.handle = dlopen(TESSVO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!q.handle) return q;
    auto get = [&](auto& field, const char* name) {
      field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(dlsym(q.handle, name));
    };
    get(q.initialize, "dll_initialize");
    get(q.finished, "dll_finished");
    get(q.search_device, "dll_search_device");
    get(q.unicast_search, "dll_unicast_search");
    get(q.unicast_search_by_list, "dll_unicast_search_by_list");
    get(q.device_get_info, "dll_device_get_info");
    get(q.cleardevice, "dll_cleardevice");
    get(q.cleardevice_by_mac, "dll_cleardevice_by_mac");
    get(q.ping_multiple_times, "dll_ping_multiple_times");
    get(q.config_export, "dll_config_export");
    get(q.config_import, "dll_config_import");
    get(q.firmware_upgrade, "dll_firmware_upgrade");
    get(q.copy_config, "dll_copy_config");
    get(q.modify_network, "dll_modify_network");
    get(q.get_network_config, "dll_get_network_config");
    get(q.verify_password, "dll_verify_password");
    get(q.verify_password_ex, "dll_verify_password_ex");
    get(q.change_password, "dll_change_password");
    get(q.set_arp_route_table, "dll_set_arp_route_table");
    get(q.delete_arp_table, "dll_delete_arp_table");
    return q;
  }();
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
