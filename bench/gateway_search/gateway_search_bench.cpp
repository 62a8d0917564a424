// Searches of the gateway client against stand-in gateways in a far network
// namespace: broadcast searches with 1, 50 and 500 gateways, and list
// searches of the same addresses plus one address where nothing answers.
// Prints wall time against the round time the search allows, the gateways
// found and the CPU time of the searching thread. Runs as root in network
// namespaces of its own; nothing leaves the machine.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/netns.hpp"
#include "plugins/gateway-protocol/search.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/testing/gateway_sim.hpp"

namespace {

namespace gw = plugins::gateway;
using plugins::testing::GatewayDevice;

int found = 0;
int Count(const gw::dsc_device* d) {
  if (d) ++found;
  return 1;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Result {
  double wall_ms = 0, cpu_ms = 0;
  int devices = 0, code = 0;
};

Result Run(int devices, bool list, int wait_ms, int rounds) {
  Result r;
  std::thread([&] {
    if (!common::testing::EnterPrivateNetwork().empty()) return;
    common::testing::NetLab lab;
    if (!lab.error().empty() || !lab.Link("kh0", "kf0")) return;
    std::string far = "addr add 10.77.255.254/16 dev kf0\n";
    std::vector<GatewayDevice> gateways;
    std::vector<std::uint32_t> addresses;
    for (int i = 0; i < devices; ++i) {
      GatewayDevice d;
      d.address = fmt::format("10.77.{}.{}", 1 + i / 250, 1 + i % 250);
      d.apid = 0x80001000u + static_cast<std::uint32_t>(i);
      d.hwid = static_cast<std::uint16_t>(i);
      d.mac = {0x00, 0x90, 0xe8, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      far += "addr add " + d.address + "/16 dev kf0\n";
      addresses.push_back(inet_addr(d.address.c_str()));
      gateways.push_back(d);
    }
    addresses.push_back(inet_addr("10.77.250.250"));  // nothing answers there
    auto batch = [](const std::string& cmds) { return "printf '" + cmds + "' | ip -batch -"; };
    if (common::testing::Shell("ip addr add 10.77.0.1/16 dev kh0") != 0 || lab.Far(batch(far)) != 0) return;
    plugins::testing::GatewaySimulator sim(lab, gateways);
    if (!sim.error().empty() || !gw::dsc_Startup()) return;
    gw::dsc_SetSearchTimeout(wait_ms, rounds);
    found = 0;
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuMs();
    r.code = list ? gw::dsc_EnumSearch_list(addresses.data(), Count, static_cast<std::int32_t>(addresses.size()))
                  : gw::dsc_EnumSearch(0, Count);
    r.cpu_ms = ThreadCpuMs() - cpu;
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.devices = found;
  }).join();
  return r;
}

}  // namespace

int main() {
  const int wait = 1000, rounds = 2;
  std::printf("reply wait %d ms, round limit %d: a search that finds everything in its first round takes %d ms\n",
              wait, rounds, wait * rounds);
  std::printf("| search | gateways | answers seen | result | wall ms | CPU ms of the searching thread |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (bool list : {false, true}) {
    for (int devices : {1, 50, 500}) {
      Result r = Run(devices, list, wait, rounds);
      std::printf("| %s | %d | %d | %d | %.0f | %.1f |\n", list ? "list + 1 dead" : "broadcast", devices, r.devices,
                  r.code, r.wall_ms, r.cpu_ms);
      std::fflush(stdout);
    }
  }
  return 0;
}
