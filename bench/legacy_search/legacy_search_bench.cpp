// Broadcast searches of the legacy client against stand-in devices in a far
// network namespace: wall time against the pass time the search allows, the
// devices found, and the CPU time of the searching thread (its reply-wait
// polling). Runs as root in network namespaces of its own; nothing leaves
// the machine.
#include <fmt/format.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/netns.hpp"
#include "plugins/legacy-protocol/device.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/testing/legacy_device_sim.hpp"

namespace {

using plugins::testing::LegacyDevice;

int found = 0;
int Count(const plugins::legacy::dsc_device* d) {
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
  int devices = 0;
};

// One search with `devices` stand-ins and `extra` more local addresses on
// the host (beside 10.77.0.1), in a fresh pair of namespaces.
Result Run(int devices, int extra, int reply_wait_ms, int passes) {
  Result r;
  std::thread([&] {
    if (!common::testing::EnterPrivateNetwork().empty()) return;
    common::testing::NetLab lab;
    if (!lab.error().empty() || !lab.Link("kh0", "kf0")) return;
    std::string host = "addr add 10.77.0.1/16 dev kh0\n";
    for (int i = 0; i < extra; ++i)
      host += fmt::format("addr add 10.78.{}.{}/16 dev kh0\n", i / 250, 1 + i % 250);
    std::string far = "addr add 10.77.255.254/16 dev kf0\nroute add 10.78.0.0/16 dev kf0\n";
    std::vector<LegacyDevice> list;
    for (int i = 0; i < devices; ++i) {
      LegacyDevice d;
      d.address = fmt::format("10.77.{}.{}", 1 + i / 250, 1 + i % 250);
      d.apid = 0x01000000u + static_cast<std::uint32_t>(i);
      d.hwid = static_cast<std::uint16_t>(i);
      d.mac1 = {0x00, 0x90, 0xe8, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      far += "addr add " + d.address + "/16 dev kf0\n";
      list.push_back(d);
    }
    auto batch = [](const std::string& cmds) { return "printf '" + cmds + "' | ip -batch -"; };
    if (common::testing::Shell(batch(host)) != 0 || lab.Far(batch(far)) != 0) return;
    plugins::testing::LegacySimulator sim(lab, list);
    if (!sim.error().empty()) return;
    plugins::legacy::dsc_Init();
    plugins::legacy::dsc_SetSearchTimeout(reply_wait_ms, passes);
    found = 0;
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuMs();
    plugins::legacy::dsc_EnumSearch(2, "255.255.255.255", Count);
    r.cpu_ms = ThreadCpuMs() - cpu;
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.devices = found;
  }).join();
  return r;
}

}  // namespace

int main() {
  const int wait = 1000, passes = 2;
  struct Case {
    int devices, extra;
  } cases[] = {{1, 0}, {50, 0}, {500, 0}, {1, 100}, {50, 100}};
  std::printf(
      "reply wait %d ms, pass limit %d: a search that finds everything in its first pass takes %d ms\n", wait,
      passes, wait * passes);
  std::printf(
      "| devices | local addresses | found | wall ms | CPU ms of the searching thread "
      "|\n|---|---|---|---|---|\n");
  for (const auto& c : cases) {
    Result r = Run(c.devices, c.extra, wait, passes);
    std::printf("| %d | %d | %d | %.0f | %.1f |\n", c.devices, 1 + c.extra, r.devices, r.wall_ms, r.cpu_ms);
    std::fflush(stdout);
  }
  return 0;
}
