/*
 * Loads the library once per test process and gives each test its own link with simulated switches
 * at the far end. A test describes switches with Switch, brings them up with Start, then calls the
 * library through plugin(). The plain callbacks collect what they receive in the global seen,
 * which SetUp empties and a mutex guards, because callbacks can come from other threads.
 * TableWatch and Gone read the host's neighbour and route tables, the first while an operation
 * runs, the second at a single moment.
 */
#pragma once
// The network of the end-to-end tests: the test's own namespace is the host
// (10.77.0.1/24 on kh0), the far namespace holds the stand-in switches on kf0.
// The plug-in is the shared library itself, loaded with dlopen, with short
// wait limits from its settings file.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"
#include "plugins/switch-command/exports.hpp"
#include "plugins/testing/switch_sim.hpp"

namespace plugins::zorv {

inline std::uint32_t Ip(const char* text) { return inet_addr(text); }
inline std::string HostText(const char* address) { return std::to_string(inet_addr(address)); }

// The exports, looked up by name as the desktop tool does.
struct Plugin {
  void* handle = nullptr;
  // decltype takes the signature from exports.hpp without calling or linking the function, so a
  // changed declaration changes the pointer type here too.
  decltype(&dll_initialize) initialize = nullptr;
  decltype(&dll_change_password) change_password = nullptr;
  decltype(&dll_config_export) config_export = nullptr;
  decltype(&dll_config_import) config_import = nullptr;
  decltype(&dll_partial_config_import) partial_config_import = nullptr;
  decltype(&dll_modify_network) modify_network = nullptr;
  decltype(&dll_verify_password) verify_password = nullptr;
  decltype(&dll_firmware_upgrade) firmware_upgrade = nullptr;
  decltype(&dll_set_arp_table) set_arp_table = nullptr;
  decltype(&dll_delete_arp_table) delete_arp_table = nullptr;
  decltype(&dll_switch_locate) switch_locate = nullptr;
  decltype(&dll_device_get_info) device_get_info = nullptr;
  decltype(&dll_search_device) search_device = nullptr;
  decltype(&dll_search_device_by_network_interfaces) search_by_interfaces = nullptr;
  decltype(&dll_unicast_search) unicast_search = nullptr;
  decltype(&dll_unicast_search_by_list) unicast_search_by_list = nullptr;
};

inline Plugin& Loaded() {
  // The static runs this block once, on first use; nothing closes the handle, so the pointers stay
  // valid until the process ends.
  static Plugin p = [] {
    // Short waits, so that silent switches fail within a test's time.
    std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zorv-settings-" +
                       std::to_string(getpid()) + ".json";
    {
      // The inner block closes the stream, so the settings are on disk before the library loads.
      std::ofstream f(path);
      f << R"({"command_connect_ms":2000,"command_reply_ms":2000,"export_reply_ms":2000,"save_reply_ms":2000,
               "final_reply_ms":1500,"fw_save_step_ms":200,"fw_save_join_ms":2000,
               "network_reset_pause_ms":100,"network_route_pause_ms":100,"export_max_bytes":1048576,
               "info_total_ms":3000,"transfer_min_bytes_per_s":4096})";
    }
    chmod(path.c_str(), 0600);
    // The variable and the file must both be in place before dlopen: the file is removed right
    // after it, so a later initialize() could not read it.
    setenv("ZORVCOMMAND_SETTINGS", path.c_str(), 1);
    Plugin q;
    // RTLD_NOW makes an unresolved symbol fail here rather than at a first call; RTLD_LOCAL keeps
    // the library's names out of the global lookup.
    q.handle = dlopen(ZORV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    std::remove(path.c_str());
    if (!q.handle) return q;
    // The cast takes its type from the field, so the compiler cannot notice a name paired with the
    // wrong field. A name that is not found leaves the field null.
    auto get = [&](auto& field, const char* name) { field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(dlsym(q.handle, name)); };
    get(q.initialize, "dll_initialize");
    get(q.change_password, "dll_change_password");
    get(q.config_export, "dll_config_export");
    get(q.config_import, "dll_config_import");
    get(q.partial_config_import, "dll_partial_config_import");
    get(q.modify_network, "dll_modify_network");
    get(q.verify_password, "dll_verify_password");
    get(q.firmware_upgrade, "dll_firmware_upgrade");
    get(q.set_arp_table, "dll_set_arp_table");
    get(q.delete_arp_table, "dll_delete_arp_table");
    get(q.switch_locate, "dll_switch_locate");
    get(q.device_get_info, "dll_device_get_info");
    get(q.search_device, "dll_search_device");
    get(q.search_by_interfaces, "dll_search_device_by_network_interfaces");
    get(q.unicast_search, "dll_unicast_search");
    get(q.unicast_search_by_list, "dll_unicast_search_by_list");
    return q;
  }();
  return p;
}

