// Searches of the gateway plug-in against stand-in gateways in a far network
// namespace: the broadcast search with 1, 50 and 500 gateways (the reads of
// every found gateway included) and the range search over a /22 holding 50
// of them. Each gateway answers from an interface of its own MAC (macvlan),
// as the temporary neighbour entries of the reads require. Prints wall time,
// records delivered and the CPU time of the searching thread. Runs as root in
// network namespaces of its own; nothing leaves the machine.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/netns.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/testing/gateway_sim.hpp"
#include "plugins/ulvat/lists.hpp"
#include "plugins/ulvat/models.hpp"
#include "plugins/ulvat/search.hpp"

namespace {

namespace ul = plugins::ulvat;
using plugins::testing::GatewayDevice;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Result {
  double wall_ms = 0, cpu_ms = 0;
  int records = 0;
};

GatewayDevice Gateway(int i) {
  const ul::ModelInfo& m = ul::ModelTable()[0];
  GatewayDevice d;
  d.address = fmt::format("10.77.{}.{}", i / 250, 1 + i % 250);
  d.apid = m.apid;
  d.hwid = m.hwid;
  d.mac = {0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  d.udp_body[35] = {10, 77, 0, 254};
  d.udp_body[34] = {255, 255, 0, 0};
  d.udp_body[39] = {8, 8, 8, 8, 1, 1, 1, 1};
  d.udp_body[22] = std::vector<std::uint8_t>(16, 1);
  d.udp_body[40] = std::vector<std::uint8_t>(164, 0);
  d.udp_body[16] = {'g', 'w', 0};
  d.family_body[1] = std::vector<std::uint8_t>(12, '7');
  d.udp_body[36] = {1};
  // Every read a found gateway gets is answered, as the search expects of a
  // gateway: the security information (command 3: total length, binary part,
  // three spare bytes, text) and the build date by all three reads.
  const std::string text = "SecurityView\tVRK4180V1\r\nEncryptionVer\tV0\r\n";
  std::vector<std::uint8_t> security(10 + text.size(), 0);
  security[0] = static_cast<std::uint8_t>(security.size());
  security[2] = 4;  // the binary part: HTTPS capable
  security[5] = 1;
  std::copy(text.begin(), text.end(), security.begin() + 10);
  d.udp_body[3] = security;
  const std::vector<std::uint8_t> date{7, 12, 25, 20};
  d.sub_body[{90, 9}] = date;
  d.sub_body[{91, 41}] = date;
  std::vector<std::uint8_t> record(16, 0xee);
  std::copy(date.begin(), date.end(), record.begin() + 12);
  d.sub_body[{92, 1}] = record;
  return d;
}

Result Run(int devices, bool range) {
  Result r;
  std::thread([&] {
    if (!common::testing::EnterPrivateNetwork().empty()) return;
    common::testing::NetLab lab;
    if (!lab.error().empty() || !lab.Link("kh0", "kf0")) return;
    std::string far = "addr add 10.77.255.254/16 dev kf0\n";
    std::vector<GatewayDevice> gateways;
    for (int i = 0; i < devices; ++i) {
      GatewayDevice d = Gateway(i);
      far += fmt::format("link add mv{} link kf0 address {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} type macvlan mode bridge\n",
                         i, d.mac[0], d.mac[1], d.mac[2], d.mac[3], d.mac[4], d.mac[5]);
      far += fmt::format("addr add {}/16 dev mv{}\nlink set mv{} up\n", d.address, i, i);
      gateways.push_back(d);
    }
    std::string file = fmt::format("/tmp/ulvat-bench-{}", getpid());
    if (FILE* f = std::fopen(file.c_str(), "w")) {
      std::fputs(far.c_str(), f);
      std::fclose(f);
    }
    bool laid = common::testing::Shell("ip addr add 10.77.255.1/16 dev kh0") == 0 &&
                lab.Far("sysctl -qw net.ipv4.conf.all.arp_ignore=1 && ip -batch " + file) == 0;
    std::remove(file.c_str());
    if (!laid) return;
    plugins::testing::GatewaySimulator sim(lab, gateways);
    if (!sim.error().empty() || !plugins::gateway::dsc_Startup() || plugins::secure::sdsc_Init() != 1) return;
    ul::ResetLists();
    int records = 0;
    auto count = [&](const std::string&) { ++records; };
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuMs();
    if (range) {
      ul::RangeSearch("10.77.0.1", "10.77.3.254", 1, 1000, true, count);
    } else {
      ul::BroadcastSearch(0, count);
    }
    r.cpu_ms = ThreadCpuMs() - cpu;
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.records = records;
  }).join();
  return r;
}

}  // namespace

int main() {
  std::printf("| search | gateways | records | wall ms | CPU ms of the searching thread |\n");
  std::printf("|---|---|---|---|---|\n");
  for (int devices : {1, 50, 500}) {
    Result r = Run(devices, false);
    std::printf("| dll_search_device (broadcast, minimum wait 1500 ms) | %d | %d | %.0f | %.1f |\n", devices,
                r.records, r.wall_ms, r.cpu_ms);
    std::fflush(stdout);
  }
  Result r = Run(50, true);
  std::printf("| dll_unicast_search over a /22 (1020 addresses, 1000 ms x 1, minimum wait 3500 ms) | 50 | %d | %.0f | %.1f |\n",
              r.records, r.wall_ms, r.cpu_ms);
  return 0;
}
