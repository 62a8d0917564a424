// Configuration export and import and firmware upgrade through the exports
// of the serial plug-in, loaded with dlopen as the desktop tool loads it,
// against stand-in legacy devices in a far network namespace: the device
// image of a level-0 device (150,000 bytes, near the export buffer), the
// text file of a level-2 device, and 1 MiB firmware images, raw to a
// level-3 device and framed to a level-1 device. Each iteration is a whole
// operation: lookup, refresh, attach, login, transfer, logout, detach. Runs
// as root in namespaces of its own; nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/netlab.hpp"
#include "common/testing/netns.hpp"
#include "plugins/tessvo/tessvo_exports.h"
#include "plugins/tessvo/tests/devices.hpp"
#include "plugins/tessvo/tests/text_config_device.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using plugins::testing::LegacyDevice;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "pass-word-15chr";
// Sizes the image put on the device, the file that is imported and the byte count of both image
// benchmarks; they have to agree for the reported rate to hold.
constexpr std::size_t kImageBytes = 150000;
constexpr std::size_t kFirmwareBytes = 1u << 20;

// The pointer types are taken from the declarations in the plug-in's header, while the addresses
// come from dlsym in SetUp. The pointers are null until then.
struct Exports {
  decltype(&dll_initialize) initialize = nullptr;
  decltype(&dll_unicast_search_by_list) search = nullptr;
  decltype(&dll_config_export) config_export = nullptr;
  decltype(&dll_config_import) config_import = nullptr;
  decltype(&dll_firmware_upgrade) firmware_upgrade = nullptr;
};

// The simulator is built on the lab, so it is declared after it: members are destroyed in reverse
// order, which takes the simulator down first.
struct Bench {
  std::unique_ptr<common::testing::NetLab> lab;
  std::unique_ptr<plugins::testing::LegacySimulator> sim;
  Exports x;
  std::string dir;
};
// Benchmark functions receive only their State, so what SetUp prepares reaches them through this
// global.
Bench bench;

std::string Path(const char* name) { return bench.dir + "/" + name; }

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before an export opens it.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Byte i is i * 13 + seed modulo 256: seed 3 gives 3, 16, 29 and so on. Different seeds keep the
// imported image distinct from the one the device starts with.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return b;
}

// Builds a 96-byte header, with two 16-byte entries at 64 and 80, followed by the two parts. For
// parts of 786,432 and 262,144 bytes the entries hold offsets 96 and 786,528, and the image is
// 1,048,672 bytes long.
Bytes Framed(std::uint32_t first, std::uint32_t second) {
  Bytes image = Pattern(96 + first + second, 7);
  // Pattern filled the header as well; zeroing it leaves the bytes that no field below writes at
  // zero.
  std::memset(image.data(), 0, 96);
  std::memcpy(image.data(), "*FRM", 4);
  // An entry is a 16-bit type at 0, a 32-bit offset at 4 and a 32-bit length at 8, copied in the
  // host's byte order.
  auto put = [&](std::size_t at, std::uint16_t type, std::uint32_t offset, std::uint32_t length) {
    std::memcpy(&image[at], &type, 2);
    std::memcpy(&image[at + 4], &offset, 4);
    std::memcpy(&image[at + 8], &length, 4);
  };
  put(64, 1, 96, first);
  put(80, 2, 96 + first, second);
  return image;
}

// The stand-in keeps every request; the file data would pile up.
void Settle(benchmark::State& state) {
  // The clock stands still while the requests are freed, so the clean-up between operations is not
  // part of the figure.
  state.PauseTiming();
  bench.sim->ClearRequests();
  state.ResumeTiming();
}

// The exports return 0 on success; any other value marks the run as failed, so that a broken
// transfer is not reported as a fast one.
void Check(benchmark::State& state, int rc) {
  if (rc != 0) state.SkipWithError("the export failed");
}