// What the plain callbacks saw; they are plain functions.
struct Seen {
  std::mutex lock;
  std::vector<zorv_odsk_dev> devices;
  std::vector<std::string> infos;
  std::vector<std::string> progress;  // "<progress> <description>"
};
inline Seen seen;
inline void OnDevice(zorv_odsk_dev* d) {
  std::lock_guard l(seen.lock);
  // Stores a copy, so that tests can read the record after the callback has returned.
  seen.devices.push_back(*d);
}
inline void OnInfo(const char* text, int) {
  std::lock_guard l(seen.lock);
  seen.infos.emplace_back(text);
}
inline void OnProgress(const char*, int, int progress, const char* text) {
  std::lock_guard l(seen.lock);
  // Progress 50 with "Save firmware" is kept as "50 Save firmware".
  seen.progress.push_back(std::to_string(progress) + " " + text);
}

class SwitchLab : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard l(seen.lock);
      seen.devices.clear();
      seen.infos.clear();
      seen.progress.clear();
    }
    ASSERT_NE(Loaded().handle, nullptr) << dlerror();
    ASSERT_EQ(plugin().initialize(), 0);
    ASSERT_EQ(lab.error(), "");
    ASSERT_TRUE(lab.Link("kh0", "kf0"));
    ASSERT_EQ(common::testing::Shell("ip addr add 10.77.0.1/24 dev kh0"), 0);
    // Linux applies the larger of the "all" and the per-interface value, so both must be 0 to turn
    // reverse path filtering off.
    ASSERT_EQ(common::testing::Shell("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.kh0.rp_filter=0"), 0);
    ASSERT_EQ(lab.Far("ip addr add 10.77.0.2/24 dev kf0"), 0);
    far_mac = lab.FarOutput("ip -o link show kf0 | sed -n 's/.*link.ether \\([0-9a-f:]*\\).*/\\1/p'");
    // 17 characters of MAC plus the newline, which is dropped next; if sed matches nothing, the
    // size is 0 and setup stops here.
    ASSERT_EQ(far_mac.size(), 18u) << far_mac;
    far_mac.pop_back();
  }

  Plugin& plugin() { return Loaded(); }

  void Start(std::vector<plugins::testing::SimSwitch> switches) {
    std::string batch;
    for (const auto& s : switches) {
      // SetUp has already given kf0 this address, and adding it again would make the batch fail.
      if (s.address == "10.77.0.2") continue;
      // An address outside the lab's range gets /32, so it brings no subnet route with it.
      std::string prefix = s.address.rfind("10.77.", 0) == 0 ? "/24" : "/32";
      batch += "addr add " + s.address + prefix + " dev kf0\n";
    }
    if (!batch.empty()) {
      std::string file = "/tmp/zorv-addrs-" + std::to_string(getpid());
      std::ofstream(file) << batch;
      ASSERT_EQ(lab.Far("ip -batch " + file), 0);
      std::remove(file.c_str());
    }
    sim = std::make_unique<plugins::testing::SwitchSimulator>(lab, std::move(switches));
    ASSERT_EQ(sim->error(), "");
  }

  // A switch on the far link, reached through its MAC.
  plugins::testing::SimSwitch Switch(const std::string& address) {
    // Each switch built here carries kf0's MAC, so several on one link differ by address only.
    plugins::testing::SimSwitch s;
    s.address = address;
    unsigned b[6] = {};
    std::sscanf(far_mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; ++i) s.mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[i]);
    return s;
  }
  // Drops the colons and raises the case: "0a:1b:2c:3d:4e:5f" gives "0A1B2C3D4E5F".
  std::string MacText() const {
    std::string m;
    for (char c : far_mac) {
      if (c != ':') m += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return m;
  }

  common::testing::NetLab lab;
  std::string far_mac;
  // Declared after lab, so it is destroyed first, while the lab it was built on still exists.
  std::unique_ptr<plugins::testing::SwitchSimulator> sim;
};

// Watches the host's tables from another thread while an operation runs.
class TableWatch {
 public:
  explicit TableWatch(std::string address) : address_(std::move(address)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (common::testing::ShellOutput("ip neigh show " + address_ + " nud permanent").find("PERMANENT") !=
            std::string::npos)
          neighbour_ = true;
        if (common::testing::ShellOutput("ip route show " + address_ + "/32").find("metric 20") != std::string::npos)
          route_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  bool neighbour() const { return neighbour_; }
  bool route() const { return route_; }
  // Call this once, before reading final results: after the join the flags no longer change, and a
  // second join would throw.
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::string address_;
  std::atomic<bool> neighbour_{false}, route_{false};
  // Last member, so it is destroyed first: its destructor stops and joins the thread while the
  // address and flags are still alive.
  std::jthread thread_;
};

inline bool Gone(const std::string& address) {
  return common::testing::ShellOutput("ip neigh show " + address + " nud permanent").empty() &&
         common::testing::ShellOutput("ip route show " + address + "/32").empty();
}

}  // namespace plugins::zorv
