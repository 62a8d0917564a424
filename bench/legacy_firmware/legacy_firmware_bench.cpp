// Firmware upgrade throughput of the legacy client: a 4 MB image (parts of
// 3 MB and 1 MB, one 256-byte chunk per writable wait) sent to a stand-in
// device in a far network namespace, with and without a netem delay on the
// host's link. Runs as root in network namespaces of its own; nothing leaves
// the machine.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/netns.hpp"
#include "plugins/legacy-protocol/codes.hpp"
#include "plugins/legacy-protocol/login.hpp"
#include "plugins/legacy-protocol/search.hpp"
#include "plugins/legacy-protocol/session.hpp"
#include "plugins/legacy-protocol/transfer.hpp"
#include "plugins/testing/legacy_device_sim.hpp"

namespace {

// The search callback takes no user pointer, so the device it reports reaches Run through this
// global.
plugins::legacy::dsc_device found;
// A null report is skipped, and when several devices answer, the last one reported is the one
// kept.
int Keep(const plugins::legacy::dsc_device* d) {
  if (d) found = *d;
  return 1;
}

// Layout: "*FRM" opens a 64-byte header, two 16-byte part entries follow at 64 and 80, and part
// data starts at 96. An entry holds its type at +0, the part's file offset at +4 and its length at
// +8, in host byte order. With 3 MB and 1 MB the second part lies at 96 + 3145728 = 3145824 and
// the file is 4194400 bytes long. The rest stays zero.
std::string WriteImage(std::uint32_t first, std::uint32_t second) {
  std::vector<std::uint8_t> image(96 + first + second, 0);
  std::memcpy(image.data(), "*FRM", 4);
  auto put = [&](std::size_t at, std::uint16_t type, std::uint32_t offset, std::uint32_t length) {
    std::memcpy(&image[at], &type, 2);
    std::memcpy(&image[at + 4], &offset, 4);
    std::memcpy(&image[at + 8], &length, 4);
  };
  put(64, 1, 96, first);
  put(80, 2, 96 + first, second);
  // The process id keeps two benchmarks running at once from overwriting each other's image. main
  // removes the file after the last run.
  std::string path = fmt::format("/tmp/bench_legacy_firmware_{}.img", getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  return path;
}

// The early returns in Run leave these defaults in place, and the netem failure is the one that
// also sets a note, which main prints instead of numbers.
struct Result {
  int code = 0;
  double wall_ms = 0;
  double sending_ms = 0;  // from each part's first chunk to its last
  std::string note;
};

// Times the sending phase (20) of every part through the progress reports.
struct Phases {
  std::chrono::steady_clock::time_point started;
  bool sending = false;
  double sending_ms = 0;
};
// The first report of phase 20 starts the clock and a later one at 100 percent stops it and adds
// the span, which leaves the flag ready for the next part. Parts that send for 300 ms and 100 ms
// therefore give 400 ms, without the time between them.
int Track(std::uint32_t, std::int32_t phase, std::int32_t percent, void* user) {
  auto* p = static_cast<Phases*>(user);
  auto now = std::chrono::steady_clock::now();
  if (phase == 20 && !p->sending) {
    p->sending = true;
    p->started = now;
  } else if (phase == 20 && percent == 100 && p->sending) {
    p->sending = false;
    p->sending_ms += std::chrono::duration<double, std::milli>(now - p->started).count();
  }
  return 1;
}

Result Run(const std::string& image, const std::string& delay) {
  Result r;
  // Linux network namespaces are entered per thread, so each run gets a new thread, and join()
  // ends it before r is read.
  std::thread([&] {
    if (!common::testing::EnterPrivateNetwork().empty()) return;
    common::testing::NetLab lab;
    if (!lab.error().empty() || !lab.Link("kh0", "kf0")) return;
    if (common::testing::Shell("ip addr add 10.77.0.1/24 dev kh0") != 0 ||
        lab.Far("ip addr add 10.77.0.10/24 dev kf0") != 0) {
      return;
    }
    // netem shapes what leaves kh0, so it holds back the chunks and not the device's replies:
    // "10ms" adds about 10 ms to a round trip, not 20.
    if (!delay.empty() && common::testing::Shell("tc qdisc add dev kh0 root netem delay " + delay) != 0) {
      r.note = "netem not available";
      return;
    }
    plugins::testing::LegacyDevice d;
    // This has to equal the address given to kf0 above and the search target below, as the
    // password has to equal the one passed to dsc_Login.
    d.address = "10.77.0.10";
    d.apid = 1;
    d.hwid = 1;
    d.mac1 = {0x00, 0x90, 0xe8, 0, 0, 1};
    d.password = "bench";
    d.firmware = true;
    plugins::testing::LegacySimulator sim(lab, {d});
    if (!sim.error().empty()) return;
    plugins::legacy::dsc_Init();
    plugins::legacy::dsc_SetSearchTimeout(1000, 1);
    // Keep must have filled found by the time this returns, because dsc_Attach reads it next.
    plugins::legacy::dsc_EnumSearch(2, "10.77.0.10", Keep);
    int handle = -1;
    if (plugins::legacy::dsc_Attach(&found, &handle) != plugins::legacy::kOk) return;
    if (plugins::legacy::dsc_Login(handle, "bench") != plugins::legacy::kOk) return;
    Phases phases;
    // The session keeps a pointer to phases, so it is declared outside the upgrade call and lives
    // until after dsc_Detach.
    plugins::legacy::dsc_SetCallback(handle, Track, &phases);
    auto start = std::chrono::steady_clock::now();
    r.code = plugins::legacy::dsc_UpgradeFirmware(handle, image.c_str(), nullptr);
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.sending_ms = phases.sending_ms;
    plugins::legacy::dsc_Logout(handle);
    plugins::legacy::dsc_Detach(handle);
  }).join();
  return r;
}

}  // namespace

int main() {
  const std::uint32_t first = 3u << 20, second = 1u << 20;
  const std::string image = WriteImage(first, second);
  std::printf("| link delay | result | wall ms | sending ms | MB/s while sending |\n|---|---|---|---|---|\n");
  for (const char* delay : {"", "1ms", "10ms"}) {
    Result r = Run(image, delay);
    if (!r.note.empty()) {
      std::printf("| %s | %s | | | |\n", delay, r.note.c_str());
      continue;
    }
    // This is 4 for the 4 MB image, so 2000 ms of sending prints 2.0 MB/s. The check below prints
    // 0 instead of dividing by zero when no sending phase was completed.
    const double mb = (first + second) / 1048576.0;
    std::printf("| %s | %d | %.0f | %.0f | %.1f |\n", *delay ? delay : "none", r.code, r.wall_ms, r.sending_ms,
                r.sending_ms > 0 ? mb / (r.sending_ms / 1000) : 0);
    std::fflush(stdout);
  }
  std::remove(image.c_str());
  return 0;
}
