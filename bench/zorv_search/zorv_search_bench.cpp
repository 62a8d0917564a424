// Searches of the switch plug-in against stand-in switches in a far network
// namespace: the unicast search over 500 addresses (ICMP sweep, then
// get-info in batches of 50) and the broadcast search with N switches, wall
// time against what the searches allow, and the switches found. Runs as
// root in network namespaces of its own; nothing leaves the machine.
#include <fmt/format.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/netns.hpp"
#include "plugins/switch-command/search.hpp"
#include "plugins/testing/switch_sim.hpp"

namespace {

using plugins::testing::SimSwitch;

std::atomic<int> found{0};
void Count(plugins::zorv::zorv_odsk_dev*) { ++found; }

struct Result {
  double wall_ms = 0;
  int switches = 0;
};

template <typename Search>
Result Run(int switches, Search&& search) {
  Result r;
  std::thread([&] {
    if (!common::testing::EnterPrivateNetwork().empty()) return;
    common::testing::NetLab lab;
    if (!lab.error().empty() || !lab.Link("kh0", "kf0")) return;
    std::string far = "addr add 10.77.255.254/16 dev kf0\n";
    std::vector<SimSwitch> list;
    for (int i = 0; i < switches; ++i) {
      SimSwitch s;
      s.address = fmt::format("10.77.{}.{}", i / 250, 1 + i % 250);
      s.mac = {0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      // Each switch has a MAC of its own, on a macvlan of the far link: the
      // temporary ARP entries pin each address to that MAC.
      far += fmt::format("link add sw{0} link kf0 type macvlan mode bridge\nlink set sw{0} address "
                         "02:00:00:00:{1:02x}:{2:02x} up\naddr add {3}/16 dev sw{0}\n",
                         i, i >> 8, i & 0xff, s.address);
      list.push_back(s);
    }
    auto batch = [](const std::string& cmds) { return "printf '" + cmds + "' | ip -batch -"; };
    if (common::testing::Shell(batch("addr add 10.77.254.1/16 dev kh0\n")) != 0 || lab.Far(batch(far)) != 0) return;
    plugins::testing::SwitchSimulator sim(lab, list);
    if (!sim.error().empty()) return;
    // The plug-in's diagnostics would dominate the figures.
    std::fflush(stdout);
    int saved = dup(1);
    std::freopen("/dev/null", "w", stdout);
    found = 0;
    auto start = std::chrono::steady_clock::now();
    search();
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    r.switches = found;
  }).join();
  return r;
}

}  // namespace

int main() {
  std::printf("| search | switches | found | wall ms | allowed ms |\n|---|---|---|---|---|\n");
  for (int n : {50, 500}) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back(fmt::format("10.77.{}.{}", i / 250, 1 + i % 250));
    Result r = Run(n, [&] {
      plugins::zorv::fifo_list* list = plugins::zorv::fifo_create(4, nullptr);
      for (const auto& t : texts) {
        std::uint32_t a = inet_addr(t.c_str());
        plugins::zorv::fifo_append(list, &a);
      }
      plugins::zorv::unicast_search_device_by_IPList(Count, list, 1, 1000);
      plugins::zorv::fifo_destroy(&list);
    });
    // Sweep: 20 ms per address and the 1000 ms pause; then per batch of 50
    // at most 2 s to connect and 1 s per reply wait.
    int batches = (n + 49) / 50;
    std::printf("| unicast list, 1 pass | %d | %d | %.0f | %d |\n", n, r.switches, r.wall_ms,
                20 * n + 1000 + batches * 4000);
  }
  for (int n : {1, 50, 500}) {
    Result r = Run(n, [] { plugins::zorv::search_all_interfaces(Count, 2000); });
    std::printf("| broadcast 2000 ms | %d | %d | %.0f | %d + get-info |\n", n, r.switches, r.wall_ms, 2000);
  }
  return 0;
}