void BM_ConfigExportImage(benchmark::State& state) {
  std::string path = Path("image.cfg");
  for (auto _ : state) {
    Check(state,
          bench.x.config_export("10.77.0.10", "001122AABB10", "", kUser, kPassword, path.c_str(), 1000));
    Settle(state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_ConfigImportImage(benchmark::State& state) {
  std::string path = Path("import.cfg");
  // Written once, ahead of the loop, so creating the file is not timed.
  WriteFile(path, Pattern(kImageBytes, 3));
  for (auto _ : state) {
    Check(state, bench.x.config_import("10.77.0.10", "001122AABB10", "model", "", kUser, kPassword,
                                       path.c_str(), 1, 1000));
    Settle(state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_ConfigExportText(benchmark::State& state) {
  std::string path = Path("text.cfg");
  for (auto _ : state) {
    Check(state,
          bench.x.config_export("10.77.0.12", "001122AABB12", "", kUser, kPassword, path.c_str(), 1000));
    Settle(state);
  }
  // The device decides how long its text is, so the size is read from the exported file: opened at
  // its end, tellg gives the length.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.tellg()));
}

void BM_ConfigImportText(benchmark::State& state) {
  std::string path = Path("text-import.cfg");
  // An import needs a file in the device's own format, so one is exported first, outside the timed
  // loop.
  if (bench.x.config_export("10.77.0.12", "001122AABB12", "", kUser, kPassword, path.c_str(), 1000) != 0) {
    state.SkipWithError("no file to import");
    return;
  }
  for (auto _ : state) {
    Check(state, bench.x.config_import("10.77.0.12", "001122AABB12", "model", "", kUser, kPassword,
                                       path.c_str(), 1, 1000));
    Settle(state);
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.tellg()));
}

void BM_FirmwareRaw(benchmark::State& state) {
  std::string path = Path("raw.img");
  WriteFile(path, Pattern(kFirmwareBytes, 5));
  for (auto _ : state) {
    Check(state, bench.x.firmware_upgrade(nullptr, "10.77.0.13", "001122AABB13", "", kUser, kPassword,
                                          path.c_str(), 1000));
    Settle(state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFirmwareBytes));
}

int progress_reports = 0;
void OnProgress(const char*, int32_t, int32_t, const char*) { ++progress_reports; }

void BM_FirmwareFramed(benchmark::State& state) {
  std::string path = Path("framed.img");
  Bytes image = Framed(kFirmwareBytes * 3 / 4, kFirmwareBytes / 4);
  WriteFile(path, image);
  // The library may call this function several times while it settles on an iteration count;
  // without the reset, reports of earlier calls would be averaged into the last one.
  progress_reports = 0;
  for (auto _ : state) {
    Check(state, bench.x.firmware_upgrade(OnProgress, "10.77.0.11", "001122AABB11", "", kUser, kPassword,
                                          path.c_str(), 1000));
    Settle(state);
  }
  // Counts the whole file, the 96 header bytes included.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
  state.counters["reports"] =
      benchmark::Counter(static_cast<double>(progress_reports), benchmark::Counter::kAvgIterations);
}

// An operation largely waits for the network, so wall time rather than this thread's CPU time is
// what is measured and what sets the iteration count.
BENCHMARK(BM_ConfigExportImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfigImportImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfigExportText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfigImportText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirmwareRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirmwareFramed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The host on 10.77.0.1/24, the devices on the far link, the library loaded
// and the devices listed; empty, or what failed.
std::string SetUp() {
  // Comes first, so that the links and addresses below are made in the private namespace.
  std::string error = common::testing::EnterPrivateNetwork();
  if (!error.empty()) return error;
  bench.lab = std::make_unique<common::testing::NetLab>();
  common::testing::NetLab& lab = *bench.lab;
  if (!lab.error().empty()) return lab.error();
  if (!lab.Link("kh0", "kf0") || common::testing::Shell("ip addr add 10.77.0.1/24 dev kh0") != 0)
    return "host link";
  std::vector<LegacyDevice> devices = {
      plugins::tessvo::TableDevice("10.77.0.10", plugins::tessvo::Row(0), 0x10, 0x01190000, 0, 0, 1),
      plugins::tessvo::TableDevice("10.77.0.11", plugins::tessvo::Row(1), 0x11, 0x02000000, 0, 0, 2),
      plugins::tessvo::TextConfigDevice("10.77.0.12", 0x12, kPassword),
      plugins::tessvo::TableDevice("10.77.0.13", plugins::tessvo::Row(0), 0x13, 0x01200000, 0, 0, 3),
  };
  for (auto& d : devices) {
    d.user = kUser;
    d.password = kPassword;
    d.firmware = true;
    if (lab.Far("ip addr add " + d.address + "/24 dev kf0") != 0) return "far address " + d.address;
  }
  devices[0].config_image = Pattern(kImageBytes, 1);
  bench.sim = std::make_unique<plugins::testing::LegacySimulator>(lab, devices);
  if (!bench.sim->error().empty()) return bench.sim->error();

  // RTLD_NOW makes an unresolved symbol fail here instead of during a measurement. The library is
  // never closed, as bench.x keeps pointers into it.
  void* library = dlopen(TESSVO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) return dlerror();
  // Casts the symbol to the type of the field it is stored in, and returns false when the library
  // lacks the name.
  auto get = [&](auto& field, const char* name) {
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(dlsym(library, name));
    return field != nullptr;
  };
  Exports& x = bench.x;
  if (!get(x.initialize, "dll_initialize") || !get(x.search, "dll_unicast_search_by_list") ||
      !get(x.config_export, "dll_config_export") || !get(x.config_import, "dll_config_import") ||
      !get(x.firmware_upgrade, "dll_firmware_upgrade")) {
    return "missing export";
  }
  if (x.initialize() != 0) return "dll_initialize";
  const char* list[] = {"10.77.0.10", "10.77.0.11", "10.77.0.12", "10.77.0.13"};
  // The count of 4 must match the list above.
  if (x.search(nullptr, list, 4, 1, 300) != 0) return "no device found";
  char dir[] = "/tmp/bench_tessvo_transfer_XXXXXX";
  // mkdtemp replaces the X characters in place, hence a writable array and not a string literal.
  if (!mkdtemp(dir)) return "temporary folder";
  bench.dir = dir;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The plug-in and the clients write their diagnostics to standard output
  // and error; the figures go to the terminal the benchmark started on.
  int terminal = dup(1);
  // Both descriptors are duplicated before the freopen calls, which redirect 1 and 2 themselves.
  int errors = dup(2);
  std::fflush(stdout);
  if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) return 1;
  std::string error = SetUp();
  if (!error.empty()) {
    // stderr already leads to /dev/null, so the message goes to the saved descriptor.
    dprintf(errors, "set-up failed: %s\n", error.c_str());
    return 1;
  }
  // The reporter wants C++ streams; the /dev/fd path opens one on a saved descriptor.
  std::ofstream out("/dev/fd/" + std::to_string(terminal));
  std::ofstream err("/dev/fd/" + std::to_string(errors));
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&err);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // rmdir removes only an empty folder, so a file that a new benchmark writes must be added here.
  // Names that a filtered run never created just fail to be removed, without effect.
  for (const char* name : {"image.cfg", "import.cfg", "text.cfg", "text-import.cfg", "raw.img", "framed.img"})
    std::remove(Path(name).c_str());
  rmdir(bench.dir.c_str());
  return 0;
}
