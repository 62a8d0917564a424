// The secure client against stand-in devices on loopback addresses of a
// network namespace of its own: latency of one HTTPS operation (each request
// makes its own connection and handshake), and the api-info probe search
// over 1,024 addresses against its bound (64 probes at a time, each within
// the request time limits). Runs as root; nothing leaves the machine.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/netns.hpp"
#include "common/testing/tempdir.hpp"
#include "plugins/platform/sinks.hpp"
#include "plugins/secure-client/discovery.hpp"
#include "plugins/secure-client/http.hpp"
#include "plugins/secure-client/session.hpp"
#include "plugins/testing/secure_device_sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int found = 0;
int Count(plugins::secure::sdsc_device* d) {
  if (d != nullptr) ++found;
  return 1;
}

}  // namespace

int main() {
  namespace s = plugins::secure;
  if (auto err = common::testing::EnterPrivateNetwork(); !err.empty()) {
    std::fprintf(stderr, "needs root for a network namespace: %s\n", err.c_str());
    return 1;
  }
  common::testing::TempDir dir;
  plugins::testing::TestCa ca(dir.path().string());
  std::string settings = dir.path().string() + "/secure.json";
  std::ofstream(settings) << "{\"ca_file\":\"" << ca.anchor_file() << "\",\"request_timeout_ms\":5000}";
  ::chmod(settings.c_str(), 0600);
  ::setenv(s::kSettingsVariable, settings.c_str(), 1);
  s::sdsc_Init();
  plugins::platform::SetSinkHook([](plugins::platform::SinkKind, std::string_view, void*) {}, nullptr);

  plugins::testing::SecureDeviceSim device(ca, plugins::testing::SecureDeviceConfig{});
  std::vector<double> samples;
  char reply[4096];
  std::int32_t status = 0;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    s::sdsc_HttpRequest(0, "127.0.0.1/api/v1/sdsci/api-info", 1, "https", "Content-Type: application/json", nullptr,
                        nullptr, reply, sizeof reply, &status, 0, 0);
    samples.push_back(Ms(Clock::now() - start));
  }
  std::sort(samples.begin(), samples.end());
  fmt::print("api-info request (handshake each): p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
             samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back());

  // 1,024 addresses, 16 of them stand-in devices; the rest refuse at once.
  std::vector<std::unique_ptr<plugins::testing::SecureDeviceSim>> devices;
  std::vector<std::uint32_t> list;
  for (int i = 0; i < 1024; ++i) {
    std::string address = fmt::format("127.0.{}.{}", 4 + i / 250, 1 + i % 250);
    if (i % 64 == 0) {
      plugins::testing::SecureDeviceConfig config;
      config.address = address;
      config.mac1 = fmt::format("00:90:E8:00:{:02X}:{:02X}", i >> 8, i & 0xff);
      devices.push_back(std::make_unique<plugins::testing::SecureDeviceSim>(ca, config));
    }
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    list.push_back(a.s_addr);
  }
  s::sdsc_SetSearchTimeout(100, 1);
  auto start = Clock::now();
  int result = s::sdsc_EnumSearch_list(list.data(), Count, static_cast<int>(list.size()));
  double wall = Ms(Clock::now() - start);
  // The bound: 16 batches of 64, each within one request's time limit, and
  // one quiet UDP round.
  double bound = 16 * (3000.0 + 5000.0) + 100;
  fmt::print("address-list search over 1024 addresses: result {}, {} records, {:.0f} ms (bound {:.0f} ms)\n", result,
             found, wall, bound);
  return 0;
}
