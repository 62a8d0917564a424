// Throughput of the gateway client's bulk sends: a 3 MB configuration image
// from memory (command 4: 1024-byte chunks, each followed by the 10 ms pause
// the devices need) and a 3 MB "*FRM" firmware image (parts of 2 MB and
// 1 MB) sent to a stand-in gateway in a far network namespace, with and
// without a netem delay on the host's link. Runs as root in network
// namespaces of its own; nothing leaves the machine.
#include <arpa/inet.h>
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
#include "plugins/gateway-protocol/codes.hpp"
#include "plugins/gateway-protocol/login.hpp"
#include "plugins/gateway-protocol/session.hpp"
#include "plugins/gateway-protocol/transfers.hpp"
#include "plugins/testing/gateway_sim.hpp"

namespace {

namespace gw = plugins::gateway;

// The two parts are 2,097,152 and 1,048,576 bytes, together the same 3,145,728 bytes as kImport,
// so both transfers can share one MB figure in main. Run checks the received part sizes against
// these constants too.
constexpr std::uint32_t kFirstPart = 2u << 20, kSecondPart = 1u << 20;
constexpr std::uint32_t kImport = 3u << 20;

std::string WriteImage() {
  std::vector<std::uint8_t> image(96 + kFirstPart + kSecondPart, 0);
  std::memcpy(image.data(), "*FRM", 4);
  // Writes one 16-byte table entry: the type at +0, the offset at +4, the length at +8, in the
  // machine's byte order; the bytes in between stay zero. memcpy is used because the target is a
  // plain byte array.
  auto put = [&](std::size_t at, std::uint16_t type, std::uint32_t offset, std::uint32_t length) {
    std::memcpy(&image[at], &type, 2);
    std::memcpy(&image[at + 4], &offset, 4);
    std::memcpy(&image[at + 8], &length, 4);
  };
  // The entries at 64 and 80 end at byte 96, where the data starts. The second part's offset is 96
  // + 2,097,152 = 2,097,248, right behind the first, so the parts fill the image exactly.
  put(64, 1, 96, kFirstPart);
  put(80, 2, 96 + kFirstPart, kSecondPart);
  for (std::size_t i = 96; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
  // The process id keeps two runs at the same time from writing to one file; main removes it at
  // the end.
  std::string path = fmt::format("/tmp/bench_gateway_firmware_{}.img", getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  return path;
}

struct Result {
  int import_code = 0, firmware_code = 0;
  double import_ms = 0, firmware_ms = 0;
  bool received = false;  // the stand-in got every byte
  // Empty once the transfers were reached; otherwise the reason they were not, which main prints
  // in place of the figures.
  std::string note;
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Result Run(const std::string& image, const std::string& delay) {
  Result r;
  // Set before the thread starts, so that an early return below leaves it in place; only a
  // completed login clears it.
  r.note = "set-up failed";
  // The thread is joined before Run returns, which is what makes capturing r, image and delay by
  // reference valid.
  std::thread([&] {
    if (!common::testing::EnterPrivateNetwork().empty()) return;
    common::testing::NetLab lab;
    if (!lab.error().empty() || !lab.Link("kh0", "kf0")) return;
    if (common::testing::Shell("ip addr add 10.77.0.1/24 dev kh0") != 0 ||
        lab.Far("ip addr add 10.77.0.10/24 dev kf0") != 0) {
      return;
    }
    // A root qdisc on kh0 holds back only what the host sends: "10ms" adds about 10 ms to a round
    // trip, not 20, because the gateway's replies leave through kf0.
    if (!delay.empty() && common::testing::Shell("tc qdisc add dev kh0 root netem delay " + delay) != 0) {
      r.note = "netem not available";
      return;
    }
    plugins::testing::GatewayDevice d;
    d.address = "10.77.0.10";
    d.apid = 0x80001201;
    d.hwid = 1;
    d.mac = {0x00, 0x90, 0xe8, 0, 0, 1};
    d.password = "bench";
    plugins::testing::GatewaySimulator sim(lab, {d});
    if (!sim.error().empty() || !gw::dsc_Startup()) return;
    // The device is described by hand instead of being searched for, so its identity and address
    // must match what the simulator was given above.
    gw::dsc_device device;
    device.apid = d.apid;
    device.hwid = d.hwid;
    std::memcpy(device.mac, d.mac.data(), 6);
    device.address = inet_addr("10.77.0.10");
    device.local_address = inet_addr("10.77.0.1");
    device.flags = gw::kFlagDirected;
    int session = -1;
    if (gw::dsc_Attach(&device, &session) != gw::kOk) return;
    gw::dsc_SetUpgradeTimeout(session, 120000);
    if (gw::dsc_Login(session, "bench") != gw::kOk) return;
    // From here on a failure shows in the result codes and in `received`, not in the note.
    r.note.clear();
    std::vector<std::uint8_t> config(kImport);
    for (std::size_t i = 0; i < config.size(); ++i) config[i] = static_cast<std::uint8_t>(i * 7);
    auto start = std::chrono::steady_clock::now();
    r.import_code = gw::dsc_ImportConfig(session, config.data(), kImport);
    r.import_ms = Since(start);
    start = std::chrono::steady_clock::now();
    r.firmware_code = gw::dsc_UpgradeFirmware(session, image.c_str());
    r.firmware_ms = Since(start);
    gw::dsc_Logout(session);
    gw::dsc_Detach(session);
    auto files = sim.files();
    // Three files are expected in the order they were sent: the configuration, compared byte by
    // byte, then the two firmware parts, compared by size.
    r.received = files.size() == 3 && files[0].second == config && files[1].second.size() == kFirstPart &&
                 files[2].second.size() == kSecondPart;
  }).join();
  return r;
}

}  // namespace

int main() {
  const std::string image = WriteImage();
  // In units of 2^20 bytes, like the sizes above; a transfer of 30,000 ms gives 3.0 / 30 = 0.10
  // MB/s.
  const double mb = 3.0;
  std::printf(
      "| link delay | import result | import ms | import MB/s | firmware result | firmware ms | "
      "firmware MB/s | all bytes arrived |\n|---|---|---|---|---|---|---|---|\n");
  // The empty string means no netem at all and is printed as "none".
  for (const char* delay : {"", "1ms", "10ms"}) {
    Result r = Run(image, delay);
    if (!r.note.empty()) {
      std::printf("| %s | %s | | | | | | |\n", *delay ? delay : "none", r.note.c_str());
      continue;
    }
    std::printf("| %s | %d | %.0f | %.2f | %d | %.0f | %.2f | %s |\n", *delay ? delay : "none", r.import_code,
                r.import_ms, mb / (r.import_ms / 1000), r.firmware_code, r.firmware_ms,
                mb / (r.firmware_ms / 1000), r.received ? "yes" : "no");
    std::fflush(stdout);
  }
  // Removed only after the last run, as each run sends the same file.
  std::remove(image.c_str());
  return 0;
}
