// The serial plug-in's broadcast search (dll_search_device with 2999 ms)
// against 1, 50 and 500 stand-in legacy devices in a far network namespace:
// wall time against the passes the search makes (two legacy and two mDNS
// passes of 1000 ms) and the refresh of every device (an attach and six or
// seven UDP exchanges each). Runs as root in namespaces of its own; nothing
// leaves the machine.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/netns.hpp"
#include "plugins/tessvo/discovery.hpp"
#include "plugins/tessvo/lists.hpp"
#include "plugins/tessvo/tests/devices.hpp"

namespace {

using plugins::testing::LegacyDevice;

struct Result {
  double wall_ms = 0;
  int records = 0;
  int exchanges = 0;
};

Result Run(int devices) {
  Result r;
  std::thread([&] {
    if (!common::testing::EnterPrivateNetwork().empty()) return;
    common::testing::NetLab lab;
    if (!lab.error().empty() || !lab.Link("kh0", "kf0")) return;
    std::string far = "addr add 10.77.255.254/16 dev kf0\n";
    std::vector<LegacyDevice> list;
    auto models = plugins::tessvo::Models();
    for (int i = 0; i < devices; ++i) {
      std::string address = fmt::format("10.77.{}.{}", 1 + i / 250, 1 + i % 250);
      LegacyDevice d = plugins::tessvo::TableDevice(address.c_str(), models[static_cast<std::size_t>(i) % models.size()],
                                                    static_cast<std::uint8_t>(i), 0x03010200, 0x0011, 0x1803120E,
                                                    static_cast<std::uint32_t>(i));
      // Devices found by broadcast are reached through neighbour entries
      // that name their MAC: each has one of its own, on a macvlan of the
      // far link.
      d.mac1 = {0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      far += fmt::format("link add sd{0} link kf0 type macvlan mode bridge\nlink set sd{0} address "
                         "02:00:00:00:{1:02x}:{2:02x} up\naddr add {3}/16 dev sd{0}\n",
                         i, i >> 8, i & 0xff, address);
      list.push_back(d);
    }
    auto batch = [](const std::string& cmds) { return "printf '" + cmds + "' | ip -batch -"; };
    if (common::testing::Shell(batch("addr add 10.77.0.1/16 dev kh0\n")) != 0 || lab.Far(batch(far)) != 0) return;
    plugins::testing::LegacySimulator sim(lab, list);
    if (!sim.error().empty()) return;
    plugins::tessvo::StartClients();
    // The plug-in's diagnostics would dominate the figures.
    std::fflush(stdout);
    int saved = dup(1);
    if (!std::freopen("/dev/null", "w", stdout)) return;
    int records = 0;
    auto start = std::chrono::steady_clock::now();
    plugins::tessvo::SearchBroadcast(2999, [&](const std::string&) { return ++records, true; });
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    r.records = records;
    r.exchanges = static_cast<int>(sim.requests().size());
    plugins::tessvo::ClearAll();
  }).join();
  return r;
}

}  // namespace

int main() {
  const double passes_ms = 4 * 1000;
  std::printf(
      "| devices | records | requests seen by the devices | wall ms | passes ms | refresh ms per device |\n"
      "|---|---|---|---|---|---|\n");
  for (int n : {1, 50, 500}) {
    Result r = Run(n);
    std::printf("| %d | %d | %d | %.0f | %.0f | %.1f |\n", n, r.records, r.exchanges, r.wall_ms, passes_ms,
                n > 0 ? (r.wall_ms - passes_ms) / n : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
