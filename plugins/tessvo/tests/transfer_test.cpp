// Configuration files and firmware through the exports of the loaded
// library, against stand-in legacy devices: the security level picks the
// method, and every failure names itself.
#include "plugins/tessvo/transfer.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/tessvo/tests/lab.hpp"

namespace plugins::tessvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "pass-word-16chrs";

struct Report {
  std::string mac;
  int percent;
  int phase;
  std::string text;
};
// The progress callback has no context argument, so its reports collect here across calls and
// tests. They have to be cleared before a run whose reports are examined.
std::vector<Report> reports;
void OnProgress(const char* mac, int32_t percent, int32_t phase, const char* text) {
  reports.push_back({mac, percent, phase, text});
}

// Builds a two-part framed image: a 64-byte head starting with the mark, two 16-byte entries, then
// the data from byte 96. Framed(3000, 1000) is 4096 bytes long, its entries pointing to offset 96
// with length 3000 and to offset 3096 with length 1000.
Bytes Framed(std::uint32_t first, std::uint32_t second) {
  Bytes image(96 + first + second, 0);
  std::memcpy(image.data(), "*FRM", 4);
  // Only the low byte of the type is stored, which is enough for types 1 and 2. Offset and length
  // are copied in the host's byte order.
  auto put = [&](std::size_t at, std::uint16_t type, std::uint32_t offset, std::uint32_t length) {
    image[at] = static_cast<std::uint8_t>(type);
    std::memcpy(&image[at + 4], &offset, 4);
    std::memcpy(&image[at + 8], &length, 4);
  };
  put(64, 1, 96, first);
  put(80, 2, 96 + first, second);
  // Starts past the entries so that they stay intact. The varying pattern makes shifted or swapped
  // data differ, which a constant fill would hide.
  for (std::size_t i = 96; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
  return image;
}

// Exports are run against found devices and checked through files in the test's own directory, the
// requests received and the collected reports. Index 1 in sim->Change is the level 1 device, the
// one used by the export, import and copy tests.
class TessvoTransfer : public TessvoLab {
 protected:
  // Devices of levels 0, 1 and 3 (.10, .11, .13), found by a list search.
  void SetUp() override {
    TessvoLab::SetUp();
    if (HasFatalFailure()) return;
    plugin().cleardevice();
    std::vector<plugins::testing::LegacyDevice> devices = {
        TableDevice("10.77.0.10", Row(0), 0x10, 0x01190000, 0, 0, 1),
        TableDevice("10.77.0.11", Row(1), 0x11, 0x02000000, 0, 0, 2),
        TableDevice("10.77.0.13", Row(0), 0x13, 0x01200000, 0, 0, 3),
    };
    for (auto& d : devices) {
      d.user = kUser;
      d.password = kPassword;
      d.firmware = true;
      // Adding a byte of the MAC shifts the pattern, so devices that differ in that byte hold
      // different images and an export from the wrong one would show.
      for (int i = 0; i < 5000; ++i) d.config_image.push_back(static_cast<std::uint8_t>(i * 7 + d.mac1[5]));
    }
    image = devices[1].config_image;
    Start(devices);
    const char* list[] = {"10.77.0.10", "10.77.0.11", "10.77.0.13"};
    ASSERT_EQ(plugin().unicast_search_by_list(OnRecord, list, 3, 1, 300), 0);
    ASSERT_GE(Records().size(), 3u);
    reports.clear();
  }
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before its path is handed to the library.
  std::string Write(const char* name, const Bytes& bytes) {
    std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty, so
  // compare the result with non-empty data.
  static Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  common::testing::TempDir dir;
  Bytes image;
};

TEST_F(TessvoTransfer, ImageExportIsTheDevicesImageByteForByte) {
  std::string path = (dir.path() / "device.cfg").string();
  ASSERT_EQ(plugin().config_export("10.77.0.11", "001122AABB11", "", kUser, kPassword, path.c_str(), 1000),
            0);
  EXPECT_EQ(Read(path), image);

  // An unwritable path, no path, an unknown device.
  ::testing::internal::CaptureStdout();
  // The directory "missing" is not created, so opening the file has to fail.
  std::string bad = (dir.path() / "missing" / "device.cfg").string();
  EXPECT_EQ(plugin().config_export("10.77.0.11", "001122AABB11", "", kUser, kPassword, bad.c_str(), 1000),
            -1);
  EXPECT_EQ(plugin().config_export("10.77.0.11", "001122AABB11", "", kUser, kPassword, nullptr, 1000), -1);
  EXPECT_EQ(plugin().config_export("10.77.0.99", "001122AABB99", "", kUser, kPassword, path.c_str(), 1000),
            -1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("File Open failed\ncfgExport error\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("filepath_multibyte=" + bad + "\r\n"), std::string::npos);
  EXPECT_EQ(printed.find(kPassword), std::string::npos);

  // An image longer than the export buffer fails instead of overrunning it.
  sim->Change(1,
              [](plugins::testing::LegacyDevice& d) { d.config_image.assign(kConfigImageSize + 1, 0x5a); });
  // The first export left a good file at this path. Without removing it, the check below that no
  // file exists would fail whatever the export did.
  std::remove(path.c_str());
  EXPECT_EQ(plugin().config_export("10.77.0.11", "001122AABB11", "", kUser, kPassword, path.c_str(), 1000),
            -1);
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST_F(TessvoTransfer, ImportAndCopySendTheImage) {
  Bytes config(2500, 0x5c);
  std::string path = Write("import.cfg", config);
  // Looks for a request that equals the file exactly, so the image has to arrive as one request
  // with no header or padding around it.
  auto file_sent = [&] {
    for (const auto& r : sim->requests()) {
      if (r.bytes == config) return true;
    }
    return false;
  };
  sim->ClearRequests();
  EXPECT_EQ(plugin().config_import("10.77.0.11", "001122AABB11", "model", "", kUser, kPassword, path.c_str(),
                                   1, 1000),
            0);
  EXPECT_TRUE(file_sent());

  // Forgets the import's requests, otherwise its image would satisfy the check meant for the copy.
  sim->ClearRequests();
  EXPECT_EQ(plugin().copy_config("10.77.0.11", "001122AABB11", "", kUser, kPassword, 0, "10.77.0.61", "", "",
                                 "", "", path.c_str(), 1000),
            0);
  EXPECT_TRUE(file_sent());

  // Stays in force for the rest of the test, so it comes after the successful runs and makes both
  // calls below fail.
  sim->Change(1, [](plugins::testing::LegacyDevice& d) { d.final_status = 7; });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(plugin().config_import("10.77.0.11", "001122AABB11", "model", "", kUser, kPassword, path.c_str(),
                                   1, 1000),
            -1);
  EXPECT_EQ(plugin().copy_config("10.77.0.11", "001122AABB11", "", kUser, kPassword, 0, "10.77.0.61", "", "",
                                 "", "", path.c_str(), 1000),
            -1);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("dsc_UpdateConfig fail = "), std::string::npos) << printed;
  EXPECT_NE(printed.find("cfgImport error\n"), std::string::npos);
  EXPECT_NE(printed.find("copy_config error\n"), std::string::npos);
}

TEST_F(TessvoTransfer, FirmwareMethodFollowsTheLevelAndReportsProgress) {
  std::string framed = Write("framed.bin", Framed(3000, 1000));
  // Has no "*FRM" mark at the start, which is what sets it apart from the framed file.
  std::string raw = Write("raw.bin", Bytes(3000, 0x42));
  struct Case {
    const char* what;
    const char* ip;
    const char* mac;
    // A reference, so the strings framed and raw have to outlive the cases; they do, being
    // declared before them in the test.
    const std::string& path;
    int result;
  };
  // The same raw file is refused at level 1 and accepted at levels 0 and 3, so the result follows
  // the device's level and not the file alone.
  const Case cases[] = {
      {"level 1 framed", "10.77.0.11", "001122AABB11", framed, 0},
      {"level 1 refuses a raw image", "10.77.0.11", "001122AABB11", raw, -1},
      {"level 3 raw", "10.77.0.13", "001122AABB13", raw, 0},
      {"level 0 raw", "10.77.0.10", "001122AABB10", raw, 0},
  };
  for (const Case& c : cases) {
    reports.clear();
    EXPECT_EQ(plugin().firmware_upgrade(OnProgress, c.ip, c.mac, "", kUser, kPassword, c.path.c_str(), 1000),
              c.result)
        << c.what;
  }
  // The framed upgrade's reports: the key's MAC, the phase texts; the
  // client's waits (phase 0) carry no text.
  reports.clear();
  ASSERT_EQ(plugin().firmware_upgrade(OnProgress, "10.77.0.11", "001122AABB11", "", kUser, kPassword,
                                      framed.c_str(), 1000),
            0);
  // These flags show that both phases were reported. The checks inside the loop would also pass
  // with an empty list.
  bool sent = false, written = false;
  for (const Report& r : reports) {
    EXPECT_EQ(r.mac, "001122AABB11");
    if (r.phase == 20) sent = true;
    if (r.phase == 40) written = true;
    // Phase 20 and phase 40 have fixed texts and phases below 10 have none. Any other phase is
    // compared with "?", so an unexpected one, say 30 with a text of its own, fails the test.
    EXPECT_EQ(r.text, r.phase == 20 ? "Sent data" : r.phase == 40 ? "Write Finish" : r.phase < 10 ? "" : "?");
    EXPECT_GE(r.percent, 0);
    EXPECT_LE(r.percent, 100);
  }
  EXPECT_TRUE(sent);
  EXPECT_TRUE(written);
  // Without a progress function nothing is reported, and the upgrade works.
  reports.clear();
  EXPECT_EQ(plugin().firmware_upgrade(nullptr, "10.77.0.11", "001122AABB11", "", kUser, kPassword,
                                      framed.c_str(), 1000),
            0);
  EXPECT_TRUE(reports.empty());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(plugin().firmware_upgrade(OnProgress, "10.77.0.11", "001122AABB11", "", kUser, kPassword, nullptr,
                                      1000),
            -1);
  EXPECT_EQ(plugin().firmware_upgrade(OnProgress, "10.77.0.11", "001122AABB11", "", kUser, kPassword,
                                      (dir.path() / "none.bin").string().c_str(), 1000),
            -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("fwUpgrade error\n"), std::string::npos);
}

}  // namespace
}  // namespace plugins::tessvo
